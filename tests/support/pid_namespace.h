// Runs a scenario as the first process of a private PID namespace with its own /proc, where a
// test can choose the next process id (/proc/sys/kernel/ns_last_pid) and so have an id reused
// for certain.
#pragma once

#include <functional>
#include <optional>

namespace proctor::testing {

// Runs `scenario` in a forked child that is process 1 of a new PID namespace and returns the
// exit status it returned; nothing when this process is not root or the machine refuses the
// namespace or the private /proc (the test should then skip).
std::optional<int> runInPrivatePidNamespace(const std::function<int()>& scenario);

}  // namespace proctor::testing
