// The one way an operation reports failure: a value, or a failure with a kind and a text.
//
// The callback rule that goes with it: an asynchronous operation calls its completion exactly
// once, with a value or a failure, unless its owner is destroyed or the operation is cancelled
// first (then never). No operation reports "only on success" or ends without calling back, also
// not when it ends before sending anything (a failure of kind `notSent`).
#pragma once

#include <cassert>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace proctor {

enum class FailureKind {
  notSent,    // the operation could not start: a setting missing, an address unusable, no token
  transport,  // the exchange failed: no connection, TLS refused, a timeout, a reply too large
  status,     // the peer answered with a refusal (an HTTP status outside 2xx)
  decode,     // the input or the reply does not have the expected form
  refused,    // the system does not allow the operation
  gone,       // what the operation was about no longer exists
};

struct Failure {
  FailureKind kind;
  // Says what went wrong, ready for a log line; may be empty where the kind says it all.
  std::string text;
  friend bool operator==(const Failure&, const Failure&) = default;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : m_state(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return m_state.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() & {
    assert(ok());
    return *std::get_if<0>(&m_state);
  }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&m_state);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&m_state));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only when !ok().
  const Failure& failure() const {
    assert(!ok());
    return *std::get_if<1>(&m_state);
  }

 private:
  std::variant<T, Failure> m_state;
};

// An operation that gives no value: success, or a failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : m_failure(std::move(failure)) {}

  bool ok() const { return !m_failure.has_value(); }
  explicit operator bool() const { return ok(); }

  // Only when !ok().
  const Failure& failure() const {
    assert(!ok());
    return *m_failure;
  }

 private:
  std::optional<Failure> m_failure;
};

// What an asynchronous operation calls, exactly once, when it ends.
template <typename T>
using Completion = std::function<void(Result<T>)>;

}  // namespace proctor
