// What the maker and the command-line tool need of the operating system
// beyond the applier's table (platform.h): files and folders named by UTF-8
// paths, the program's arguments and console, a lock on a folder, and the
// table the commands run the applier on.
//
// tool_os_posix.cpp and tool_os_win32.cpp implement it; maker/ and cli/
// reach the system through here (and the applier's table) only. On Windows
// every name goes to the wide calls, so every name the file system holds is
// seen, and a path of MAX_PATH characters or more is handed over in its
// "\\?\" form; paths may be given as "C:\...", relative, or "\\?\...".
//
// Reasons (*why) are the system's own text for the failure ("No such file
// or directory", "Access is denied."), without a path.
#ifndef SELFPATCH_PLATFORM_TOOL_OS_H
#define SELFPATCH_PLATFORM_TOOL_OS_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tool_os {

// --- Paths ---------------------------------------------------------------------

// The separator the system spells paths with ('/', or '\' on Windows).
extern const char kSeparator;

// Whether a path reaches every name a folder lists. Not on Windows, which
// takes a name such as AUX or aux.txt for a device and drops the dots and
// spaces a name ends with: such a file is reached by no path of the usual
// forms.
extern const bool kPathsReachEveryName;

// rel ('/' between its parts) below folder, spelled with kSeparator.
std::string Join(const std::string& folder, const std::string& rel);

// The absolute form of path with links (and on Windows the short forms and
// the case the file system stores) resolved; a path that does not exist yet
// gets its folder resolved and its last part kept. "" when the folder does
// not exist either.
std::string AbsolutePath(const std::string& path);

// True when inner lies inside outer (both from AbsolutePath), or is outer
// itself when or_same is set. Windows compares without regard to case.
bool Inside(const std::string& inner, const std::string& outer, bool or_same);

// --- Facts about a name ------------------------------------------------------

enum class Kind { kMissing, kFile, kFolder, kLink, kOther };

struct Facts {
  Kind kind = Kind::kMissing;
  uint64_t size = 0;
  // The last modification, in nanoseconds since 1970 (Windows keeps it to
  // 100 ns).
  int64_t mtime_ns = 0;
  // Which file it is: the device and inode, or the volume serial number and
  // the file index.
  uint64_t volume = 0;
  uint64_t index = 0;
};

// What stands at path: a link itself (not followed), or with follow what it
// leads to (the Windows reparse points count as links). A missing name is
// kind kMissing and true; false with *why when the system cannot tell.
bool GetFacts(const std::string& path, bool follow, Facts* out,
              std::string* why);

inline bool SameFile(const Facts& a, const Facts& b) {
  return a.kind != Kind::kMissing && b.kind != Kind::kMissing &&
         a.volume == b.volume && a.index == b.index;
}

// The system's reason for a name that does not exist.
extern const char* const kMissingReason;

// The local time of t (seconds since 1970) by the time zone's rules for that
// date, as localtime_r gives it; false when the system cannot tell.
bool LocalTime(int64_t t, struct tm* out);

// The names in a folder, without "." and "..", in the order the system
// gives them; false with *why when it cannot be read.
bool ListFolder(const std::string& path, std::vector<std::string>* names,
                std::string* why);

// --- Whole files -----------------------------------------------------------------

// The piece a whole-file read takes at a time: the file and one byte more
// (so that growth shows at once), at most 1 MiB. A tree of small files then
// costs no fresh megabyte per file.
inline size_t ReadPieceBytes(uint64_t size) {
  return size < 4096 ? 4096 : size < (1u << 20) ? (size_t)size + 1 : (size_t)1 << 20;
}

enum class ReadResult {
  kOk,
  kCannotOpen,  // *why says why
  kCannotRead,  // *why says why
  kTooBig,      // 2 GiB or more
  kChangedBefore,  // not the regular file *expect describes when opened
  kChangedDuring,  // its size or modification time changed while read
};

// The file at path (never through a link when expect is given), handed to
// sink in pieces of at most 1 MiB as it is read; `opened` (may be empty)
// first learns its size. With expect, the file must be a regular file of
// that size and modification time when it is opened and still be after the
// read; a change shows as kChangedDuring after the sink saw the pieces.
ReadResult ReadFilePieces(
    const std::string& path, const Facts* expect,
    const std::function<void(const uint8_t*, size_t)>& sink,
    const std::function<void(uint64_t size)>& opened, std::string* why);

