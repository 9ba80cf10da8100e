// The audio-device layer over PulseAudio, and over PipeWire through pipewire-pulse.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio_devices.h"
#include "platform/main_queue.h"

namespace proctor {

// Sinks are the output devices; a source is a device of its own only when it is not a monitor
// and no sink shares its card (a headset is one device). Object ids are assigned here, never
// reused while the process runs and kept across server restarts: one per card and direction
// while the card's profile has one sink (or counted source), so that a profile or port change
// posts new readings of the same device; one per sink or source name otherwise.
//
// A threaded libpulse main loop follows the server; everything it learns reaches the main
// thread as tasks posted to the main queue, and the queries answer from the snapshot those
// tasks keep, so a reader on the main thread never sees half of a change. A lost server is
// logged once and retried with a backoff; on reconnection the differences are posted.
class PulseAudioDevices final : public AudioDevices {
 public:
  struct Options {
    // The server to reach; empty for libpulse's default (PULSE_SERVER, client.conf, the
    // user's socket). A server is never spawned.
    std::string server;
    // How long construction waits for the first listing.
    std::chrono::milliseconds firstListingTimeout{2000};
    // Delay before the first reconnection attempt; it doubles up to maxRetryDelay.
    std::chrono::milliseconds firstRetryDelay{500};
    std::chrono::milliseconds maxRetryDelay{5000};
  };

  // Call on the main thread. Returns once the first listing of cards, sinks, sources and the
  // server's defaults is complete, the server is found missing, or the timeout has passed.
  explicit PulseAudioDevices(MainQueue& mainQueue, Options options);
  explicit PulseAudioDevices(MainQueue& mainQueue);
  ~PulseAudioDevices() override;
  PulseAudioDevices(const PulseAudioDevices&) = delete;
  PulseAudioDevices& operator=(const PulseAudioDevices&) = delete;

  std::vector<AudioDeviceRef> allOutputDevices() const override;
  std::optional<AudioDeviceRef> defaultOutputDevice() const override;
  // The default sink: there is no separate system output.
  std::optional<AudioDeviceRef> defaultSystemOutputDevice() const override;
  bool isDefaultOutputDevice(AudioDeviceRef device) const override;
  AudioDeviceReadings read(AudioDeviceRef device) const override;
  void setObserver(AudioDeviceObserver* observer) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace proctor
