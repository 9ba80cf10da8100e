# Libraries of the audio_devices facility: proctor_platform_linux_audio_devices and proctor_platform_fake_audio_devices.

# The mapping from a sink's or source's properties to device readings, free of libpulse.
proctor_add_library(proctor_platform_linux_pulse_readings
  SOURCES linux/pulse_device_readings.cpp
  DEPS proctor_platform)

proctor_add_library(proctor_platform_linux_audio_devices
  SOURCES linux/pulse_audio_devices.cpp
  DEPS proctor_platform proctor_platform_linux_pulse_readings proctor_wire PkgConfig::PULSE)

proctor_add_library(proctor_platform_fake_audio_devices
  SOURCES fake/fake_audio_devices.cpp
  DEPS proctor_platform)
