// Which sinks and sources are devices, and the differences to post.
#include "platform/linux/pulse_device_tracker.h"

#include <utility>

namespace proctor {

namespace {

// Sinks and sources have name spaces of their own on some servers.
std::string sinkKey(const std::string& name) {
  // The prefix keeps a sink and a source of the same name apart in m_posted and m_objectIds, so
  // each gets its own object id.
  return "sink:" + name;
}
std::string sourceKey(const std::string& name) {
  return "source:" + name;
}

}  // namespace

void PulseDeviceTracker::setCard(std::uint32_t index, PulseCard card) {
  m_cards[index] = std::move(card);
  // A read clears the missing mark and markCardMissing ignores a card already held, so an index is
  // never in m_cards and m_missingCards at once.
  m_missingCards.erase(index);
}

void PulseDeviceTracker::removeCard(std::uint32_t index) {
  m_cards.erase(index);
}

void PulseDeviceTracker::markCardMissing(std::uint32_t index) {
  if (!m_cards.contains(index)) {
    m_missingCards.insert(index);
  }
}

bool PulseDeviceTracker::cardWanted(std::uint32_t index) const {
  return index != kNoPulseIndex && !m_cards.contains(index) && !m_missingCards.contains(index);
}

void PulseDeviceTracker::setSink(std::uint32_t index, PulseNode sink) {
  m_sinks[index] = std::move(sink);
}

void PulseDeviceTracker::removeSink(std::uint32_t index) {
  m_sinks.erase(index);
}

void PulseDeviceTracker::setSource(std::uint32_t index, PulseNode source) {
  m_sources[index] = std::move(source);
}

void PulseDeviceTracker::removeSource(std::uint32_t index) {
  m_sources.erase(index);
}

bool PulseDeviceTracker::setDefaultSinkName(const std::optional<std::string>& name) {
  // Normalizing before the comparison makes a move from "auto_null" to an empty name no change, so
  // the result is false.
  std::optional<std::string> normalized = name;
  if (normalized && (normalized->empty() || isPulsePlaceholderSink(*normalized))) {
    normalized.reset();
  }
  if (normalized == m_defaultSinkName) {
    return false;
  }
  m_defaultSinkName = std::move(normalized);
  return true;
}

void PulseDeviceTracker::forgetServer() {
  m_cards.clear();
  // With the marks gone too, cardWanted is true again for a card that could not be read before the
  // connection was lost.
  m_missingCards.clear();
  m_sinks.clear();
  m_sources.clear();
}

std::uint32_t PulseDeviceTracker::objectIdFor(const std::string& key) {
  // try_emplace leaves an existing entry alone, and the counter moves only on insertion: the first
  // key gets 1, the second 2, and the first gets 1 again when it comes back.
  const auto [it, inserted] = m_objectIds.try_emplace(key, m_nextObjectId);
  if (inserted) {
    ++m_nextObjectId;
  }
  return it->second;
}

std::optional<std::uint32_t> PulseDeviceTracker::defaultOutput() const {
  if (!m_defaultSinkName) {
    return std::nullopt;
  }
  // The lookup is in m_posted, not m_objectIds, so a default sink that still waits for its card,
  // or has been removed, gives none.
  const auto it = m_posted.find(sinkKey(*m_defaultSinkName));
  if (it == m_posted.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<PulseDeviceChanges> PulseDeviceTracker::takeChanges() {
  std::set<std::uint32_t> cardsWithSinks;
  for (const auto& [index, sink] : m_sinks) {
    // Sinks without a card must stay out of the set: kNoPulseIndex in it would shut out every
    // source that has no card either.
    if (sink.card != kNoPulseIndex) {
      cardsWithSinks.insert(sink.card);
    }
  }
  struct Wanted {
    std::string key;
    // Points into m_sinks or m_sources, which stay unchanged for the whole call.
    const PulseNode* node;
    bool output;
  };
  std::vector<Wanted> wanted;
  for (const auto& [index, sink] : m_sinks) {
    wanted.push_back({sinkKey(sink.facts.name), &sink, true});
  }
  for (const auto& [index, source] : m_sources) {
    if (!source.monitor && !cardsWithSinks.contains(source.card)) {
      wanted.push_back({sourceKey(source.facts.name), &source, false});
    }
  }

  PulseDeviceChanges changes;
  std::set<std::string> wantedKeys;
  for (const auto& entry : wanted) {
    // The key is recorded before either skip below, so the removal pass keeps devices that are
    // already posted.
    wantedKeys.insert(entry.key);
    if (m_posted.contains(entry.key)) {
      continue;
    }
    // The card's fields go into a copy, so the stored node keeps only what was set for it.
    PulseDeviceFacts facts = entry.node->facts;
    if (const std::uint32_t card = entry.node->card; card != kNoPulseIndex) {
      if (const auto known = m_cards.find(card); known != m_cards.end()) {
        facts.cardProperties = known->second.properties;
        facts.activeProfile = known->second.activeProfile;
      } else if (!m_missingCards.contains(card)) {
        // Readings are taken once: wait for the card, which holds the ids under PipeWire.
        continue;
      }
    }
    AudioDeviceReadings readings = pulseDeviceReadings(facts);
    readings.objectId = objectIdFor(entry.key);
    m_posted.emplace(entry.key, readings.objectId);
    changes.added.push_back({std::move(readings), entry.output});
  }
  for (auto it = m_posted.begin(); it != m_posted.end();) {
    if (wantedKeys.contains(it->first)) {
      ++it;
      continue;
    }
    // Only the m_posted entry goes; m_objectIds keeps the key, so the same name is later added
    // under its old id.
    changes.removed.push_back(it->second);
    it = m_posted.erase(it);
  }
  if (changes.added.empty() && changes.removed.empty()) {
    return std::nullopt;
  }
  return changes;
}

}  // namespace proctor
