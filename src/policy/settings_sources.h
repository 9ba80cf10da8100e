// Where the settings come from, and which source is trusted: a system file the signed-in user
// cannot change decides alone; otherwise the environment overrides a file, each of which the
// user can change.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "policy/settings.h"
#include "policy/settings_file.h"

namespace proctor {

// Looks an environment variable up; none when it is unset or empty.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

struct ChosenSources {
  // The file the settings are read from; its path is empty when there is none.
  ConfigFile file;
  // The settings' variables; none answers when the file decides alone.
  Environment environment;
  // The file is one the signed-in user cannot change, and decides alone.
  bool fileDecidesAlone = false;
};

// Weighs `sources` and reads the file chosen, adding the lines that say where the settings come
// from and what was ignored.
ChosenSources chooseSources(const SettingsSources& sources, std::vector<SettingsProblem>& problems);

}  // namespace proctor
