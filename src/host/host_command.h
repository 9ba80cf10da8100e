// One command of the host, as the input reader read it from its line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace proctor {

// What `data`'s `payload` is, as far as a command's check needs to know.
enum class PayloadForm {
  absent,
  number,
  other,  // a string, an object, an array, a literal
};

// What `{"type":"app.message","data":{"type":NAME,"payload":...,"requestId":...}}` asks for.
// Where a key occurs more than once, its last occurrence counts. Its texts are valid until the
// subscriber it is delivered to returns.
struct HostCommand {
  // `data`'s `type`.
  std::string_view name;
  // `data`'s `payload` when it is a number that names a process id exactly.
  std::optional<std::int32_t> processId;
  PayloadForm payload = PayloadForm::absent;
  // `data`'s `requestId` when it is a string.
  std::optional<std::string_view> requestId;
  // `data` holds a `requestId` that is not a string.
  bool requestIdNotString = false;
};

// A line of the host that holds no command.
enum class InputRejection {
  malformedLine,  // not a JSON object or array: the line does not parse, or holds a bare value
  notACommand,    // an array, or an object without `"type":"app.message"` and a `data` object
                  // whose `type` is a string
};

// The process id that a JSON number's text names, read exactly as a decimal: only an integer in
// the signed 32-bit range names one, however it is written (4242, 4242.0, 4.242e3, 42420e-1).
// Rounding to a double first would let 23035.0000000000001 name process 23035.
std::optional<std::int32_t> processIdFromNumber(std::string_view text);

}  // namespace proctor
