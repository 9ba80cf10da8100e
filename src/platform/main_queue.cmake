# The main_queue facility's double; its Linux library (Qt) is under linux/main_queue.
proctor_add_library(proctor_platform_fake_main_queue
  SOURCES fake/fake_main_queue.cpp
  DEPS proctor_platform)
