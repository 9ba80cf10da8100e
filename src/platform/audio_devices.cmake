# Libraries of the audio_devices facility: proctor_platform_linux_audio_devices and proctor_platform_fake_audio_devices.
proctor_add_library(proctor_platform_fake_audio_devices
  SOURCES fake/fake_audio_devices.cpp
  DEPS proctor_platform)
