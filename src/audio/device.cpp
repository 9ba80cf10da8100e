// Building a device record from the audio layer's readings, and its registry check.
#include "audio/device.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>
#include <utility>

#include "base/output.h"
#include "base/text.h"
#include "policy/device_registry_client.h"

namespace proctor {

namespace {

// The groups are greedy, so extra colons end up in the first one: "A:B:12AB:34CD" splits into
// "A:B", "12AB" and "34CD". Only the last two are used.
constexpr std::string_view kUsbModelPattern = "(.*):(.*):(.*)";
constexpr std::string_view kBluetoothModelPattern = "(.*)\\s(.*)";

// The audio layer builds Bluetooth model ids as "<product> <vendor>", product first.
constexpr bool kBluetoothModelPutsProductFirst = true;

// Digits 0-9, a-f, A-F with one optional leading "+"; "-" only for a zero value; at most
// 64 bits.
std::optional<std::uint64_t> parseUnsignedHex(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto value = parseHex(text);
  // A failed parse is also unequal to zero here, so "-" before bad text gives no value, as does
  // "-1"; "-0" gives 0.
  if (negative && value != 0) {
    return std::nullopt;
  }
  return value;
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace

// Uses a search, not a full match, so text around the match is ignored. Element 0 is the whole
// match, which makes a group's number its index in the result.
std::vector<std::string> regexCaptures(std::string_view pattern, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                     pattern.data(), static_cast<std::int32_t>(pattern.size()))),
                                 0, parseError, status));
  if (U_FAILURE(status) || compiled == nullptr) {
    sendLog("Invalid regex: " + std::string(u_errorName(status)) + " at offset " +
                std::to_string(parseError.offset) + " of " + std::string(pattern),
            LogLevel::error);
    return {};
  }
  // The matcher refers to this string and to the compiled pattern instead of copying them, so both
  // must outlive it; the declaration order sees to that.
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
  if (U_FAILURE(status) || matcher == nullptr || !matcher->find(status) || U_FAILURE(status)) {
    return {};
  }
  std::vector<std::string> captures;
  const std::int32_t groups = matcher->groupCount();
  captures.reserve(static_cast<std::size_t>(groups) + 1);
  for (std::int32_t group = 0; group <= groups; ++group) {
    const std::int32_t start = matcher->start(group, status);
    // A group that took no part has start -1. It still gets an empty element, so that later groups
    // keep their indexes, and the status is reset because ICU calls do nothing once it holds a
    // failure.
    if (U_FAILURE(status) || start < 0) {
      status = U_ZERO_ERROR;
      captures.emplace_back();
      continue;
    }
    captures.push_back(toUtf8(matcher->group(group, status)));
  }
  return captures;
}

Device::Device() = default;

Device::Device(DeviceRegistryClient* rules, const AudioDeviceReadings& readings)
    : m_id(readings.objectId), m_details(derive(readings.objectId, readings)), m_rules(rules) {
  m_active.set(readings.isDefaultSystemOutput);
}

