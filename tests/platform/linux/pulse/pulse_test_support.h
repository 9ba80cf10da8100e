// Helpers for tests of the audio layer against a real daemon: draining a fake main queue until
// something holds, and an observer that records each notification.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/fake/fake_main_queue.h"
#include "support/test_time.h"

namespace proctor::testing {

// Runs the queue's tasks until `done` holds or `timeout` passes; whether it held.
inline bool drainUntil(FakeMainQueue& queue,
                       const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    queue.runPending();
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class RecordingObserver final : public AudioDeviceObserver {
 public:
  struct ListChange {
    std::vector<AudioDeviceRef> added;
    std::vector<AudioDeviceRef> removed;
  };

  void defaultSystemOutputChanged() override { ++defaultSystemOutputChanges; }
  void defaultOutputChanged() override { ++defaultOutputChanges; }
  void deviceListChanged(const std::vector<AudioDeviceRef>& added,
                         const std::vector<AudioDeviceRef>& removed) override {
    listChanges.push_back({added, removed});
  }
  void devicesChanged(const std::vector<AudioDeviceRef>& changed) override {
    changes.push_back(changed);
  }

  std::vector<AudioDeviceRef> allAdded() const {
    std::vector<AudioDeviceRef> all;
    for (const auto& change : listChanges) {
      all.insert(all.end(), change.added.begin(), change.added.end());
    }
    return all;
  }
  std::vector<AudioDeviceRef> allRemoved() const {
    std::vector<AudioDeviceRef> all;
    for (const auto& change : listChanges) {
      all.insert(all.end(), change.removed.begin(), change.removed.end());
    }
    return all;
  }

  int defaultSystemOutputChanges = 0;
  int defaultOutputChanges = 0;
  std::vector<ListChange> listChanges;
  std::vector<std::vector<AudioDeviceRef>> changes;
};

}  // namespace proctor::testing
