// Environment facts set by the test, read by the monitor's worker.
#pragma once

#include <utility>

#include "base/mutex.h"
#include "platform/environment_facts.h"

namespace proctor {

class FakeEnvironmentSource final : public EnvironmentSource {
 public:
  // Any thread; the next reading sees them.
  void setMachine(MachineFacts facts);
  void setDisplays(DisplayFacts facts);
  void setRemoteAccess(RemoteAccessFacts facts);
  void setScreenCapture(ScreenCaptureFacts facts);

  MachineFacts machine() override;
  DisplayFacts displays() override;
  RemoteAccessFacts remoteAccess() override;
  ScreenCaptureFacts screenCapture() override;
  // How many times the machine's facts were read: once per check.
  int checks();

 private:
  Mutex m_mutex;
  MachineFacts m_machine GUARDED_BY(m_mutex);
  DisplayFacts m_displays GUARDED_BY(m_mutex);
  RemoteAccessFacts m_remoteAccess GUARDED_BY(m_mutex);
  ScreenCaptureFacts m_screenCapture GUARDED_BY(m_mutex);
  int m_checks GUARDED_BY(m_mutex) = 0;
};

// Answers what the test chose.
class FakeProcessorIdentity final : public ProcessorIdentity {
 public:
  explicit FakeProcessorIdentity(ProcessorHypervisor answer) : m_answer(std::move(answer)) {}
  ProcessorHypervisor hypervisor() const override { return m_answer; }

 private:
  const ProcessorHypervisor m_answer;
};

}  // namespace proctor
