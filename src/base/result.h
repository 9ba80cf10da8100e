// The one way an operation reports failure: a value, or a failure with a kind and a text.
//
// The callback rule that goes with it: an asynchronous operation calls its completion exactly
// once, with a value or a failure, unless its owner is destroyed or the operation is cancelled
// first (then never). No operation reports "only on success" or ends without calling back, also
// not when it ends before sending anything (a failure of kind `notSent`).
//
// In builds with assertions (debug and sanitizer builds), a failure must be looked at: a Result
// holding a failure that is destroyed or overwritten before anyone called ok(), its bool
// conversion or failure() stops the process, naming the place where the Result was made. Copies
// count as one: looking at any of them is enough. Whoever drops a failure on purpose (the
// completion of a cancelled operation) says so with ignoreFailure().
#pragma once

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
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

#if !defined(NDEBUG)
#define PROCTOR_CHECKED_RESULTS 1
#endif

// Where something was made in the source: as a defaulted argument, the caller's place. (Clang 14,
// which the analysis and the fuzz builds use, cannot compile libstdc++'s std::source_location.)
struct SourcePlace {
  static constexpr SourcePlace here(const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE(),
                                    const char* function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
  const char* file = "";
  unsigned line = 0;
  const char* function = "";
};

namespace detail {

// Whether a Result's failure is still unread, and where the Result was made; empty without
// assertions. Copies share one record: the failure counts as read once any copy was looked at,
// and the last copy to go checks it. The record is counted by hand rather than held in a
// shared_ptr: a shared_ptr's control block is released through a virtual call, which the
// undefined-behaviour sanitizer checks with a pipe, and a process out of descriptors (the very
// failure a Result may be reporting) then stops on a false "invalid vptr".
class FailureReadCheck {
 public:
#if defined(PROCTOR_CHECKED_RESULTS)
  // The record is owned by its holders together, as counted in it.
  FailureReadCheck(bool failed, SourcePlace madeAt)
      // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
      : m_record(failed ? new Record(madeAt) : nullptr) {}
  FailureReadCheck(const FailureReadCheck& other) : m_record(other.m_record) {
    if (m_record != nullptr) {
      m_record->holders.fetch_add(1, std::memory_order_relaxed);
    }
  }
  FailureReadCheck(FailureReadCheck&& other) noexcept
      : m_record(std::exchange(other.m_record, nullptr)) {}
  FailureReadCheck& operator=(FailureReadCheck other) noexcept {
    std::swap(m_record, other.m_record);
    return *this;
  }
  ~FailureReadCheck() {
    if (m_record != nullptr && m_record->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      m_record->checkRead();
      delete m_record;  // NOLINT(cppcoreguidelines-owning-memory): the last holder
    }
  }

  void markRead() const {
    if (m_record != nullptr) {
      m_record->read.store(true, std::memory_order_relaxed);
    }
  }

 private:
  struct Record {
    explicit Record(SourcePlace madeAt) : madeAt(madeAt) {}

    void checkRead() const {
      if (!read.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "A failed Result was never looked at; it was made at %s:%u in %s\n",
                     madeAt.file, madeAt.line, madeAt.function);
        std::abort();
      }
    }

    std::atomic<int> holders{1};
    std::atomic<bool> read{false};
    const SourcePlace madeAt;
  };
  Record* m_record;
#else
  FailureReadCheck(bool /*failed*/, SourcePlace /*madeAt*/) {}
  void markRead() const {}
#endif
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure, SourcePlace madeAt = SourcePlace::here())
      : m_check(true, madeAt), m_state(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const {
    m_check.markRead();
    return m_state.index() == 0;
  }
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
    m_check.markRead();
    return *std::get_if<1>(&m_state);
  }

  // Counts a failure as looked at without looking: for a receiver that drops it on purpose.
  void ignoreFailure() const { m_check.markRead(); }

 private:
  [[no_unique_address]] detail::FailureReadCheck m_check{false, SourcePlace()};
  std::variant<T, Failure> m_state;
};

// An operation that gives no value: success, or a failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure, SourcePlace madeAt = SourcePlace::here())
      : m_check(true, madeAt), m_failure(std::move(failure)) {}

  bool ok() const {
    m_check.markRead();
    return !m_failure.has_value();
  }
  explicit operator bool() const { return ok(); }

  // Only when !ok().
  const Failure& failure() const {
    assert(!ok());
    m_check.markRead();
    return *m_failure;
  }

  // Counts a failure as looked at without looking: for a receiver that drops it on purpose.
  void ignoreFailure() const { m_check.markRead(); }

 private:
  [[no_unique_address]] detail::FailureReadCheck m_check{false, SourcePlace()};
  std::optional<Failure> m_failure;
};

// For generic code that drops its arguments on purpose (a callback whose owner is gone): a
// Result among them counts as looked at; anything else is left as it is.
template <typename T>
void ignoreFailureOf(const Result<T>& result) {
  result.ignoreFailure();
}
inline void ignoreFailureOf(const auto& /*anything*/) {}

// What an asynchronous operation calls, exactly once, when it ends.
template <typename T>
using Completion = std::function<void(Result<T>)>;

}  // namespace proctor
