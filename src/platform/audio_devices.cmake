# The audio_devices facility's double; its Linux libraries are under linux/pulse and
# linux/pulse_readings.
proctor_add_library(proctor_platform_fake_audio_devices
  SOURCES fake/fake_audio_devices.cpp
  DEPS proctor_platform)
