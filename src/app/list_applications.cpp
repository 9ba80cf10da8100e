#include "app/list_applications.h"

#include <cstdio>
#include <string>

#include "platform/linux/procfs/proc_running_applications.h"
#include "processes/application_listing.h"

namespace proctor {

int listApplications() {
  const ProcRunningApplications applications;
  const auto listing = applications.list();
  if (!listing) {
    std::fprintf(stderr, "Cannot list the running applications: %s\n",
                 listing.failure().text.c_str());
    return 1;
  }
  for (const ApplicationInfo& application : listing.value()) {
    const std::string line = applicationListingLine(application) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
      return 1;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace proctor
