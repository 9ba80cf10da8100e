// What became of one request to end an application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace proctor {

enum class KillOutcomeKind {
  ended,            // every process of the application is gone
  notRunning,       // no process has the id, or the one reported under it has ended
  refusedOwn,       // the id is this agent's or its host's application
  refusedAncestor,  // the exam client was started from the application
  notPermitted,     // the system refused the signal
  failed,           // the running applications could not be listed, or a process outlived the kill
};

struct KillOutcome {
  std::int32_t processId = 0;
  KillOutcomeKind kind = KillOutcomeKind::notRunning;
  // The application's name as reported, when the id was found.
  std::optional<std::string> applicationName;
};

}  // namespace proctor
