// Callbacks that outlive their owner: a liveness token shared with every callback the owner
// hands out, so that a callback that runs after the owner is gone does nothing.
//
// The owner declares its guard as its last member, so that the guard goes first when the owner
// is destroyed, before any member a callback could touch. The check and the owner's destruction
// must happen on the same thread (normally the main thread): a guard cannot stop a callback
// that is already running on another thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "base/result.h"

namespace proctor {

// Says whether the owner that handed it out still exists.
class LivenessToken {
 public:
  // A token of no owner: never alive.
  LivenessToken() = default;

  bool alive() const { return m_flag && m_flag->load(std::memory_order_acquire); }

 private:
  friend class LifetimeGuard;
  explicit LivenessToken(std::shared_ptr<const std::atomic<bool>> flag) : m_flag(std::move(flag)) {}

  std::shared_ptr<const std::atomic<bool>> m_flag;
};

class LifetimeGuard {
 public:
  LifetimeGuard() = default;
  ~LifetimeGuard() { invalidate(); }
  LifetimeGuard(const LifetimeGuard&) = delete;
  LifetimeGuard& operator=(const LifetimeGuard&) = delete;

  LivenessToken token() const { return LivenessToken(m_flag); }

  // `callback`, wrapped to do nothing once the guard is gone or invalidated; a failed Result it
  // then drops counts as looked at, there being no one left to look. The wrapper may be copied
  // and called any number of times; it returns nothing.
  template <typename Callback>
  auto wrap(Callback callback) const {
    return [token = token(), callback = std::move(callback)](auto&&... arguments) mutable {
      if (token.alive()) {
        callback(std::forward<decltype(arguments)>(arguments)...);
      } else {
        (ignoreFailureOf(arguments), ...);
      }
    };
  }

  // From now on the owner counts as gone; for an owner that must stop its callbacks before its
  // destructor tears anything down.
  void invalidate() { m_flag->store(false, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> m_flag = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace proctor
