# The http facility's double; its Linux library (libcurl) is under linux/http.
proctor_add_library(proctor_platform_fake_http
  SOURCES fake/fake_http_client.cpp
  DEPS proctor_platform)
