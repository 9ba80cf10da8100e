// The waits between attempts of an operation that keeps failing.
#pragma once

#include <chrono>
#include <functional>

namespace proctor {

// A draw in [0, 1] that places one wait within the jitter band (RetryBackoff::nextWait).
using JitterDraw = std::function<double()>;

// Uniform draws from a generator seeded once from the system's entropy source.
JitterDraw randomJitterDraw();

// 5 s after the first failure, doubling after each further one up to 5 minutes; every wait is
// spread by up to 20 % either way, so agents that failed together do not retry together.
class RetryBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstWait{5000};
  static constexpr std::chrono::milliseconds kLongestWait{300000};
  static constexpr double kJitter = 0.2;

  // The wait before the next attempt; `uniform`, in [0, 1], places it within the jitter band
  // (0 the shortest, 1 the longest). Each call moves on to the next, longer wait.
  std::chrono::milliseconds nextWait(double uniform);
  // After a success: the next failure waits the first wait again.
  void reset() { m_wait = kFirstWait; }

 private:
  std::chrono::milliseconds m_wait = kFirstWait;
};

}  // namespace proctor
