/*
 * Reads a JSON number's text as an exact 32-bit integer, without floating point. It reduces the
 * text to significant digits and a power of ten, rejects what is fractional or too large, and only
 * then computes the value. The text must already be a valid JSON number, because characters are
 * not checked here.
 */
#include "host/host_command.h"

#include <algorithm>
#include <limits>
#include <string>

namespace proctor {

std::optional<std::int32_t> processIdFromNumber(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) {
    text.remove_prefix(1);
  }
  const auto exponentAt = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponentAt);
  std::int64_t exponent = 0;
  if (exponentAt != std::string_view::npos) {
    std::string_view exponentText = text.substr(exponentAt + 1);
    const bool negativeExponent = exponentText.starts_with('-');
    if (exponentText.starts_with('-') || exponentText.starts_with('+')) {
      exponentText.remove_prefix(1);
    }
    for (const char digit : exponentText) {
      // Past this, the value is 0 or far out of range either way.
      exponent = std::min<std::int64_t>(exponent * 10 + (digit - '0'), 1'000'000);
    }
    if (negativeExponent) {
      exponent = -exponent;
    }
  }
  const auto point = mantissa.find('.');
  std::string digits(mantissa.substr(0, point));
  if (point != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    digits.append(fraction);
    // Each fraction digit moved into `digits` lowers the exponent by one: "4.242e3" becomes 4242
    // with exponent 3 - 3 = 0.
    exponent -= static_cast<std::int64_t>(fraction.size());
  }
  // For all zeros the search gives npos, and the minimum erases everything.
  digits.erase(0, std::min(digits.size(), digits.find_first_not_of('0')));
  // Makes the exponent's sign decisive: "42420e-1" becomes 4242 with exponent 0, so a negative one
  // now means a real fraction.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (digits.empty()) {
    return 0;
  }
  // A fraction is left, or more than ten digits.
  if (exponent < 0 || static_cast<std::int64_t>(digits.size()) + exponent > 10) {
    return std::nullopt;
  }
  // At most ten digits in total remain, so 64 bits cannot overflow.
  std::int64_t value = 0;
  for (const char digit : digits) {
    value = value * 10 + (digit - '0');
  }
  for (std::int64_t i = 0; i < exponent; ++i) {
    value *= 10;
  }
  // Negating before the range check lets -2147483648 through.
  if (negative) {
    value = -value;
  }
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace proctor
