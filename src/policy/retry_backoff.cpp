#include "policy/retry_backoff.h"

#include <algorithm>
#include <cmath>

namespace proctor {

std::chrono::milliseconds RetryBackoff::nextWait(double uniform) {
  const double factor = 1.0 - kJitter + 2.0 * kJitter * std::clamp(uniform, 0.0, 1.0);
  const auto wait =
      std::chrono::milliseconds(std::llround(static_cast<double>(m_wait.count()) * factor));
  m_wait = std::min(m_wait * 2, kLongestWait);
  return wait;
}

}  // namespace proctor
