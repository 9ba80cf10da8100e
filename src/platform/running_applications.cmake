# Libraries of the running_applications facility: proctor_platform_linux_running_applications and proctor_platform_fake_running_applications.
proctor_add_library(proctor_platform_linux_running_applications
  SOURCES
    linux/application_grouping.cpp
    linux/desktop_entries.cpp
    linux/installed_names.cpp
    linux/interpreters.cpp
    linux/proc_process.cpp
    linux/proc_running_applications.cpp
    linux/program_files.cpp
  DEPS proctor_platform)

proctor_add_library(proctor_platform_fake_running_applications
  SOURCES fake/fake_running_applications.cpp
  DEPS proctor_platform)
