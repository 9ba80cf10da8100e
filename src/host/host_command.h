// One command of the host, as the input reader read it from its line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace proctor {

// What `{"type":"app.message","data":{"type":NAME,"payload":...}}` asks for. Where a key occurs
// more than once, its last occurrence counts.
struct HostCommand {
  // `data`'s `type`; valid until the subscriber it is delivered to returns.
  std::string_view name;
  // `data`'s `payload` when it is a number that names a process id exactly.
  std::optional<std::int32_t> processId;
};

// The process id that a JSON number's text names, read exactly as a decimal: only an integer in
// the signed 32-bit range names one, however it is written (4242, 4242.0, 4.242e3, 42420e-1).
// Rounding to a double first would let 23035.0000000000001 name process 23035.
std::optional<std::int32_t> processIdFromNumber(std::string_view text);

}  // namespace proctor
