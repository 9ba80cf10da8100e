// Checks lines of the host channel against the protocol's JSON Schemas (docs/schema), through
// tools/validate_wire_lines.py and Debian's python3-jsonschema.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace proctor::testing {

enum class WireDirection { fromAgent, toAgent };

struct WireLineProblem {
  // Index into the lines checked.
  std::size_t index = 0;
  std::string problem;
};

struct WireCheckResult {
  // False when the validator could not run or could not load the schemas; `error` says why.
  bool ran = false;
  std::string error;
  std::vector<WireLineProblem> problems;
};

struct WireCheckOptions {
  WireDirection direction = WireDirection::fromAgent;
  // Also checks every schema against the JSON Schema meta-schema (slower).
  bool checkSchemas = false;
};

WireCheckResult checkWireLines(const std::vector<std::string>& lines,
                               WireCheckOptions options = {});

// Adds one test failure for each of `lines`, as the agent wrote them, that breaks the protocol,
// and one when the check cannot run.
void expectAgentLinesMatchSchemas(const std::vector<std::string>& lines);

}  // namespace proctor::testing
