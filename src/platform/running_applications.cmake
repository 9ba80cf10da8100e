# The running_applications facility's double; its Linux libraries are under linux/procfs and
# linux/applications.
proctor_add_library(proctor_platform_fake_running_applications
  SOURCES fake/fake_running_applications.cpp
  DEPS proctor_platform)