// The whole file, read as ReadFilePieces reads it.
inline ReadResult ReadWholeFile(const std::string& path, const Facts* expect,
                                std::vector<uint8_t>* data, std::string* why) {
  data->clear();
  return ReadFilePieces(
      path, expect,
      [&](const uint8_t* p, size_t n) { data->insert(data->end(), p, p + n); },
      // Room for the whole file at once: growing by doubling would hold up
      // to three times a large file for a moment.
      [&](uint64_t size) {
        if (size <= 0x7FFFFFFFu) data->reserve((size_t)size);
      },
      why);
}

// A file written beside its final name and put in place whole: Open makes
// "<path>.tmp<process id>", Commit closes it and moves it over path (an
// existing file there is replaced), Discard (or the destructor) removes it.
// Nothing but the finished file ever stands at path.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Open(const std::string& path, std::string* why);
  // At the end of what is written so far.
  bool Write(const void* data, size_t n, std::string* why);
  // In place, within what is written so far (a header whose fields are
  // known only at the end), and read back.
  bool WriteAt(uint64_t at, const void* data, size_t n, std::string* why);
  bool ReadAt(uint64_t at, void* data, size_t n, std::string* why);
  uint64_t size() const { return size_; }
  // runnable: the file gets the execute bits the umask allows (POSIX; a
  // Windows program runs by its name).
  bool Commit(bool runnable, std::string* why);
  void Discard();
  const std::string& temp_path() const { return temp_; }

 private:
  std::string path_, temp_;
  void* handle_ = nullptr;
  uint64_t size_ = 0;
  bool at_end_ = true;  // the file position is at size_
};

// --- The program ---------------------------------------------------------------

// The arguments as UTF-8, the program's name first (Windows reads its wide
// command line; POSIX systems hand argv on).
std::vector<std::string> Arguments(int argc, char** argv);

// The running program's own file; "" when the system does not say.
std::string ProgramPath();

// Sets the standard streams up for UTF-8 text and puts the console back as
// it was at the end. On Windows a console shows the UTF-8 as its
// characters, and a redirected stream gets the UTF-8 bytes, LF line ends
// as on Linux; on POSIX systems nothing changes.
class ConsoleSession {
 public:
  ConsoleSession();
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;
};

// True when f is a terminal (a console), not a file, pipe or device.
bool IsTerminal(FILE* f);

// True when the user's language is Chinese by the system's settings rather
// than the locale variables (Windows' display language; POSIX systems have
// none beyond the variables).
bool SystemLanguageIsChinese();

// --- Applying ---------------------------------------------------------------------

// The table the commands run the applier on. POSIX: the native table
// without its restart services (Linux keeps no schedule of moves for the
// next start). Windows: the applier's own Win32 table with its restart
// services and the real registry, holding Ctrl-C off between the two moves
// of one file, recording the last failed file operation for CauseLine.
const Platform* ToolTable();

// A path argument (UTF-8) as the core names it: code page 950, or on
// Windows the short (8.3) form of a path that has none. The length, or -1
// when it does not fit or cannot be named so.
int32_t CorePathFromArgument(const char* arg, char* out, int32_t cap);

// A core path as this system's tools show one (UTF-8): on POSIX with '/'
// between its parts, on Windows as it is.
std::string ShownPath(const char* core);

// The operating system's cause of the last failed file operation of the
// table since ForgetFailure, as one line without the program name ("cause:
// move 'a' to 'b': Permission denied"), or "" when none was recorded.
std::string CauseLine();
void ForgetFailure();

// An exclusive hold on a folder for the length of an apply run, respected
// by another run and by `clean --remove`. Take is false when another holds
// it (*busy) or the folder cannot be opened (the run itself then reports
// that).
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { Release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Take(const std::string& folder, bool* busy);
  void Release();

 private:
  intptr_t handle_ = -1;
};

// --- The disk as `check` judges it ------------------------------------------------
// (cli/overlay_platform.h). A key names one place on the disk whatever path
// spelled it: absolute, '/' between its parts and "/" the top of all of
// them (a Windows key begins "/C:/", or "/UNC/" for a share), "." and ".."
// worked out, the folders' links followed but not the last part's. Windows
// keys are in upper case, as its names compare.

// The key of a core path (code page 950); "" when it cannot be named.
std::string DiskKey(const char* core);

// The key of a name in the folder keyed folder_key, as DiskNames gives it.
std::string DiskChild(const std::string& folder_key, const std::string& name);

