/*
 * Formats one application as a JSON object in which every key is present: an unknown text becomes
 * an empty string and an id that is not positive becomes 0.
 */
#include "processes/application_listing.h"

#include "base/json_writer.h"

namespace proctor {

namespace {

// Without the check, the cast would wrap -1 to 18446744073709551615.
void writeNumber(JsonWriter& writer, std::int32_t number) {
  // Process ids are positive; a negative one would be no process.
  writer.unsignedNumber(number > 0 ? static_cast<std::uint64_t>(number) : 0);
}

}  // namespace

std::string applicationListingLine(const ApplicationInfo& application) {
  std::string line;
  JsonWriter writer(line);
  writer.beginObject();
  writer.key("pid");
  writeNumber(writer, application.processId);
  writer.member("name", application.localizedName.value_or(std::string()));
  writer.member("executableName", application.executableName.value_or(std::string()));
  writer.member("bundleIdentifier", application.bundleIdentifier.value_or(std::string()));
  writer.member("executableURL", application.executableUrl.value_or(std::string()));
  writer.key("members");
  writer.beginArray();
  // With no members the loop writes nothing, leaving an empty array rather than a missing key.
  for (const ProcessIdentity& member : application.members) {
    writeNumber(writer, member.processId);
  }
  writer.endArray();
  writer.endObject();
  return line;
}

}  // namespace proctor
