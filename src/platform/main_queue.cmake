proctor_add_library(proctor_platform_linux_main_queue
  SOURCES linux/qt_main_queue.cpp
  DEPS proctor_platform Qt6::Core)

proctor_add_library(proctor_platform_fake_main_queue
  SOURCES fake/fake_main_queue.cpp
  DEPS proctor_platform)
