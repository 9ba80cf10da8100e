/*
 * Finds the id and name of applications from their desktop entries, by id or by path. The roots
 * and the locale can be taken from the environment, and the order of the roots is their
 * precedence. A refresh relists a root whose directories changed and maps ids to file paths
 * without opening the files; until the first one, a lookup by id finds nothing. Lookups parse an
 * entry on demand and keep the result until the file's time, size or inode differs.
 */
#include "platform/linux/desktop_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <utility>

#include "base/text.h"
#include "platform/linux/file_reading.h"

namespace proctor {

namespace {

constexpr std::string_view kSuffix = ".desktop";
// Desktop entries are a few kilobytes; anything far larger is not one.
constexpr off_t kMaxEntrySize = 1 << 20;
// Sub-directories of an applications directory are one or two levels deep in practice.
constexpr int kMaxDepth = 8;

// Tests for equality, not for a later time, so a file put back with an older time counts as
// changed too.
bool sameTime(const timespec& left, const timespec& right) {
  return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

// Gives a time only for directories, links to them included, which lets read use it as the test
// for what to descend into.
std::optional<timespec> modificationTime(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return status.st_mtim;
}

std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) {
    return {};
  }
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Undoes the escapes of a desktop entry's string values.
std::string unescaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t index = 0; index < value.size(); ++index) {
    if (value[index] != '\\' || index + 1 == value.size()) {
      out.push_back(value[index]);
      continue;
    }
    // The two strings pair up by position: n is at index 1 of the first, and index 1 of the second
    // is a line feed. An unknown escape keeps its backslash.
    constexpr std::string_view kEscaped = "sntr\\";
    constexpr std::string_view kMeant = " \n\t\r\\";
    if (const auto known = kEscaped.find(value[++index]); known != std::string_view::npos) {
      out.push_back(kMeant[known]);
    } else {
      out.push_back('\\');
      out.push_back(value[index]);
    }
  }
  return out;
}

struct EntryValues {
  std::optional<std::string> name;
  bool hidden = false;
};

// Name (for the locale whose keys, most specific first, are `localizedKeys`) and Hidden, from
// the [Desktop Entry] group.
EntryValues parseEntry(std::string_view contents, const std::vector<std::string>& localizedKeys) {
  EntryValues values;
  // A lower rank wins. For the locale de_DE, Name[de_DE] ranks 0, Name[de] 1 and the plain Name 2;
  // starting at 3 lets a plain Name in.
  std::size_t bestRank = localizedKeys.size() + 1;
  bool inGroup = false;
  while (!contents.empty()) {
    const std::string_view line = trimmed(takeField(contents, '\n'));
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      // A later group, such as that of an action, can have a Name of its own, so reading stops at
      // the next header.
      if (inGroup) {
        break;
      }
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inGroup || equals == std::string_view::npos) {
      continue;
    }
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "Hidden") {
      values.hidden = value == "true";
      continue;
    }
    std::size_t rank = localizedKeys.size() + 1;
    if (key == "Name") {
      rank = localizedKeys.size();
    } else if (key.starts_with("Name[")) {
      const auto found = std::find(localizedKeys.begin(), localizedKeys.end(), key);
      rank = static_cast<std::size_t>(found - localizedKeys.begin());
    }
    if (rank < bestRank && !value.empty()) {
      bestRank = rank;
      values.name = unescaped(value);
    }
  }
  return values;
}