// Depends on its arguments alone, so refresh can run it again and compare the result with the
// stored fields to see what changed.
Device::Details Device::derive(std::uint32_t id, const AudioDeviceReadings& readings) {
  Details details;
  details.uid = readings.uid.value_or(std::string());
  details.name = readings.name;
  details.description = details.name + " (" + std::to_string(id) + ")";
  // Without a code the transport stays empty, while an unknown code gives `unrecognised`. Both
  // show as "Unknown" in the web name, and neither has its model parsed for ids.
  if (readings.transportCode) {
    details.transportType = deviceTransportFromCode(*readings.transportCode);
  }
  details.manufacturer = readings.manufacturer.value_or(std::string());
  details.model = readings.modelUid.value_or(std::string());
  details.deviceWebName =
      details.name + " (" +
      std::string(displayText(details.transportType.value_or(DeviceTransport::unrecognised))) + ")";

  // Ids come from the model text of USB and classic Bluetooth devices only. Any other kind,
  // Bluetooth LE included, keeps both empty, and checkAllowed then finishes without asking the
  // registry.
  if (details.transportType == DeviceTransport::usb) {
    const auto captures = regexCaptures(kUsbModelPattern, details.model);
    if (!captures.empty()) {
      // For the model "Headset:12AB:34CD" the ids stay as written, "12AB" and "34CD"; lower case
      // is used only in the web name, which ends in "(12ab:34cd)".
      details.vendorId = captures[2];
      details.deviceId = captures[3];
      details.deviceWebName = details.name + " (" + asciiLower(details.vendorId) + ":" +
                              asciiLower(details.deviceId) + ")";
    }
  } else if (details.transportType == DeviceTransport::bluetooth) {
    const auto captures = regexCaptures(kBluetoothModelPattern, details.model);
    if (!captures.empty()) {
      // The model "2A0B 1F3C" gives product 2a0b and vendor 1f3c. The two are parsed separately,
      // so one that is not hexadecimal leaves only its own id empty.
      const std::string& vendorText = kBluetoothModelPutsProductFirst ? captures[2] : captures[1];
      const std::string& productText = kBluetoothModelPutsProductFirst ? captures[1] : captures[2];
      if (const auto vendor = parseUnsignedHex(vendorText)) {
        // This value leaves the vendor id empty, so the device is never looked up in the registry.
        if (*vendor != 0xFFFF) {
          details.vendorId = formatHex(*vendor, 4, HexCase::lower);
        }
        // Compared as numbers, so case does not matter: a manufacturer of "1f3c" beside vendor
        // "1F3C" merely repeats the id and is dropped.
        if (parseUnsignedHex(details.manufacturer) == vendor) {
          details.manufacturer.clear();
        }
      }
      if (const auto product = parseUnsignedHex(productText); product && *product != 0) {
        details.deviceId = formatHex(*product, 4, HexCase::lower);
      }
    }
  }
  return details;
}

Device::Details Device::details() const {
  // Returns a copy made under the lock. Each accessor takes its own copy, so two accessor calls on
  // another thread may fall on either side of a refresh; code that needs matching fields takes one
  // copy.
  MutexLock lock(m_detailsMutex);
  return m_details;
}

Device::Refreshed Device::refresh(const AudioDeviceReadings& readings) {
  Details next = derive(m_id, readings);
  // Takes the mutex itself, so it has to come before the lock below. Only the main thread writes
  // the fields, so they cannot change in between.
  const Details previous = details();
  Refreshed refreshed;
  refreshed.anything = next != previous;
  refreshed.identifiers = next.vendorId != previous.vendorId || next.deviceId != previous.deviceId;
  // A change of model alone, such as "A:12AB:34CD" to "B:12AB:34CD", sets only `anything`.
  refreshed.seenByHost = refreshed.identifiers || next.uid != previous.uid ||
                         next.name != previous.name || next.manufacturer != previous.manufacturer ||
                         next.deviceWebName != previous.deviceWebName;
  if (refreshed.anything) {
    // Sent before the fields change and outside the lock, so an observer may read the device while
    // it is being told.
    m_objectWillChange.send();
    MutexLock lock(m_detailsMutex);
    m_details = std::move(next);
  }
  // The registry approved the old ids, not these; a new check decides.
  if (refreshed.identifiers) {
    m_allowed.set(false);
  }
  return refreshed;
}

