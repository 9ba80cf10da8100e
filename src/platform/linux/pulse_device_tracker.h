// Which sinks and sources are the agent's devices, and what changed since they were last
// posted: the bookkeeping of the PulseAudio layer, free of libpulse so that it can be tested
// with made-up server states.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/linux/pulse_device_readings.h"

namespace proctor {

inline constexpr std::uint32_t kNoPulseIndex = UINT32_MAX;

struct PulseCard {
  PulseProperties properties;
  std::string activeProfile;
};

// A sink or a source as the server last described it.
struct PulseNode {
  PulseDeviceFacts facts;
  // Its card's index, or kNoPulseIndex.
  std::uint32_t card = kNoPulseIndex;
  // A source that monitors a sink.
  bool monitor = false;
};

struct PulseDevice {
  AudioDeviceReadings readings;
  bool output = true;
};

struct PulseDeviceChanges {
  std::vector<PulseDevice> added;
  std::vector<std::uint32_t> removed;
};

// Devices are the sinks, and the sources that are no monitors and share no card with a sink
// (a headset is one device). A device is posted once, when its name is first seen and its card
// has been read (or found missing), so the ids on the card are part of its readings. Object ids
// are handed out per sink or source name, never reused and kept across server restarts.
class PulseDeviceTracker {
 public:
  void setCard(std::uint32_t index, PulseCard card);
  void removeCard(std::uint32_t index);
  // A card that could not be read: its sinks and sources go on without its properties.
  void markCardMissing(std::uint32_t index);
  // A card that a sink or source names and that is neither known nor missing.
  bool cardWanted(std::uint32_t index) const;
  bool cardKnown(std::uint32_t index) const { return m_cards.contains(index); }

  void setSink(std::uint32_t index, PulseNode sink);
  void removeSink(std::uint32_t index);
  void setSource(std::uint32_t index, PulseNode source);
  void removeSource(std::uint32_t index);

  // The server's default sink name; placeholders count as none. True when it changed.
  bool setDefaultSinkName(const std::optional<std::string>& name);

  // Forgets the server's cards, sinks and sources (its connection is gone); what was posted,
  // the ids and the default name stay, so the next listing yields only the differences.
  void forgetServer();

  // The devices to post as added and removed since the last call; none when nothing changed.
  std::optional<PulseDeviceChanges> takeChanges();

  // The posted device that is the default sink, if any.
  std::optional<std::uint32_t> defaultOutput() const;

 private:
  std::uint32_t objectIdFor(const std::string& key);

  std::map<std::uint32_t, PulseCard> m_cards;
  std::set<std::uint32_t> m_missingCards;
  std::map<std::uint32_t, PulseNode> m_sinks;
  std::map<std::uint32_t, PulseNode> m_sources;
  std::optional<std::string> m_defaultSinkName;
  // Device key ("sink:" or "source:" and the name) to object id: what has been posted.
  std::map<std::string, std::uint32_t> m_posted;
  std::map<std::string, std::uint32_t> m_objectIds;
  std::uint32_t m_nextObjectId = 1;
};

}  // namespace proctor
