/*
 * Each wait is the stored wait times a random factor; the stored value doubles without the jitter,
 * so the spread does not build up.
 */
#include "policy/retry_backoff.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace proctor {

JitterDraw randomJitterDraw() {
  // Shared so that copies of the returned function continue one sequence instead of repeating it.
  auto generator = std::make_shared<std::mt19937>(std::random_device{}());
  return [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
}

std::chrono::milliseconds RetryBackoff::nextWait(double uniform) {
  // A draw of 0.75 gives 1.1, turning 5000 ms into 5500 ms.
  const double factor = 1.0 - kJitter + 2.0 * kJitter * std::clamp(uniform, 0.0, 1.0);
  const auto wait =
      std::chrono::milliseconds(std::llround(static_cast<double>(m_wait.count()) * factor));
  // The cap applies before jitter, so a returned wait can reach 360000 ms.
  m_wait = std::min(m_wait * 2, kLongestWait);
  return wait;
}

}  // namespace proctor
