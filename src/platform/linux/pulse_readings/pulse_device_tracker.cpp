// Which sinks and sources are devices, and the differences to post.
#include "platform/linux/pulse_readings/pulse_device_tracker.h"

#include <algorithm>
#include <utility>

namespace proctor {

namespace {

// Sinks and sources have name spaces of their own on some servers.
std::string sinkKey(const std::string& name) {
  return "sink:" + name;
}
std::string sourceKey(const std::string& name) {
  return "source:" + name;
}
std::string cardKey(const std::string& cardName, bool output) {
  return "card:" + cardName + (output ? ":output" : ":input");
}

}  // namespace

void PulseDeviceTracker::setCard(std::uint32_t index, PulseCard card) {
  m_cards[index] = std::move(card);
  ++m_cardReads[index];
  m_missingCards.erase(index);
  m_changingCards.erase(index);
}

void PulseDeviceTracker::removeCard(std::uint32_t index) {
  m_cards.erase(index);
  m_cardReads.erase(index);
  m_changingCards.erase(index);
}

void PulseDeviceTracker::cardChanging(std::uint32_t index) {
  if (index != kNoPulseIndex) {
    m_changingCards.insert(index);
  }
}

void PulseDeviceTracker::markCardMissing(std::uint32_t index) {
  m_changingCards.erase(index);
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
  m_cardReads.clear();
  m_missingCards.clear();
  m_changingCards.clear();
  m_sinks.clear();
  m_sources.clear();
}

std::uint32_t PulseDeviceTracker::objectIdFor(const std::string& key) {
  const auto [it, inserted] = m_objectIds.try_emplace(key, m_nextObjectId);
  if (inserted) {
    ++m_nextObjectId;
  }
  return it->second;
}

const PulseCard* PulseDeviceTracker::cardNamed(const std::string& name,
                                               std::uint32_t* index) const {
  for (const auto& [cardIndex, card] : m_cards) {
    if (card.name == name) {
      *index = cardIndex;
      return &card;
    }
  }
  return nullptr;
}

// The device each identity stands for now. Nodes whose card is unread or changing are left
// out; a node's identity is its card's while the card's profile has no second node in that
// direction, and when two nodes claim one identity for a moment the newer (higher index) wins.
std::vector<PulseDeviceTracker::Candidate> PulseDeviceTracker::candidates() const {
  std::map<std::uint32_t, std::uint32_t> sinksOnCard;
  std::map<std::uint32_t, std::uint32_t> sourcesOnCard;
  for (const auto& [index, sink] : m_sinks) {
    ++sinksOnCard[sink.card];
  }
  for (const auto& [index, source] : m_sources) {
    if (!source.monitor) {
      ++sourcesOnCard[source.card];
    }
  }
  const auto count = [](const std::map<std::uint32_t, std::uint32_t>& counts, std::uint32_t card) {
    const auto it = counts.find(card);
    return it == counts.end() ? 0u : it->second;
  };
  const auto several = [&](const PulseCard& card, std::uint32_t index, bool output) {
    const auto& profileCount = output ? card.profileSinks : card.profileSources;
    return profileCount ? *profileCount > 1
                        : count(output ? sinksOnCard : sourcesOnCard, index) > 1;
  };
  const auto cardHasSink = [&](std::uint32_t index) {
    const auto card = m_cards.find(index);
    return count(sinksOnCard, index) > 0 ||
           (card != m_cards.end() && card->second.profileSinks.value_or(0) > 0);
  };

  std::vector<Candidate> result;
  std::map<std::string, std::size_t> positions;
  const auto consider = [&](std::uint32_t index, const PulseNode& node, bool output) {
    if (cardWanted(node.card) || m_changingCards.contains(node.card)) {
      return;
    }
    Candidate candidate{
        output ? sinkKey(node.facts.name) : sourceKey(node.facts.name), index, &node, output, {}};
    const auto card = m_cards.find(node.card);
    if (card != m_cards.end() && !card->second.name.empty() &&
        !several(card->second, node.card, output)) {
      candidate.key = cardKey(card->second.name, output);
      candidate.cardName = card->second.name;
    }
    if (const auto [position, added] = positions.try_emplace(candidate.key, result.size());
        !added) {
      result[position->second] = std::move(candidate);
      return;
    }
    result.push_back(std::move(candidate));
  };
  for (const auto& [index, sink] : m_sinks) {
    consider(index, sink, true);
  }
  for (const auto& [index, source] : m_sources) {
    if (!source.monitor && (source.card == kNoPulseIndex || !cardHasSink(source.card))) {
      consider(index, source, false);
    }
  }
  return result;
}

PulseDevice PulseDeviceTracker::deviceFrom(const Candidate& candidate) const {
  PulseDeviceFacts facts = candidate.node->facts;
  if (const auto card = m_cards.find(candidate.node->card); card != m_cards.end()) {
    facts.cardProperties = card->second.properties;
    facts.activeProfile = card->second.activeProfile;
  }
  return PulseDevice{pulseDeviceReadings(facts), candidate.output};
}

// A device of a card that lost its sink or source waits for the card's next read, which a
// change of the card causes, or for its time to run out; a device whose card is gone does not.
bool PulseDeviceTracker::removalWaits(Posted& posted, Clock::time_point now) const {
  // A source that stopped counting because a sink joined its card is still there: no wait.
  const auto& nodes = posted.device.output ? m_sinks : m_sources;
  if (posted.cardName.empty() || nodes.contains(posted.nodeIndex)) {
    return false;
  }
  std::uint32_t index = kNoPulseIndex;
  if (cardNamed(posted.cardName, &index) == nullptr) {
    return false;
  }
  const auto reads = m_cardReads.find(index);
  const std::uint64_t cardReads = reads == m_cardReads.end() ? 0 : reads->second;
  if (!posted.waitUntil) {
    posted.waitUntil = now + kCardSettleTime;
    posted.cardReadsAtWait = cardReads;
    return true;
  }
  return now < *posted.waitUntil && cardReads == posted.cardReadsAtWait;
}

std::optional<std::uint32_t> PulseDeviceTracker::postedOutputNamed(
    const std::string& sinkName) const {
  for (const auto& [key, posted] : m_posted) {
    if (posted.device.output && posted.device.readings.uid == sinkName) {
      return posted.objectId;
    }
  }
  return std::nullopt;
}

// While a card is being read, what its nodes stand for is not known yet: nothing is removed,
// and the card's answer, not a timer, reconciles next.
bool PulseDeviceTracker::cardsSettled() const {
  if (!m_changingCards.empty()) {
    return false;
  }
  const auto waitsForCard = [this](const auto& entry) {
    return !entry.second.monitor && cardWanted(entry.second.card);
  };
  return std::none_of(m_sinks.begin(), m_sinks.end(), waitsForCard) &&
         std::none_of(m_sources.begin(), m_sources.end(), waitsForCard);
}

std::optional<PulseDeviceTracker::Clock::time_point> PulseDeviceTracker::nextDeadline() const {
  if (!cardsSettled()) {
    return std::nullopt;
  }
  std::optional<Clock::time_point> deadline;
  for (const auto& [key, posted] : m_posted) {
    if (posted.waitUntil && (!deadline || *posted.waitUntil < *deadline)) {
      deadline = posted.waitUntil;
    }
  }
  return deadline;
}

std::optional<PulseDeviceChanges> PulseDeviceTracker::takeChanges(Clock::time_point now) {
  const bool settled = cardsSettled();
  PulseDeviceChanges changes;
  std::set<std::string> wanted;
  for (const Candidate& candidate : candidates()) {
    wanted.insert(candidate.key);
    PulseDevice device = deviceFrom(candidate);
    auto posted = m_posted.find(candidate.key);
    if (posted == m_posted.end()) {
      device.readings.objectId = objectIdFor(candidate.key);
      changes.added.push_back(device);
      Posted entry;
      entry.objectId = device.readings.objectId;
      entry.device = device;
      entry.cardName = candidate.cardName;
      entry.nodeIndex = candidate.index;
      m_posted.emplace(candidate.key, std::move(entry));
      continue;
    }
    posted->second.nodeIndex = candidate.index;
    posted->second.waitUntil.reset();
    device.readings.objectId = posted->second.objectId;
    // A device known by its sink or source name keeps the readings it was posted with.
    if (!posted->second.cardName.empty() && device.readings != posted->second.device.readings) {
      posted->second.device = device;
      changes.changed.push_back(std::move(device));
    }
  }
  if (settled) {
    for (auto it = m_posted.begin(); it != m_posted.end();) {
      if (wanted.contains(it->first) || removalWaits(it->second, now)) {
        ++it;
        continue;
      }
      changes.removed.push_back(it->second.objectId);
      it = m_posted.erase(it);
    }
  }

  // The default is reported once the devices have settled and it names a posted device (or
  // none): a sink whose card is still being read is reported together with the device.
  const bool waiting = std::any_of(m_posted.begin(), m_posted.end(),
                                   [](const auto& entry) { return entry.second.waitUntil; });
  if (!waiting) {
    std::optional<std::uint32_t> next;
    bool decided = true;
    if (m_defaultSinkName) {
      next = postedOutputNamed(*m_defaultSinkName);
      const bool reportedStillPosted =
          m_reportedDefault &&
          std::any_of(m_posted.begin(), m_posted.end(), [this](const auto& entry) {
            return entry.second.objectId == *m_reportedDefault;
          });
      decided = next.has_value() || !reportedStillPosted;
    }
    if (decided && next != m_reportedDefault) {
      m_reportedDefault = next;
      changes.defaultChanged = true;
      changes.defaultOutput = next;
    }
  }

  if (changes.added.empty() && changes.changed.empty() && changes.removed.empty() &&
      !changes.defaultChanged) {
    return std::nullopt;
  }
  return changes;
}

}  // namespace proctor
