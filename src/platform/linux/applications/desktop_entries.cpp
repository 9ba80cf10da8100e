/*
 * Looks up desktop entries on a detached worker thread while the caller waits for a bounded time.
 * find() turns a request into a key, queues it and waits; serve() takes the key, answer() chooses
 * where to look, and parsed() reads the file found or reuses its earlier parse. The result goes
 * into `answers`, where find() picks it up. Both sides hold the `Shared` state through a
 * shared_ptr and release its mutex around file-system calls, so a blocked call holds up neither
 * the caller nor destruction. refresh() advances the round, which decides which answers are
 * current and which cached data is dropped.
 */
#include "platform/linux/applications/desktop_entries.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/linux/applications/file_reading.h"

namespace proctor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSuffix = ".desktop";
// The file-system calls one lookup makes in one directory: an id with a dash or two takes a
// handful; an id of many dashes over as many nested directories is made to waste time.
constexpr std::size_t kMaxProbesPerDirectory = 64;
// The longest file name the file systems take.
constexpr std::size_t kMaxIdBytes = 255;
constexpr std::size_t kMaxPathBytes = 4096;

// The kinds of lookup, as the first byte of a lookup's key.
constexpr char kById = 'i';
// Kept apart from kById because the same id is searched in other directories here, so the two
// answers may differ.
constexpr char kBySandboxId = 's';
constexpr char kByPath = 'p';