void Device::checkAllowed(Completion<void> completion) {
  const Details details = this->details();
  // Counted before the early returns, so that an older query's answer is ignored even when this
  // check sends none. If check 1 is running and the ids become empty, check 2 returns at once and
  // answer 1 no longer matches.
  const std::uint64_t check = ++m_checks;
  sendLog("Checking if device " + details.name + " is allowed!", LogLevel::info);
  // Comes before the test for a registry client: a device without ids completes with success even
  // when there is none.
  if (details.vendorId.empty() || details.deviceId.empty()) {
    sendLog("Device without VID or DID", LogLevel::debug);
    if (completion) {
      completion(Result<void>());
    }
    return;
  }
  if (m_rules == nullptr) {
    sendLog("Error: empty rules", LogLevel::error);
    if (completion) {
      completion(Failure{FailureKind::notSent, "no registry client"});
    }
    return;
  }
  m_allowed.set(false);
  queryRegistry(check, std::move(completion));
}

void Device::checkAllowedAgain(Completion<void> completion) {
  sendLog("Checking again if device " + name() + " is allowed", LogLevel::info);
  // Goes straight to the query, without checkAllowed's tests, so `m_rules` must not be null here.
  // `m_allowed` is not reset, which spares an approved device a moment of being refused.
  queryRegistry(++m_checks, std::move(completion));
}

void Device::cancelCheck() {
  m_query.cancel();
  m_replacedQueries.clear();
  // Cleared by hand, because the completion that would otherwise do it never runs after a
  // cancellation.
  m_querying = false;
}

void Device::queryRegistry(std::uint64_t check, Completion<void> completion) {
  const Details details = this->details();
  if (m_querying) {
    // A replaced query still hands the device back; only unplugging cancels it.
    m_replacedQueries.push_back(std::move(m_query));
  }
  m_querying = true;
  m_unanswered = false;
  // Locking the weak pointer gives null for a device that no shared_ptr owns, where
  // shared_from_this would throw. For an owned device the captured pointer keeps `this` valid
  // until the completion is gone.
  m_query = m_rules->fetchDevice(
      details.vendorId, details.deviceId,
      [this, keepAlive = weak_from_this().lock(), check,
       completion = std::move(completion)](Result<std::optional<DeviceRegistryEntry>> record) {
        // The registry client runs its completions on the main thread.
        kMainThread.assertHeld();
        if (check == m_checks) {
          m_querying = false;
          // A reply that does not decode is an answer: asking again would get the same one.
          m_unanswered = !record && record.failure().kind != FailureKind::decode;
        }
        // A failed query or an empty record leaves `m_allowed` as it was: false after
        // checkAllowed, the earlier answer after checkAllowedAgain.
        if (record && record.value() && check == m_checks) {
          m_allowed.set(record.value()->approved);
          if (record.value()->id == 0u) {
            registerInRegistry();
          }
        }
        if (completion) {
          completion(Result<void>());
        }
      });
}

void Device::registerInRegistry() {
  const Details details = this->details();
  const bool usb = details.transportType == DeviceTransport::usb;
  DeviceRegistryEntry record;
  record.brand = details.manufacturer;
  record.model = details.model;
  record.vendorId = details.vendorId;
  record.deviceId = details.deviceId;
  // Two labels are enough, because derive gives ids to USB and classic Bluetooth devices only.
  record.deviceType = usb ? "USB" : "Bluetooth";
  // Differs from the stored web name: no space before the bracket, and the ids keep their case, as
  // in "Headset(12AB:34CD)" against "Headset (12ab:34cd)".
  record.deviceWebName = usb ? details.name + "(" + details.vendorId + ":" + details.deviceId + ")"
                             : details.name + "(bluetooth)";
  record.approved = false;
  // The value the policy service expects from every agent, whatever its system.
  record.machineIdentification = "MacOSX";
  // The callback captures nothing and no handle is kept, so the registration may finish after the
  // device is gone and cancelCheck does not reach it.
  m_rules->addDevice(record, [](const Result<void>& registered) {
    if (registered) {
      sendLog("Device added", LogLevel::debug);
    } else if (registered.failure().kind != FailureKind::notSent) {
      // Whatever ended the chain before the request was sent has been logged where it happened.
      sendLog("Error adding device true", LogLevel::error);
    }
  });
}

}  // namespace proctor
