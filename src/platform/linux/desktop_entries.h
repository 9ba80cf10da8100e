// The user-visible names of applications from their desktop entries, looked up by desktop-file
// id in the XDG applications directories. Each directory is read again only when its
// modification time changes, and each entry only when its file changes.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace proctor {

struct DesktopEntryLocations {
  // The applications directories, in order of precedence.
  std::vector<std::string> directories;
  // The locale of messages, as in LANG ("pt_BR.UTF-8"); empty for none.
  std::string messagesLocale;
};

// From XDG_DATA_HOME, XDG_DATA_DIRS (with the XDG Base Directory defaults), the Flatpak export
// directories and the Snap desktop directory; the locale from LC_ALL, LC_MESSAGES or LANG.
DesktopEntryLocations desktopEntryLocationsFromEnvironment();

struct DesktopEntry {
  // The desktop-file id, without ".desktop".
  std::string id;
  // The entry's Name for the messages locale.
  std::string name;
};

// Not thread-safe: one thread at a time.
class DesktopEntries {
 public:
  explicit DesktopEntries(DesktopEntryLocations locations);

  // Reads again every directory whose modification time changed since the last call (all of
  // them the first time).
  void refresh();
  // The entry of this desktop-file id (without ".desktop"), from the first directory that has
  // it; nothing when none has it, or when that entry is hidden or has no name.
  std::optional<DesktopEntry> findById(std::string_view id);
  // The entry in the file at this absolute path. Its id comes from its place in an
  // applications directory, else from its file name.
  std::optional<DesktopEntry> findByPath(std::string_view path);

 private:
  struct Directory {
    std::string root;
    // Every directory read, with the modification time it had; empty if the root is missing.
    std::vector<std::pair<std::string, timespec>> readDirectories;
    std::unordered_map<std::string, std::string> pathsById;
    bool read = false;
  };
  struct ParsedFile {
    timespec modified{};
    off_t size = 0;
    ino_t inode = 0;
    bool hidden = false;
    std::optional<std::string> name;
  };

  bool changed(const Directory& directory) const;
  void read(Directory& directory);
  const ParsedFile* parsed(const std::string& path);

  std::vector<Directory> m_directories;
  // The keys tried before "Name", most specific first ("Name[pt_BR]", "Name[pt]").
  std::vector<std::string> m_localizedKeys;
  std::unordered_map<std::string, ParsedFile> m_files;
};

}  // namespace proctor
