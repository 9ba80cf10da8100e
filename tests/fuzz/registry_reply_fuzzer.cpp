// The device registry's reply through its decoder. Every decoded record must survive the
// registration encoding: encoded and decoded again, it is the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "policy/records_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proctor;
  using fuzz::check;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const Result<std::vector<DeviceRegistryEntry>> decoded = decodeDeviceRegistries(reply);
  if (!decoded) {
    check(decoded.failure().kind == FailureKind::decode, "a refused reply is not a decode failure");
    check(!decoded.failure().text.empty(), "a refused reply has no reason");
    return 0;
  }
  for (const DeviceRegistryEntry& record : decoded.value()) {
    const std::string body = encodeRegistration(record);
    const Result<std::vector<DeviceRegistryEntry>> again = decodeDeviceRegistries(body);
    check(again.ok(), "a registration body does not decode", body);
    check(again->size() == 1 && again->front() == record,
          "a record changed through the registration body", body);
  }
  return 0;
}
