# The environment facility's double; its Linux library is under linux/environment.
proctor_add_library(proctor_platform_fake_environment
  SOURCES fake/fake_environment_source.cpp
  DEPS proctor_platform)
