# Libraries of the audio_devices facility: proctor_platform_linux_audio_devices and proctor_platform_fake_audio_devices.

# Device readings from a sink's or source's properties, and the bookkeeping of which sinks and
# sources are devices: free of libpulse.
proctor_add_library(proctor_platform_linux_pulse_readings
  SOURCES
    linux/pulse_device_readings.cpp
    linux/pulse_device_tracker.cpp
  DEPS proctor_platform)

proctor_add_library(proctor_platform_linux_audio_devices
  SOURCES linux/pulse_audio_devices.cpp
  DEPS proctor_platform proctor_platform_linux_pulse_readings proctor_base PkgConfig::PULSE)

proctor_add_library(proctor_platform_fake_audio_devices
  SOURCES fake/fake_audio_devices.cpp
  DEPS proctor_platform)
