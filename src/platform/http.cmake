# Libraries of the http facility: proctor_platform_linux_http and proctor_platform_fake_http.
