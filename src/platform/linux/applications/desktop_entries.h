// The user-visible names of applications from their desktop entries, looked up by desktop-file
// id in the XDG applications directories.
//
// Every file these lookups touch may be the candidate's: a link to a device, a FIFO, a huge file,
// a file on a FUSE mount that never answers, a directory linked into itself. So an entry is looked
// up by its id, never by listing a directory; a file is opened only when it is a regular file of
// at most 64 KiB; a name keeps at most 1 KiB; and the file-system work runs on a worker thread
// that the caller waits on for a bounded time. A lookup that blocks costs its own answer: the
// worker is given up, the directory or file it was stuck in is skipped until it answers, and a
// fresh worker serves the other lookups.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proctor {

struct DesktopEntryLocations {
  // The applications directories, in order of precedence.
  std::vector<std::string> directories;
  // The locale of messages, as in LANG ("pt_BR.UTF-8"); empty for none.
  std::string messagesLocale;
  // The directories where the sandbox managers export the entries of the applications they
  // installed, in order of precedence: a sandbox's application is named from these first.
  std::vector<std::string> sandboxExports;
  // The one of `directories` the user writes ($XDG_DATA_HOME/applications), empty for none. Its
  // entries never name a sandbox's application.
  std::string userDirectory;
};

// From XDG_DATA_HOME, XDG_DATA_DIRS (with the XDG Base Directory defaults), the Flatpak export
// directories and the Snap desktop directory; the locale from LC_ALL, LC_MESSAGES or LANG.
DesktopEntryLocations desktopEntryLocationsFromEnvironment();

struct DesktopEntry {
  // The desktop-file id, without ".desktop".
  std::string id;
  // The entry's Name for the messages locale, at most kMaxDesktopEntryNameBytes.
  std::string name;
};

// A longer name is cut at the last whole UTF-8 character within this many bytes.
inline constexpr std::size_t kMaxDesktopEntryNameBytes = 1024;
// A larger file is no desktop entry and is not read.
inline constexpr std::size_t kMaxDesktopEntryFileBytes = std::size_t{64} * 1024;

struct DesktopEntryPatience {
  // A worker busy with one lookup for longer is taken to be stuck.
  std::chrono::milliseconds stuckAfter{1000};
  // The longest the lookups of one refresh wait for the worker, all together.
  std::chrono::milliseconds perRefresh{2000};
  // Workers given up as stuck at the same time; once there are this many, lookups wait for one
  // of them to come back.
  std::size_t maxStuckWorkers = 4;
};

// One thread at a time calls it; its worker threads are its own.
class DesktopEntries {
 public:
  explicit DesktopEntries(DesktopEntryLocations locations, DesktopEntryPatience patience = {});
  ~DesktopEntries();
  DesktopEntries(const DesktopEntries&) = delete;
  DesktopEntries& operator=(const DesktopEntries&) = delete;

  // Starts a new round of lookups: each is answered afresh from the files, and what no lookup of
  // the previous round asked for is forgotten.
  void refresh();
  // The entry of this desktop-file id (without ".desktop"), from the first directory that has
  // it; nothing when none has it, or when that entry is hidden or has no name. The id "a-b" is
  // the file a-b.desktop or a/b.desktop of a directory.
  std::optional<DesktopEntry> findById(std::string_view id);
  // The same for the application id of a sandbox (Flatpak, Snap): from the sandbox exports
  // first, then the directories other than the user's.
  std::optional<DesktopEntry> findSandboxEntry(std::string_view id);
  // The entry in the file at this absolute path. Its id comes from its place in an
  // applications directory, else from its file name.
  std::optional<DesktopEntry> findByPath(std::string_view path);

 private:
  struct Shared;

  // The answer of this round's lookup, or, when the worker did not give it in time, the answer
  // the same lookup got in an earlier round, if any.
  std::optional<DesktopEntry> find(char kind, std::string_view text);

  std::shared_ptr<Shared> m_shared;
};

}  // namespace proctor
