/*
 * Copies one listed application into a record of its own; a name, bundle identifier or URL the
 * listing lacks becomes an empty string.
 */
#include "processes/matched_application.h"

namespace proctor {

MatchedApplication::MatchedApplication(const ApplicationInfo& application)
    : m_proccessId(application.processId),
      m_name(application.localizedName.value_or(std::string())),
      m_bundleIdentifier(application.bundleIdentifier.value_or(std::string())),
      m_executableURL(application.executableUrl.value_or(std::string())) {}

}  // namespace proctor