// The '\r' lets files with CRLF line ends parse like any other.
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
  // A backslash at the very end, or before a character that is no known escape, is kept: `a\sb`
  // gives "a b", while `a\xb` stays as it is.
  std::string out;
  out.reserve(value.size());
  for (std::size_t index = 0; index < value.size(); ++index) {
    if (value[index] != '\\' || index + 1 == value.size()) {
      out.push_back(value[index]);
      continue;
    }
    // The two strings run in parallel: the character at a position in the first stands for the one
    // at the same position in the second.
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

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string cutAtCharacter(std::string text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  std::size_t end = limit;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the byte that starts
  // it. With a limit of 1024 and a three-byte character at 1022 to 1024, `end` goes from 1024 to
  // 1022 and the whole character is dropped.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
  return text;
}

struct EntryValues {
  std::optional<std::string> name;
  bool hidden = false;
};

// Name (for the locale whose keys, most specific first, are `localizedKeys`) and Hidden, from
// the [Desktop Entry] group.
EntryValues parseEntry(std::string_view contents, const std::vector<std::string>& localizedKeys) {
  EntryValues values;
  // The lower rank wins. For pt_BR, Name[pt_BR] has rank 0, Name[pt] 1 and plain Name 2; the
  // starting value 3 means that no name was taken yet.
  std::size_t bestRank = localizedKeys.size() + 1;
  bool inGroup = false;
  while (!contents.empty()) {
    const std::string_view line = trimmed(takeField(contents, '\n'));
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      if (inGroup) {
        // Later groups, such as those of actions, have Name keys of their own that must not
        // replace the application's.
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
      // Unescaping comes before cutting, so the limit counts the bytes of the final name and no
      // escape is cut in half.
      values.name = cutAtCharacter(unescaped(value), kMaxDesktopEntryNameBytes);
    }
  }
  return values;
}

// Builds the keys from the most specific to the least, as parseEntry() ranks them by position.
// "sr_RS.UTF-8@latin" gives Name[sr_RS@latin], Name[sr_RS], Name[sr@latin] and Name[sr].
std::vector<std::string> localizedNameKeys(std::string_view locale) {
  // lang_COUNTRY.ENCODING@MODIFIER; the encoding plays no part.
  std::string_view modifier;
  // The modifier is split off before the encoding because it comes after it; cutting at the dot
  // first would lose it.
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
  // No keys at all, which leaves plain Name, the untranslated one.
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

// Gives a directory one spelling, since directories are compared as strings and prefixes are
// formed as root + "/". The root directory itself stays "/".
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

bool sameTime(const timespec& left, const timespec& right) {
  return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

// What tells that a file is still the one that was read.
struct FileSignature {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  // The change time also tells an edit after which the modification time was set back.
  timespec changed{};

  static FileSignature of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
  }
  bool operator==(const FileSignature& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           sameTime(modified, other.modified) && sameTime(changed, other.changed);
  }
};

// A parse kept across rounds, reused as long as the signature matches the file's current status.
struct ParsedFile {
  FileSignature signature;
  EntryValues values;
  std::uint64_t usedInRound = 0;
};

// An empty `entry` can mean that nothing was found or that no worker has answered yet;
// `answeredInRound` tells the two apart. An answer from an earlier round stays here as the
// fallback for a lookup that runs out of time.
struct Answer {
  std::optional<DesktopEntry> entry;
  std::uint64_t askedInRound = 0;
  std::optional<std::uint64_t> answeredInRound;
};

// One worker thread, as the caller sees it.
struct Worker {
  // Set only while a lookup is being worked on, so an idle worker is not taken for a stuck one.
  // Like the other fields, it is read and written under Shared::mutex.
  std::optional<Clock::time_point> busySince;
  // The lookup the worker is busy with.
  std::string key;
  // The directory or file the worker is in, which is skipped once the worker is given up.
  std::string touching;
  bool givenUp = false;
  // Where the worker was when it was given up.
  std::string blockedPlace;
};

// Rejecting '/' and a leading '.' keeps an id such as "../x" inside the directory searched. A NUL
// would end the path early in the system call; the explicit length 2 is what makes it part of the
// search set.
bool validId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdBytes && id.front() != '.' &&
         id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

struct DesktopEntries::Shared {
  Shared(DesktopEntryLocations where, DesktopEntryPatience howLong)
      : locations(std::move(where)),
        localizedKeys(localizedNameKeys(locations.messagesLocale)),
        patience(howLong) {}

  // Must stay declared before `localizedKeys`, whose initializer reads it. These three members are
  // const, so workers read them without the mutex.
  const DesktopEntryLocations locations;
  const std::vector<std::string> localizedKeys;
  const DesktopEntryPatience patience;

  Mutex mutex;
  std::condition_variable_any changed;
  std::uint64_t round GUARDED_BY(mutex) = 0;
  // Summed over all find() calls of the round. Once it reaches the budget, further lookups return
  // at once with whatever earlier answer they have.
  Clock::duration waitedThisRound GUARDED_BY(mutex){};
  // Lookups asked for and not yet answered, by key; those in `queue` wait for a worker.
  std::unordered_set<std::string> pending GUARDED_BY(mutex);
  std::deque<std::string> queue GUARDED_BY(mutex);
  std::unordered_map<std::string, Answer> answers GUARDED_BY(mutex);
  std::unordered_map<std::string, ParsedFile> files GUARDED_BY(mutex);
  // Where a given-up worker is stuck.
  std::set<std::string> blocked GUARDED_BY(mutex);
  // The one worker that takes new lookups; null before the first lookup, and after a worker is
  // given up until another can be started.
  std::shared_ptr<Worker> active GUARDED_BY(mutex);
  std::size_t stuckWorkers GUARDED_BY(mutex) = 0;
  bool stopping GUARDED_BY(mutex) = false;

  static void serve(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Worker>& self);
  void ensureWorker(const std::shared_ptr<Shared>& self) REQUIRES(mutex);
  void giveUp(Worker& worker) REQUIRES(mutex);

  // Worker side: the file-system work of one lookup, taking `mutex` only between calls.
  std::optional<DesktopEntry> answer(std::string_view key, Worker& worker) EXCLUDES(mutex);
  std::optional<DesktopEntry> lookUpId(std::string_view id,
                                       const std::vector<std::string>& roots,
                                       Worker& worker) EXCLUDES(mutex);
  std::optional<DesktopEntry> lookUpPath(std::string_view path, Worker& worker) EXCLUDES(mutex);
  // Marks `place` as where the worker is; false when a stuck worker is there.
  bool enter(Worker& worker, const std::string& place) EXCLUDES(mutex);
  const EntryValues* parsed(const std::string& path, const struct stat& status, EntryValues& out)
      EXCLUDES(mutex);
};

namespace {

// The file of desktop-file id `id` in directory `directory`: `id`.desktop there, or for each
// dash of `id`, the rest of the id in the sub-directory named by what comes before the dash. A
// directory reached again (through a link) is not entered again.
std::optional<std::string> findIdFile(const std::string& directory,
                                      std::string_view id,
                                      std::set<std::pair<dev_t, ino_t>>& visited,
                                      std::size_t& probes,
                                      struct stat& status) {
  // The count runs on through the recursion, so it limits the whole search below one root and not
  // each nested directory.
  if (probes++ >= kMaxProbesPerDirectory) {
    return std::nullopt;
  }
  std::string file = directory + "/" + std::string(id) + std::string(kSuffix);
  // On success `status` describes the file returned, and the caller hands it to parsed() as it is.
  if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    return file;
  }
  // For "org-foo-bar" the files tried are, in order, org-foo-bar.desktop, org/foo-bar.desktop,
  // org/foo/bar.desktop and org-foo/bar.desktop, as far as the sub-directories exist.
  for (auto dash = id.find('-'); dash != std::string_view::npos; dash = id.find('-', dash + 1)) {
    const std::string_view prefix = id.substr(0, dash);
    // validId() saw only the start of the whole id. In "a-..-b" the rest after the first dash
    // begins with "..", which would climb out of the directory if it were taken as a
    // sub-directory. A dash at the end leaves no file name to look for.
    if (prefix.empty() || prefix.front() == '.' || dash + 1 == id.size()) {
      continue;
    }
    if (probes++ >= kMaxProbesPerDirectory) {
      return std::nullopt;
    }
    std::string sub = directory + "/" + std::string(prefix);
    struct stat subStatus {};
    if (::stat(sub.c_str(), &subStatus) != 0 || !S_ISDIR(subStatus.st_mode) ||
        !visited.emplace(subStatus.st_dev, subStatus.st_ino).second) {
      continue;
    }
    if (auto found = findIdFile(sub, id.substr(dash + 1), visited, probes, status)) {
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace

void DesktopEntries::Shared::serve(const std::shared_ptr<Shared>& shared,
                                   const std::shared_ptr<Worker>& self) {
  for (;;) {
    std::string key;
    {
      MutexLock lock(shared->mutex);
      // An idle worker sleeps here; a new lookup, giving up and destruction each notify `changed`.
      while (!shared->stopping && !self->givenUp && shared->queue.empty()) {
        shared->changed.wait(shared->mutex);
      }
      if (shared->stopping || self->givenUp) {
        return;
      }
      key = std::move(shared->queue.front());
      shared->queue.pop_front();
      self->key = key;
      self->busySince = Clock::now();
    }
    // Runs without the mutex because it may block for as long as the file system does.
    std::optional<DesktopEntry> entry = shared->answer(key, *self);
    MutexLock lock(shared->mutex);
    // The slot may be gone if refresh() dropped it meanwhile, in which case this makes a new one.
    // A late answer of a given-up worker is stored too, stamped with the round that is current
    // now.
    Answer& answer = shared->answers[key];
    answer.entry = std::move(entry);
    answer.answeredInRound = shared->round;
    self->busySince.reset();
    // giveUp() already took the key out of `pending`, and it may since have been queued again for
    // another worker, so it is left alone here. The place to unblock is `blockedPlace`, because
    // `touching` may have moved on to a later directory.
    if (self->givenUp) {
      --shared->stuckWorkers;
      shared->blocked.erase(self->blockedPlace);
    } else {
      shared->pending.erase(key);
    }
    self->touching.clear();
    shared->changed.notify_all();
    if (self->givenUp) {
      return;
    }
  }
}

void DesktopEntries::Shared::ensureWorker(const std::shared_ptr<Shared>& self) {
  // There is one active worker at most. As giving it up raises `stuckWorkers`, active and stuck
  // ones together never exceed `maxStuckWorkers`, if that is at least one.
  if (active || stuckWorkers >= patience.maxStuckWorkers) {
    return;
  }
  auto worker = std::make_shared<Worker>();
  try {
    // Detached, since joining a thread stuck in a system call would block the caller. The thread's
    // own copies of both pointers keep the state and the worker alive. It cannot take a lookup
    // before `active` is set, because the caller holds the mutex.
    std::thread(&Shared::serve, self, worker).detach();
    active = std::move(worker);
  } catch (const std::system_error&) {
    // No thread to be had: the lookups stay unanswered, and the next one tries again.
  }
}

// The thread cannot be interrupted; it is only disowned, and serve() undoes the count and the
// block when its call returns.
void DesktopEntries::Shared::giveUp(Worker& worker) {
  worker.givenUp = true;
  ++stuckWorkers;
  // Asked again, the lookup passes over the place the worker is stuck in.
  pending.erase(worker.key);
  if (!worker.touching.empty()) {
    worker.blockedPlace = worker.touching;
    blocked.insert(worker.touching);
  }
  // Last, as this drops the caller's hold on `worker`; the thread keeps its own.
  active.reset();
}

bool DesktopEntries::Shared::enter(Worker& worker, const std::string& place) {
  MutexLock lock(mutex);
  // A stuck directory also blocks what lies below it: "/a/b" blocks "/a/b/c" but not "/a/bc". A
  // stuck file does not block its directory. With equality tested first, the index is always
  // within `place`.
  const bool isBlocked = std::any_of(blocked.begin(), blocked.end(), [&place](const auto& stuck) {
    return place == stuck || (place.starts_with(stuck) && place[stuck.size()] == '/');
  });
  // Cleared when the place is skipped, so that giving up this worker does not block a place it
  // never entered.
  worker.touching = isBlocked ? std::string() : place;
  return !isBlocked;
}

const EntryValues* DesktopEntries::Shared::parsed(const std::string& path,
                                                  const struct stat& status,
                                                  EntryValues& out) {
  // Checked before the cache and the open, so an oversized file costs no more than its stat.
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxDesktopEntryFileBytes) {
    return nullptr;
  }
  {
    MutexLock lock(mutex);
    if (const auto found = files.find(path);
        found != files.end() && found->second.signature == FileSignature::of(status)) {
      found->second.usedInRound = round;
      // Copied out under the mutex, because refresh() may erase the cached element as soon as it
      // is released. The pointer returned is to the caller's `out`, never into `files`.
      out = found->second.values;
      return &out;
    }
  }
  std::string contents;
  struct stat read {};
  if (!readRegularFile(AT_FDCWD, path.c_str(), contents, kMaxDesktopEntryFileBytes, &read)) {
    return nullptr;
  }
  out = parseEntry(contents, localizedKeys);
  MutexLock lock(mutex);
  // The signature comes from the status the read gave back, not from the caller's earlier stat, as
  // the file may have been replaced between the two.
  files.insert_or_assign(path, ParsedFile{FileSignature::of(read), out, round});
  return &out;
}

std::optional<DesktopEntry> DesktopEntries::Shared::lookUpId(std::string_view id,
                                                             const std::vector<std::string>& roots,
                                                             Worker& worker) {
  if (!validId(id)) {
    return std::nullopt;
  }
  for (const std::string& root : roots) {
    // A blocked root is passed over and the search goes on, so until it answers an entry may come
    // from a directory of lower precedence.
    if (!enter(worker, root)) {
      continue;
    }
    struct stat rootStatus {};
    if (::stat(root.c_str(), &rootStatus) != 0 || !S_ISDIR(rootStatus.st_mode)) {
      continue;
    }
    // The root counts as visited from the start, so a link below it that leads back is not
    // followed.
    std::set<std::pair<dev_t, ino_t>> visited{{rootStatus.st_dev, rootStatus.st_ino}};
    std::size_t probes = 0;
    struct stat status {};
    const auto file = findIdFile(root, id, visited, probes, status);
    if (!file) {
      continue;
    }
    // The first directory that has the id decides, even when its entry hides the application.
    EntryValues values;
    const EntryValues* entry = parsed(*file, status, values);
    if (entry == nullptr || entry->hidden || !entry->name) {
      return std::nullopt;
    }
    // The id is returned as asked for: "a-b" stays "a-b" even when the file was a/b.desktop.
    return DesktopEntry{std::string(id), *entry->name};
  }
  return std::nullopt;
}

std::optional<DesktopEntry> DesktopEntries::Shared::lookUpPath(std::string_view path,
                                                               Worker& worker) {
  if (!path.starts_with('/') || path.size() <= kSuffix.size() || path.size() > kMaxPathBytes ||
      !path.ends_with(kSuffix) || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string file(path);
  // Enters the file alone and not its directory, so one blocking file does not shut out its
  // neighbours.
  if (!enter(worker, file)) {
    return std::nullopt;
  }
  std::string id;
  // Below an applications directory, sub-directories become part of the id: kde/foo.desktop gives
  // "kde-foo". Elsewhere the file name alone counts.
  for (const std::string& root : locations.directories) {
    if (path.starts_with(root + "/")) {
      id = file.substr(root.size() + 1);
      std::replace(id.begin(), id.end(), '/', '-');
      break;
    }
  }
  if (id.empty()) {
    id = file.substr(file.rfind('/') + 1);
  }
  // Cannot underflow: the path was checked to end in the suffix, which holds no slash, so the last
  // component ends in it too.
  id.resize(id.size() - kSuffix.size());
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  EntryValues values;
  const EntryValues* entry = parsed(file, status, values);
  if (entry == nullptr || entry->hidden || !entry->name) {
    return std::nullopt;
  }
  return DesktopEntry{std::move(id), *entry->name};
}

std::optional<DesktopEntry> DesktopEntries::Shared::answer(std::string_view key, Worker& worker) {
  // find() puts the kind first in each key, so a key is never empty.
  const std::string_view text = key.substr(1);
  switch (key.front()) {
    case kById:
      return lookUpId(text, locations.directories, worker);
    case kBySandboxId: {
      std::vector<std::string> roots = locations.sandboxExports;
      for (const std::string& directory : locations.directories) {
        // The export directories are normally in both lists; skipping those already present avoids
        // searching them twice.
        if (directory != locations.userDirectory &&
            std::find(roots.begin(), roots.end(), directory) == roots.end()) {
          roots.push_back(directory);
        }
      }
      return lookUpId(text, roots, worker);
    }
    default:
      return lookUpPath(text, worker);
  }
}

DesktopEntryLocations desktopEntryLocationsFromEnvironment() {
  // Relative paths are invalid in these variables and are ignored.
  std::string dataHome = environmentValue("XDG_DATA_HOME");
  if (!dataHome.starts_with('/')) {
    const std::string home = environmentValue("HOME");
    dataHome = home.starts_with('/') ? home + "/.local/share" : std::string();
  }
  dataHome = withoutTrailingSlashes(std::move(dataHome));
  std::vector<std::string> dataDirectories;
  const std::string dataDirsText = environmentValue("XDG_DATA_DIRS");
  std::string_view dataDirs = dataDirsText;
  while (!dataDirs.empty()) {
    if (const std::string_view directory = takeField(dataDirs, ':'); directory.starts_with('/')) {
      dataDirectories.emplace_back(directory);
    }
  }
  // The defaults also apply when the variable is set but holds no absolute path.
  if (dataDirectories.empty()) {
    dataDirectories = {"/usr/local/share", "/usr/share"};
  }

  DesktopEntryLocations locations;
  const auto add = [](std::vector<std::string>& list, std::string directory) {
    directory = withoutTrailingSlashes(std::move(directory));
    // The first mention keeps its place, so a directory repeated later does not change the
    // precedence.
    if (std::find(list.begin(), list.end(), directory) == list.end()) {
      list.push_back(std::move(directory));
    }
  };
  if (!dataHome.empty()) {
    // Must be spelled exactly as in `directories`, since answer() leaves it out by comparing
    // strings.
    locations.userDirectory = dataHome + "/applications";
    add(locations.directories, locations.userDirectory);
  }
  for (const std::string& directory : dataDirectories) {
    add(locations.directories, withoutTrailingSlashes(directory) + "/applications");
  }
  // The system installation's exports before the user's, which the user can write.
  add(locations.sandboxExports, "/var/lib/flatpak/exports/share/applications");
  if (!dataHome.empty()) {
    add(locations.sandboxExports, dataHome + "/flatpak/exports/share/applications");
    add(locations.directories, dataHome + "/flatpak/exports/share/applications");
  }
  add(locations.sandboxExports, "/var/lib/snapd/desktop/applications");
  add(locations.directories, "/var/lib/flatpak/exports/share/applications");
  add(locations.directories, "/var/lib/snapd/desktop/applications");

  // The first variable that is not empty decides, even if it says "C".
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (std::string value = environmentValue(variable); !value.empty()) {
      locations.messagesLocale = std::move(value);
      break;
    }
  }
  return locations;
}

DesktopEntries::DesktopEntries(DesktopEntryLocations locations, DesktopEntryPatience patience)
    : m_shared(std::make_shared<Shared>(std::move(locations), patience)) {}

DesktopEntries::~DesktopEntries() {
  // Workers end once idle; a stuck one ends when its call returns, holding the shared state.
  MutexLock lock(m_shared->mutex);
  // Nothing is waited for here. The lock is released before `m_shared` is destroyed, so the mutex
  // outlives it.
  m_shared->stopping = true;
  m_shared->changed.notify_all();
}

void DesktopEntries::refresh() {
  Shared& shared = *m_shared;
  MutexLock lock(shared.mutex);
  // Only what the round now ending asked for is kept.
  const std::uint64_t ending = shared.round++;
  shared.waitedThisRound = {};
  std::erase_if(shared.answers,
                [ending](const auto& answer) { return answer.second.askedInRound < ending; });
  std::erase_if(shared.files,
                [ending](const auto& file) { return file.second.usedInRound < ending; });
}

std::optional<DesktopEntry> DesktopEntries::findById(std::string_view id) {
  return find(kById, id);
}

std::optional<DesktopEntry> DesktopEntries::findSandboxEntry(std::string_view id) {
  return find(kBySandboxId, id);
}

std::optional<DesktopEntry> DesktopEntries::findByPath(std::string_view path) {
  return find(kByPath, path);
}

std::optional<DesktopEntry> DesktopEntries::find(char kind, std::string_view text) {
  Shared& shared = *m_shared;
  std::string key(1, kind);
  key.append(text);
  MutexLock lock(shared.mutex);
  // The reference holds while the mutex is released during the wait: inserting into an
  // unordered_map may rehash it but does not move its elements.
  Answer& answer = shared.answers[key];
  answer.askedInRound = shared.round;
  // A repeated lookup in the same round costs no waiting, also when the answer was that there is
  // no entry.
  if (answer.answeredInRound == shared.round) {
    return answer.entry;
  }
  const auto budget = std::chrono::duration_cast<Clock::duration>(shared.patience.perRefresh);
  // `answer` stays valid: only refresh(), on this thread, erases answers.
  while (answer.answeredInRound != shared.round && shared.waitedThisRound < budget) {
    // `pending` keeps a key from being queued twice, even by a later round. After giveUp() removes
    // it, the next pass of the loop queues it again for a fresh worker.
    if (shared.pending.insert(key).second) {
      shared.queue.push_back(key);
      shared.ensureWorker(m_shared);
      shared.changed.notify_all();
    }
    const Clock::time_point now = Clock::now();
    // A worker that takes up the lookup after this moment is seen at the next wake-up at latest.
    Clock::time_point wakeAt =
        std::min(now + (budget - shared.waitedThisRound), now + shared.patience.stuckAfter);
    if (shared.active && shared.active->busySince) {
      const Clock::time_point stuckAt = *shared.active->busySince + shared.patience.stuckAfter;
      // The worker may be busy with an earlier lookup than this one; it is given up all the same,
      // as it holds up the queue.
      if (now >= stuckAt) {
        shared.giveUp(*shared.active);
        shared.ensureWorker(m_shared);
        shared.changed.notify_all();
        continue;
      }
      wakeAt = std::min(wakeAt, stuckAt);
    } else if (!shared.active) {
      // Every worker is stuck: wait for one to come back.
      shared.ensureWorker(m_shared);
    }
    shared.changed.wait_until(shared.mutex, wakeAt);
    // Counts the time really spent, since a notification can end the wait early.
    shared.waitedThisRound += Clock::now() - now;
  }
  // When time ran out this is the earlier round's answer, or nothing. The lookup stays pending, so
  // its result can still arrive for a later call.
  return answer.entry;
}

}  // namespace proctor
