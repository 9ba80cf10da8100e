// The policy service's rules reply through its decoder. A decoded list must hold exactly the
// reply's elements; a refused reply must say why.
#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "policy/records_json.h"

namespace {

// The id as the reply writes it, if it is a whole number that fits 32 unsigned bits.
bool referenceId(simdjson::dom::element value, std::uint32_t& out) {
  std::uint64_t integer = 0;
  double number = 0;
  // Simdjson gives any non-negative integer within 64 bits here, so 4294967296 is refused by the
  // range check and not tried again as a double.
  if (value.get_uint64().get(integer) == simdjson::SUCCESS) {
    if (integer > UINT32_MAX) {
      return false;
    }
    out = static_cast<std::uint32_t>(integer);
    return true;
  }
  // Negative integers and numbers with a fraction or exponent arrive here: 7.0 passes as 7, while
  // 7.5 and -1 are refused. The range is tested before the cast below because converting an
  // out-of-range double to an integer is undefined.
  if (value.get_double().get(number) != simdjson::SUCCESS || !(number >= 0) ||
      number > UINT32_MAX || std::trunc(number) != number) {
    return false;
  }
  out = static_cast<std::uint32_t>(number);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proctor;
  using fuzz::check;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const Result<std::vector<ForbiddenProcessRule>> decoded = decodeProcesses(reply);
  if (!decoded) {
    check(decoded.failure().kind == FailureKind::decode, "a refused reply is not a decode failure");
    check(!decoded.failure().text.empty(), "a refused reply has no reason");
    return 0;
  }

  // Owns the tree and the strings that the views below point into, so it must outlive them.
  simdjson::dom::parser parser;
  simdjson::dom::array elements;
  check(parser.parse(reply.data(), reply.size()).get(elements) == simdjson::SUCCESS,
        "a reply that is no JSON array was decoded", reply);
  // The loop indexes the decoded list by the array's elements, so the lengths are compared first.
  check(elements.size() == decoded->size(), "the decoded list has another length", reply);
  std::size_t index = 0;
  for (simdjson::dom::element element : elements) {
    const ForbiddenProcessRule& rule = decoded.value()[index++];
    std::string_view processName;
    std::string_view softwareName;
    simdjson::dom::element idValue;
    std::uint32_t id = 0;
    // The id is converted only once its lookup has succeeded; an element that is no object fails
    // at the first lookup.
    check(element["processName"].get(processName) == simdjson::SUCCESS &&
              element["softwareName"].get(softwareName) == simdjson::SUCCESS &&
              element["id"].get(idValue) == simdjson::SUCCESS && referenceId(idValue, id),
          "an element without its three fields was decoded", reply);
    check(rule.processName == processName && rule.softwareName == softwareName && rule.id == id,
          "a decoded rule differs from its element", reply);
  }
  return 0;
}
