// The JSON form of the policy service's records, as the identity provider and the policy
// service send them and as the registry receives a new device.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "policy/records.h"

namespace proctor {

// Each decoder gives the decoded value, or a failure of kind `decode` whose text says why the
// text did not decode. The text names keys and positions only and never quotes the input: a
// token reply holds the token itself.

// An object with a non-empty `access_token` of visible ASCII characters (it is sent in a
// header as received); `refresh_expires_in` and `refresh_token` may be absent or null.
Result<Token> decodeToken(std::string_view json);

// An array of objects, each with `id`, `processName` and `softwareName`; one bad element
// fails the whole reply.
Result<std::vector<ForbiddenProcessRule>> decodeProcesses(std::string_view json);

// Removes every rule whose `processName`, lower-cased by the Unicode default mapping, is that of
// an earlier rule: a name matches the same applications however often it is listed. Returns
// how many went.
std::size_t removeRepeatedRules(std::vector<ForbiddenProcessRule>& rules);

// An array of registry objects; `id`, `deviceType`, `deviceWebName` and
// `machineIdentification` may be absent or null, the other keys are required.
Result<std::vector<DeviceRegistryEntry>> decodeDeviceRegistries(std::string_view json);

// The registration body: a compact array holding `record` alone. Absent optional fields have
// no key; `approved` is always written.
std::string encodeRegistration(const DeviceRegistryEntry& record);

}  // namespace proctor
