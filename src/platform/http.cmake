# Libraries of the http facility: proctor_platform_linux_http (libcurl) and proctor_platform_fake_http.
find_package(OpenSSL REQUIRED)

proctor_add_library(proctor_platform_linux_http
  SOURCES linux/curl_http_client.cpp
  DEPS proctor_platform)
# curl and OpenSSL stay behind the pImpl: users of the client need neither header.
target_link_libraries(proctor_platform_linux_http PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

proctor_add_library(proctor_platform_fake_http
  SOURCES fake/fake_http_client.cpp
  DEPS proctor_platform)
