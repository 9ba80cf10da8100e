/*
 * Holds one set of facts per kind under a single mutex: a setter replaces the whole set, a getter
 * returns a copy made under the lock. Each call locks on its own, so a change can land between two
 * getters of one check.
 */
#include "platform/fake/fake_environment_source.h"

#include <utility>

namespace proctor {

void FakeEnvironmentSource::setMachine(MachineFacts facts) {
  MutexLock lock(m_mutex);
  m_machine = std::move(facts);
}

void FakeEnvironmentSource::setDisplays(DisplayFacts facts) {
  MutexLock lock(m_mutex);
  m_displays = std::move(facts);
}

void FakeEnvironmentSource::setRemoteAccess(RemoteAccessFacts facts) {
  MutexLock lock(m_mutex);
  m_remoteAccess = std::move(facts);
}

void FakeEnvironmentSource::setScreenCapture(ScreenCaptureFacts facts) {
  MutexLock lock(m_mutex);
  m_screenCapture = std::move(facts);
}

MachineFacts FakeEnvironmentSource::machine() {
  MutexLock lock(m_mutex);
  // The other getters leave the count alone, so reading all four kinds adds one.
  ++m_checks;
  return m_machine;
}

DisplayFacts FakeEnvironmentSource::displays() {
  MutexLock lock(m_mutex);
  return m_displays;
}

RemoteAccessFacts FakeEnvironmentSource::remoteAccess() {
  MutexLock lock(m_mutex);
  return m_remoteAccess;
}

ScreenCaptureFacts FakeEnvironmentSource::screenCapture() {
  MutexLock lock(m_mutex);
  return m_screenCapture;
}

int FakeEnvironmentSource::checks() {
  MutexLock lock(m_mutex);
  return m_checks;
}

}  // namespace proctor
