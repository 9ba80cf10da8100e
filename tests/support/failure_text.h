// Assertions on results.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "base/result.h"

namespace proctor {

inline void PrintTo(FailureKind kind, std::ostream* out) {
  constexpr const char* kNames[] = {"notSent", "transport", "status", "decode", "refused", "gone"};
  *out << kNames[static_cast<int>(kind)];
}

namespace testing {

// The kind of `result`'s failure; none for a value.
template <typename T>
std::optional<FailureKind> failureKind(const Result<T>& result) {
  return result ? std::nullopt : std::optional<FailureKind>(result.failure().kind);
}

// The text of `result`'s failure when it is of kind `kind`; empty for a value or a failure of
// another kind, so that comparing it also checks the kind.
template <typename T>
std::string failureText(const Result<T>& result, FailureKind kind) {
  return failureKind(result) == kind ? result.failure().text : std::string();
}

}  // namespace testing
}  // namespace proctor
