/*
 * Takes its own copy of a listed application's details, with an empty string for a name, bundle
 * identifier or URL that is absent.
 */
#include "processes/running_process.h"

namespace proctor {

RunningProcess::RunningProcess(const ApplicationInfo& application)
    : m_proccessId(application.processId),
      m_name(application.localizedName.value_or(std::string())),
      m_bundleIdentifier(application.bundleIdentifier.value_or(std::string())),
      m_executableURL(application.executableUrl.value_or(std::string())) {}

}  // namespace proctor
