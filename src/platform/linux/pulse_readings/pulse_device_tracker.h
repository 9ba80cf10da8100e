// Which sinks and sources are the agent's devices, and what changed since they were last
// posted: the bookkeeping of the PulseAudio layer, free of libpulse so that it can be tested
// with made-up server states.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/linux/pulse_readings/pulse_device_readings.h"

namespace proctor {

inline constexpr std::uint32_t kNoPulseIndex = UINT32_MAX;

struct PulseCard {
  // The server's name for the card, such as "bluez_card.70_26_05_DD_FD_DD": unlike its
  // index, it stays the same across re-plugs and server restarts.
  std::string name;
  PulseProperties properties;
  std::string activeProfile;
  // How many sinks and sources the active profile makes, when the server says.
  std::optional<std::uint32_t> profileSinks;
  std::optional<std::uint32_t> profileSources;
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
  // Devices that keep their object id with new readings: their card changed profile or port.
  std::vector<PulseDevice> changed;
  std::vector<std::uint32_t> removed;
  // Set when the default output to report moved; it may move to none.
  bool defaultChanged = false;
  std::optional<std::uint32_t> defaultOutput;
};

// Devices are the sinks, and the sources that are no monitors and share no card with a sink
// (a headset is one device). A device is posted once its card has been read (or found
// missing), so the ids on the card are part of its readings.
//
// Identity: a device on a card whose active profile has one sink (or one counted source) is
// that card and direction, whatever the sink is called, so a profile or port change keeps its
// object id and posts new readings rather than an unplug and a plug. Every other device is its
// sink or source name. Object ids are handed out per identity, never reused and kept across
// server restarts. When a card's device loses its sink, the removal waits for the card's next
// change or removal, at most kCardSettleTime, since servers send the old sink's removal, the
// new sink and the card's change in different orders; the default is not reported while a
// removal waits, nor while the server's default names a sink that is not posted yet.
class PulseDeviceTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kCardSettleTime{1000};

  // A card as listed or read again; a read after `cardChanging` ends the wait of its devices.
  void setCard(std::uint32_t index, PulseCard card);
  void removeCard(std::uint32_t index);
  // The server announced a change of the card: its devices stay as they are until it is read.
  void cardChanging(std::uint32_t index);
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
  // the ids and the reported default stay, so the next listing yields only the differences.
  void forgetServer();

  // What to post since the last call, as of `now`; none when nothing changed.
  std::optional<PulseDeviceChanges> takeChanges(Clock::time_point now);
  // When a waiting removal falls due: call takeChanges again then.
  std::optional<Clock::time_point> nextDeadline() const;

  // The default output last reported, if any.
  std::optional<std::uint32_t> defaultOutput() const { return m_reportedDefault; }

 private:
  struct Posted {
    std::uint32_t objectId = 0;
    PulseDevice device;
    // The card the identity belongs to; empty for a device known by its sink or source name.
    std::string cardName;
    // The sink's or source's index that the device stood for when last seen.
    std::uint32_t nodeIndex = kNoPulseIndex;
    // While the device has lost its sink or source: until when it waits, and the card's read
    // count when the wait began.
    std::optional<Clock::time_point> waitUntil;
    std::uint64_t cardReadsAtWait = 0;
  };
  struct Candidate {
    std::string key;
    std::uint32_t index;
    const PulseNode* node;
    bool output;
    std::string cardName;
  };

  // In the server's order: sinks, then sources, each by index.
  std::vector<Candidate> candidates() const;
  bool cardsSettled() const;
  PulseDevice deviceFrom(const Candidate& candidate) const;
  const PulseCard* cardNamed(const std::string& name, std::uint32_t* index) const;
  bool removalWaits(Posted& posted, Clock::time_point now) const;
  std::optional<std::uint32_t> postedOutputNamed(const std::string& sinkName) const;
  std::uint32_t objectIdFor(const std::string& key);

  std::map<std::uint32_t, PulseCard> m_cards;
  // How often each card has been read; a wait ends at the next read.
  std::map<std::uint32_t, std::uint64_t> m_cardReads;
  std::set<std::uint32_t> m_missingCards;
  std::set<std::uint32_t> m_changingCards;
  std::map<std::uint32_t, PulseNode> m_sinks;
  std::map<std::uint32_t, PulseNode> m_sources;
  std::optional<std::string> m_defaultSinkName;
  std::optional<std::uint32_t> m_reportedDefault;
  // Device identity ("sink:", "source:" or "card:" and a name) to what has been posted.
  std::map<std::string, Posted> m_posted;
  std::map<std::string, std::uint32_t> m_objectIds;
  std::uint32_t m_nextObjectId = 1;
};

}  // namespace proctor