// For sr_RS.UTF-8@latin the keys are Name[sr_RS@latin], Name[sr_RS], Name[sr@latin] and Name[sr];
// parseEntry takes their order as the ranking.
std::vector<std::string> localizedNameKeys(std::string_view locale) {
  // lang_COUNTRY.ENCODING@MODIFIER; the encoding plays no part.
  std::string_view modifier;
  if (const auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  locale = locale.substr(0, locale.find('.'));
  std::string_view country;
  if (const auto underscore = locale.find('_'); underscore != std::string_view::npos) {
    country = locale.substr(underscore + 1);
    locale = locale.substr(0, underscore);
  }
  const std::string_view language = locale;
  if (language.empty() || language == "C" || language == "POSIX") {
    return {};
  }
  const auto key = [](std::string_view tag) { return "Name[" + std::string(tag) + "]"; };
  const std::string withCountry = std::string(language) + "_" + std::string(country);
  std::vector<std::string> keys;
  if (!country.empty() && !modifier.empty()) {
    keys.push_back(key(withCountry + "@" + std::string(modifier)));
  }
  if (!country.empty()) {
    keys.push_back(key(withCountry));
  }
  if (!modifier.empty()) {
    keys.push_back(key(std::string(language) + "@" + std::string(modifier)));
  }
  keys.push_back(key(language));
  return keys;
}

// A lone "/" stays. Roots must not end in a slash, as read and findByPath add one to match the
// paths below them.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

DesktopEntryLocations desktopEntryLocationsFromEnvironment() {
  // Relative paths are invalid in these variables and are ignored.
  std::string dataHome = environmentValue("XDG_DATA_HOME");
  // With neither variable absolute, dataHome is empty and the user's own directories are left out
  // below.
  if (!dataHome.starts_with('/')) {
    const std::string home = environmentValue("HOME");
    dataHome = home.starts_with('/') ? home + "/.local/share" : std::string();
  }
  std::vector<std::string> dataDirectories;
  const std::string dataDirsText = environmentValue("XDG_DATA_DIRS");
  std::string_view dataDirs = dataDirsText;
  while (!dataDirs.empty()) {
    if (const std::string_view directory = takeField(dataDirs, ':'); directory.starts_with('/')) {
      dataDirectories.emplace_back(directory);
    }
  }
  if (dataDirectories.empty()) {
    dataDirectories = {"/usr/local/share", "/usr/share"};
  }

  DesktopEntryLocations locations;
  // Keeps the first place of a directory named twice. Since findById takes the first root that has
  // an id, the order of the calls to add is the precedence.
  const auto add = [&locations](std::string directory) {
    directory = withoutTrailingSlashes(std::move(directory));
    if (std::find(locations.directories.begin(), locations.directories.end(), directory) ==
        locations.directories.end()) {
      locations.directories.push_back(std::move(directory));
    }
  };
  if (!dataHome.empty()) {
    add(dataHome + "/applications");
  }
  for (const std::string& directory : dataDirectories) {
    add(withoutTrailingSlashes(directory) + "/applications");
  }
  if (!dataHome.empty()) {
    add(dataHome + "/flatpak/exports/share/applications");
  }
  add("/var/lib/flatpak/exports/share/applications");
  add("/var/lib/snapd/desktop/applications");

  // The first variable with a non-empty value decides, so LC_ALL overrides the other two.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (std::string value = environmentValue(variable); !value.empty()) {
      locations.messagesLocale = std::move(value);
      break;
    }
  }
  return locations;
}

DesktopEntries::DesktopEntries(DesktopEntryLocations locations)
    : m_localizedKeys(localizedNameKeys(locations.messagesLocale)) {
  for (std::string& root : locations.directories) {
    m_directories.emplace_back().root = std::move(root);
  }
}

// A root missing at the last read counts as changed once it exists. Otherwise each directory read
// is compared, because a new file alters only the time of the directory that holds it. Entries
// edited in place are left to parsed.
bool DesktopEntries::changed(const Directory& directory) const {
  if (!directory.read) {
    return true;
  }
  if (directory.readDirectories.empty()) {
    return modificationTime(directory.root).has_value();
  }
  return std::any_of(directory.readDirectories.begin(), directory.readDirectories.end(),
                     [](const auto& entry) {
                       const auto now = modificationTime(entry.first);
                       return !now || !sameTime(*now, entry.second);
                     });
}