// What stands at a key, as the file system's own calls will find it: the
// name itself as lstat sees it (a link that leads nowhere is a name, and
// takes its place), what it leads to as stat sees it.
struct DiskEntry {
  bool exists = false;   // the name is there, whatever it is
  bool reaches = false;  // it leads to a file or a folder
  bool folder = false;   // what it leads to is a folder
  bool regular = false;  // what it leads to is a regular file
  bool read_only = false;  // what it leads to: the owner may not write to it
  bool name_folder = false;  // the name itself is a folder, not a link to one
  // The name is a link (a symbolic link; on Windows a junction or another
  // reparse point that stands for a name), whatever it leads to.
  bool link = false;
  bool name_read_only = false;  // the name itself is a read-only file
  // The name, and what it leads to, belong to this process's user (root
  // owns every name, as the system lets it).
  bool mine = true;
  bool leads_mine = true;
  // What it leads to is a folder with the sticky bit: only the owner of a
  // name in it, the folder's owner or root may move or delete the name.
  bool sticky = false;
  uint64_t links = 1;   // the names of the file
  uint64_t bytes = 0;   // what the file takes on the disk
  uint64_t volume = 0;  // the file system it lies on
};
DiskEntry DiskLook(const std::string& key);

// The immutable and append-only flags of the file or folder at key, its
// last link followed with follow: an immutable one takes no change at all,
// an append-only one is neither moved nor deleted, nor opened but to add to
// it, and an append-only folder gives up none of its names. Systems without
// such flags have none set. *known is false, with *why, where the system
// does not tell.
enum : uint32_t { kDiskImmutable = 1, kDiskAppendOnly = 2 };
uint32_t DiskFlags(const std::string& key, bool follow, bool* known,
                   std::string* why);

// Whether this process may make, remove or move names in the folder (for
// its effective user; a read-only file system takes nothing).
bool DiskMayWriteIn(const std::string& key);
// Whether this process may open the file for reading and writing, and may
// change its attributes.
bool DiskMayUpdate(const std::string& key);
bool DiskMayChangeAttributes(const std::string& key);

// Whether another program holds the file or folder at key (its last link
// not followed) open in a way that keeps it from being moved, renamed or
// deleted: on Windows a handle that does not share deletion (a program's
// own files, the current folder of a process). Linux has no such hold.
// *known is false, with *why, where the system does not tell.
bool DiskHeldOpen(const std::string& key, bool* known, std::string* why);

// The room left on the file system holding key (a folder) for this process:
// free bytes (for root the blocks reserved for it count), the size of its
// allocation blocks, free names (inodes; unlimited where it has no such
// count) and whether a new folder takes a block. False when the system
// does not say.
struct DiskRoom {
  uint64_t free = UINT64_MAX;
  uint64_t block = 1;
  uint64_t free_names = UINT64_MAX;
  bool folder_takes_block = false;
};
bool DiskRoomOf(const std::string& key, DiskRoom* out);

// An unnamed file on the file system of the folder keyed key, whose bytes
// go with it when it is closed: the room it takes is room on that file
// system and nowhere else, and no name of it is ever seen. -1 where the
// system makes none there; the caller then keeps its bytes elsewhere.
intptr_t DiskScratchOpen(const std::string& key);
bool DiskScratchWrite(intptr_t f, uint64_t pos, const void* data, size_t n);
bool DiskScratchRead(intptr_t f, uint64_t pos, void* data, size_t n,
                     size_t* got);
void DiskScratchClose(intptr_t f);

// The names in the folder (as DiskChild takes them); false when it cannot
// be read.
bool DiskNames(const std::string& key, std::vector<std::string>* names);

// --- What interrupted runs leave (clean) -----------------------------------------

// Files and bytes below folder, links not followed.
struct TreeUsage {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
TreeUsage UsageOf(const std::string& folder);

// Removes folder and everything in it (links themselves, never what they
// lead to), going on past a part that cannot be removed; failed is called
// with each such path and the reason.
void RemoveTree(
    const std::string& folder,
    const std::function<void(const std::string&, const std::string&)>& failed);

// Every path that moves scheduled for the next start of Windows take files
// from or put them to, as AbsolutePath spells them: the system's
// PendingFileRenameOperations and the section "rename" of WININIT.INI. On
// Linux those of the Wine prefix ($WINEPREFIX, or ~/.wine), with its drive
// letters mapped to Linux folders.
std::vector<std::string> ScheduledMovePaths();

}  // namespace tool_os

#endif
