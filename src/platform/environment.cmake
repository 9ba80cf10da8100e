# Libraries of the environment facility: proctor_platform_linux_environment and
# proctor_platform_fake_environment.
proctor_add_library(proctor_platform_linux_environment
  SOURCES
    linux/environment/agent_sight.cpp
    linux/environment/cpuid_processor_identity.cpp
    linux/environment/inbound_connections.cpp
    linux/environment/linux_environment_source.cpp
  DEPS proctor_platform)

proctor_add_library(proctor_platform_fake_environment
  SOURCES fake/fake_environment_source.cpp
  DEPS proctor_platform)