void DesktopEntries::read(Directory& directory) {
  directory.read = true;
  directory.readDirectories.clear();
  directory.pathsById.clear();
  // Parsed entries below this root go too, so those of deleted files do not pile up. The slash
  // keeps the root /a/applications from matching /a/applications2.
  std::erase_if(m_files, [&directory](const auto& file) {
    return file.first.starts_with(directory.root + "/");
  });

  struct Pending {
    std::string path;
    std::string idPrefix;
    int depth = 0;
  };
  std::vector<Pending> pending{{directory.root, std::string(), 0}};
  while (!pending.empty()) {
    const Pending current = std::move(pending.back());
    pending.pop_back();
    // The time is taken before the listing: a change during the listing shows at the next
    // refresh.
    const auto modified = modificationTime(current.path);
    DIR* stream = modified ? ::opendir(current.path.c_str()) : nullptr;
    if (stream == nullptr) {
      continue;
    }
    directory.readDirectories.emplace_back(current.path, *modified);
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name.empty() || name.front() == '.') {
        continue;
      }
      std::string path = current.path + "/" + std::string(name);
      bool isDirectory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
        isDirectory = modificationTime(path).has_value();
      }
      if (isDirectory) {
        // Links to directories are followed, so this limit is also what ends a loop of them.
        if (current.depth < kMaxDepth) {
          pending.push_back(
              {std::move(path), current.idPrefix + std::string(name) + "-", current.depth + 1});
        }
        continue;
      }
      if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
        std::string id =
            current.idPrefix + std::string(name.substr(0, name.size() - kSuffix.size()));
        // The first file to give an id keeps it. A root's own files come before its
        // subdirectories, so tools-foo.desktop wins over tools/foo.desktop, both having the id
        // tools-foo.
        directory.pathsById.try_emplace(std::move(id), std::move(path));
      }
    }
    ::closedir(stream);
  }
}

void DesktopEntries::refresh() {
  for (Directory& directory : m_directories) {
    if (changed(directory)) {
      read(directory);
    }
  }
}

// The result points into m_files, so use it before the next refresh or call of this method, which
// may erase or overwrite it. Null means the file is gone or cannot be read.
const DesktopEntries::ParsedFile* DesktopEntries::parsed(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    m_files.erase(path);
    return nullptr;
  }
  // The inode tells apart a file that was replaced by another of the same time and size.
  if (const auto found = m_files.find(path);
      found != m_files.end() && sameTime(found->second.modified, status.st_mtim) &&
      found->second.size == status.st_size && found->second.inode == status.st_ino) {
    return &found->second;
  }
  std::string contents;
  // `status` is filled again from the file as read, so the identity stored below belongs to the
  // contents parsed and not to the earlier stat.
  if (!readRegularFile(AT_FDCWD, path.c_str(), contents, kMaxEntrySize, &status)) {
    m_files.erase(path);
    return nullptr;
  }
  const EntryValues values = parseEntry(contents, m_localizedKeys);
  ParsedFile& file = m_files[path];
  file = {status.st_mtim, status.st_size, status.st_ino, values.hidden, values.name};
  return &file;
}

std::optional<DesktopEntry> DesktopEntries::findById(std::string_view id) {
  const std::string key(id);
  for (const Directory& directory : m_directories) {
    const auto found = directory.pathsById.find(key);
    if (found == directory.pathsById.end()) {
      continue;
    }
    // The first directory that has the id decides, even when its entry hides the application.
    const ParsedFile* file = parsed(found->second);
    if (file == nullptr || file->hidden || !file->name) {
      return std::nullopt;
    }
    return DesktopEntry{key, *file->name};
  }
  return std::nullopt;
}

// Works for files that no refresh has listed, and for files outside all roots, whose id is then
// the bare file name.
std::optional<DesktopEntry> DesktopEntries::findByPath(std::string_view path) {
  if (!path.starts_with('/') || path.size() <= kSuffix.size() || !path.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string file(path);
  std::string id;
  for (const Directory& directory : m_directories) {
    // Builds the id as read does: below the root /usr/share/applications, tools/foo.desktop
    // becomes tools-foo.desktop and, without its suffix, tools-foo.
    if (path.starts_with(directory.root + "/")) {
      id = file.substr(directory.root.size() + 1);
      std::replace(id.begin(), id.end(), '/', '-');
      break;
    }
  }
  if (id.empty()) {
    id = file.substr(file.rfind('/') + 1);
  }
  // The path was checked to end in the suffix, which has no slash, so `id` is at least that long
  // and the size cannot wrap.
  id.resize(id.size() - kSuffix.size());
  const ParsedFile* parsedFile = parsed(file);
  if (parsedFile == nullptr || parsedFile->hidden || !parsedFile->name) {
    return std::nullopt;
  }
  return DesktopEntry{std::move(id), *parsedFile->name};
}

}  // namespace proctor
