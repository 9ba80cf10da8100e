// How long tests wait for something to happen. The sanitizer builds run the agent, the policy
// service and the tests several times slower, and CI runs them on a loaded machine with few
// cores; the test command sets PROCTOR_TEST_TIME_SCALE for such builds, and every wait for an
// event stretches its deadline by that factor. Waits that show something does not happen keep
// their span: stretching them would only make the suite slower.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace proctor::testing {

// PROCTOR_TEST_TIME_SCALE as a number of at least 1; 1 when unset or unreadable.
inline double timeScale() {
  static const double scale = [] {
    const char* text = std::getenv("PROCTOR_TEST_TIME_SCALE");
    const double value = text != nullptr ? std::strtod(text, nullptr) : 1.0;
    return value >= 1.0 ? value : 1.0;
  }();
  return scale;
}

// `span`, stretched by timeScale().
inline std::chrono::milliseconds scaled(std::chrono::milliseconds span) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(span.count()) * timeScale()));
}

// The moment a wait of `span` for something to happen gives up.
inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds span) {
  return std::chrono::steady_clock::now() + scaled(span);
}

// Polls `condition` every `interval` until it holds (true) or `timeout`, stretched, passes.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  const auto deadline = deadlineAfter(timeout);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace proctor::testing
