// The devices tests load into a private daemon: plain speakers, and a USB headset and
// microphone of one maker. The agent's tests' policy service approves the headset's model
// (support/agent/agent_fixture.h).
#pragma once

#include "support/pulse/pulse_daemon.h"

namespace proctor::testing {

inline constexpr auto kSpeakers = "speakers";
inline const PulseDaemon::Properties kSpeakerProperties = {{"device.description", "Speakers"}};

// The sink's name and its properties.
inline constexpr auto kUsbSink = "alsa_output.usb-Acme_Headset-00.analog-stereo";
inline const PulseDaemon::Properties kUsbHeadset = {
    {"device.class", "sound"},         {"device.bus", "usb"},
    {"device.vendor.id", "0d8c"},      {"device.product.id", "0014"},
    {"device.vendor.name", "Acme"},    {"device.product.name", "Headset"},
    {"device.form_factor", "headset"}, {"device.description", "Acme USB Headset"}};

// The source's name and its properties.
inline constexpr auto kUsbSource = "alsa_input.usb-Acme_Microphone-00.mono-fallback";
inline const PulseDaemon::Properties kUsbMicrophone = {
    {"device.class", "sound"},
    {"device.bus", "usb"},
    {"device.vendor.id", "0d8c"},
    {"device.product.id", "0015"},
    {"device.vendor.name", "Acme"},
    {"device.product.name", "Microphone"},
    {"device.description", "Acme USB Microphone"}};

}  // namespace proctor::testing
