// The tools' system seam on Linux (tool_os.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <iconv.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <sstream>

#include "platform/posix_hooks.h"
#include "platform/tool_os.h"

namespace tool_os {

namespace {

// The text strerror gives for an error number; every *why in this file is set this way.
std::string Reason(int e) { return strerror(e); }

void FromStat(const struct stat& st, Facts* f) {
  f->kind = S_ISREG(st.st_mode)   ? Kind::kFile
            : S_ISDIR(st.st_mode) ? Kind::kFolder
            : S_ISLNK(st.st_mode) ? Kind::kLink
                                  : Kind::kOther;
  f->size = (uint64_t)st.st_size;
  // Seconds and nanoseconds become one count. Example: 3 s and 500 ns give 3000000500.
  f->mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
  f->volume = (uint64_t)st.st_dev;
  f->index = (uint64_t)st.st_ino;
}

// Returns "" when realpath fails, for example for a name that does not exist. Callers take "" to
// mean no answer.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return "";
  return buf;
}

// Names the type lstat reported, for the hints CauseLine adds. Any type not listed counts as a
// device.
const char* KindName(const struct stat& st) {
  return S_ISDIR(st.st_mode)    ? "a folder"
         : S_ISREG(st.st_mode)  ? "a file"
         : S_ISFIFO(st.st_mode) ? "a FIFO"
         : S_ISSOCK(st.st_mode) ? "a socket"
         : S_ISLNK(st.st_mode)  ? "a symbolic link"
                                : "a device";
}

std::string Quoted(const char* path) { return std::string("'") + path + "'"; }

// The first component of path that exists and is no folder.
std::string NotAFolder(const char* path) {
  std::string p = path;
  // The search starts at index 1 so a leading '/' gives no empty prefix. Each prefix ends just
  // before a '/', so the last component is never looked at. Example: "/a/b/c" checks "/a", then
  // "/a/b".
  for (size_t i = p.find('/', 1); i != std::string::npos;
       i = p.find('/', i + 1)) {
    struct stat st;
    std::string prefix = p.substr(0, i);
    if (lstat(prefix.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return " (" + Quoted(prefix.c_str()) + " is " + KindName(st) +
             " where a folder is needed)";
  }
  return "";
}

// --- Moves scheduled under Wine ------------------------------------------

std::string WinePrefix() {
  // An empty WINEPREFIX counts as unset.
  const char* p = getenv("WINEPREFIX");
  if (p && *p) return p;
  const char* home = getenv("HOME");
  // With no HOME set, this becomes "/.wine".
  return std::string(home && *home ? home : "") + "/.wine";
}

// A Windows path as the Wine prefix maps it to Linux, "" when its drive
// has no mapping. "\??\" and "\\?\" prefixes are dropped.
std::string WineToLinux(const std::string& prefix, std::string win) {
  // Both prefixes are four characters long, so one substr drops either of them.
  if (win.compare(0, 4, "\\??\\") == 0 || win.compare(0, 4, "\\\\?\\") == 0)
    win = win.substr(4);
  // Only paths with a drive letter are mapped. A UNC path or a relative path gives "".
  if (win.size() < 2 || win[1] != ':') return "";
  // The letter is lowered so that it matches the "<prefix>/dosdevices/c:" name built below.
  // RealPath then follows that name to a Linux folder.
  char drive = (char)tolower((unsigned char)win[0]);
  std::string root = RealPath(prefix + "/dosdevices/" + drive + ":");
  if (root.empty()) return "";
  std::string rest = win.substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  // Without this, a drive mapped to "/" would give "//..." once the rest, which starts with a
  // separator, is appended.
  if (root == "/") root.clear();
  // The file itself may be gone; its folder names the place.
  std::string path = root + rest;
  size_t slash = path.rfind('/');
  // There is no folder to resolve when the path has no slash or lies directly under the root.
  if (slash == std::string::npos || slash == 0) return path;
  std::string folder = RealPath(path.substr(0, slash));
  // When the folder cannot be resolved either, the path is kept as it was built.
  return folder.empty() ? path : folder + path.substr(slash);
}

std::string Utf16ToUtf8(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  if (cd == (iconv_t)-1) return "";
  // Twice the input is always enough room: a 2-byte UTF-16 unit becomes at most 3 UTF-8 bytes, and
  // a 4-byte surrogate pair becomes 4.
  std::string in = bytes, out(bytes.size() * 2 + 4, '\0');
  char* src = &in[0];
  char* dst = &out[0];
  size_t left = in.size(), room = out.size();
  // Whatever iconv converted before it stopped is what the resize below keeps.
  iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  // room is the unwritten space left in out, so out shrinks to exactly the converted bytes.
  out.resize(out.size() - room);
  return out;
}

// Every path named by PendingFileRenameOperations in the prefix's
// system.reg: a REG_MULTI_SZ written as hex(7) bytes over continued lines.
std::vector<std::string> PendingRenames(const std::string& prefix) {
  std::vector<std::string> paths;
  std::ifstream f(prefix + "/system.reg");
  std::string line;
  const std::string key = "\"PendingFileRenameOperations\"=hex(7):";
  while (std::getline(f, line)) {
    // Every line that starts with this quoted value name adds its paths, not just the first such
    // line.
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string hex = line.substr(key.size());
    // A trailing backslash means the hex list goes on to the next line. The backslash is dropped
    // and that line is appended; its leading blanks are trimmed item by item below.
    while (!hex.empty() && hex.back() == '\\' && std::getline(f, line))
      hex = hex.substr(0, hex.size() - 1) + line;
    std::string bytes;
    std::stringstream ss(hex);
    std::string item;
    while (std::getline(ss, item, ',')) {
      item.erase(0, item.find_first_not_of(" \t"));
      // Each comma-separated item is one byte in hex, for example "43" gives 0x43. Items that are
      // empty after trimming are skipped.
      if (!item.empty()) bytes.push_back((char)strtol(item.c_str(), 0, 16));
    }
    std::string text = Utf16ToUtf8(bytes);
    std::string cur;
    // NUL characters separate the strings, and empty strings, such as the final double NUL, are
    // skipped. Text after the last NUL is not kept.
    for (char c : text) {
      if (c == 0) {
        if (!cur.empty()) paths.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
  }
  return paths;
}

// Both sides of every line of the section "rename" of WININIT.INI.
std::vector<std::string> WininitRenames(const std::string& prefix) {
  std::vector<std::string> paths;
  std::string dir = prefix + "/drive_c/windows";
  DIR* d = opendir(dir.c_str());
  if (!d) return paths;
  std::string name;
  // The name is compared without regard to case. If several names match, the last one readdir
  // lists wins.
  while (struct dirent* e = readdir(d))
    if (!strcasecmp(e->d_name, "wininit.ini")) name = dir + "/" + e->d_name;
  closedir(d);
  std::ifstream f(name);
  std::string line;
  bool in_rename = false;
  // When no wininit.ini was found, name stays empty and no line is read.
  while (!name.empty() && std::getline(f, line)) {
    // Drops the '\r' of a CRLF line end, so that the header comparison and the value are not
    // affected by it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Every section header switches reading on or off. Only a header that is exactly "[rename]",
      // ignoring case but with no blanks, turns it on.
      in_rename = !strcasecmp(line.c_str(), "[rename]");
      continue;
    }
    size_t eq = line.find('=');
    if (!in_rename || eq == std::string::npos) continue;
    // The key is everything left of the first '=' and the value everything after it, with no
    // trimming. A "NUL" destination passes through here, and WineToLinux later turns it into "".
    paths.push_back(line.substr(0, eq));
    paths.push_back(line.substr(eq + 1));
  }
  return paths;
}

// This is file-level state because nftw's callback receives no context, so only one UsageOf can
// run at a time.
TreeUsage g_usage;

// Only regular files (FTW_F) are counted, by st_size rather than blocks. Folders, and links under
// FTW_PHYS, add nothing.
int Count(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F) {
    g_usage.files++;
    g_usage.bytes += (uint64_t)st->st_size;
  }
  return 0;
}

// RemoveTree sets this only for the length of its own walk, for the same reason as g_usage.
const std::function<void(const std::string&, const std::string&)>* g_failed;

int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  // Under FTW_DEPTH a folder arrives as FTW_DP after its contents, so rmdir finds it already
  // emptied. Every other entry, links included, is unlinked.
  int r = type == FTW_DP ? rmdir(path) : unlink(path);
  if (r != 0) (*g_failed)(path, strerror(errno));
  // Returning 0 keeps the walk going after a failure, so the rest of the tree is still tried.
  return 0;
}

}  // namespace

const char kSeparator = '/';
const bool kPathsReachEveryName = true;
const char* const kMissingReason = "No such file or directory";

std::string Join(const std::string& folder, const std::string& rel) {
  // An empty rel names the folder itself, with no trailing '/'.
  if (rel.empty()) return folder;
  return folder + "/" + rel;
}

// Example: for "out/new.bin" that does not exist yet, "out" resolves to, say, "/home/u/out" and
// the result is "/home/u/out/new.bin".
std::string AbsolutePath(const std::string& p) {
  std::string r = RealPath(p);
  if (!r.empty()) return r;
  std::string dir = ".", base = p;
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) {
    // For "/x" the folder is "/", not an empty string.
    dir = slash == 0 ? "/" : p.substr(0, slash);
    base = p.substr(slash + 1);
  }
  r = RealPath(dir);
  if (r.empty()) return "";
  // Avoids "//x" for a name directly under the root.
  return r == "/" ? "/" + base : r + "/" + base;
}

bool Inside(const std::string& inner, const std::string& outer, bool or_same) {
  if (outer.empty()) return false;
  if (inner == outer) return or_same;
  std::string o = outer == "/" ? "" : outer;
  // The character after the prefix must be '/'. Example: outer "/a" contains "/a/b" but not "/ab".
  // With the root as outer, o is "" and every "/x" counts as inside.
  return inner.size() > o.size() && inner.compare(0, o.size(), o) == 0 &&
         inner[o.size()] == '/';
}

bool GetFacts(const std::string& path, bool follow, Facts* out,
              std::string* why) {
  struct stat st;
  *out = Facts();
  // follow chooses stat, which goes through links, or lstat, which looks at the link itself.
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0) {
    FromStat(st, out);
    return true;
  }
  // Only ENOENT counts as missing: true with the default Facts, whose kind is kMissing. ENOTDIR
  // and others are failures.
  if (errno == ENOENT) return true;
  *why = Reason(errno);
  return false;
}

bool LocalTime(int64_t t, struct tm* out) {
  time_t v = (time_t)t;
  return localtime_r(&v, out) != nullptr;
}

bool ListFolder(const std::string& path, std::vector<std::string>* names,
                std::string* why) {
  names->clear();
  DIR* d = opendir(path.c_str());
  if (!d) {
    *why = Reason(errno);
    return false;
  }
  // readdir returns null both at the end and on an error, and only errno tells the two apart.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    names->push_back(e->d_name);
  }
  // errno is saved before closedir can change it.
  int e = errno;
  closedir(d);
  if (e != 0) {
    *why = Reason(e);
    return false;
  }
  return true;
}

ReadResult ReadFilePieces(
    const std::string& path, const Facts* expect,
    const std::function<void(const uint8_t*, size_t)>& sink,
    const std::function<void(uint64_t size)>& opened, std::string* why) {
  // With expect, O_NOFOLLOW refuses a link as the last part, and O_NONBLOCK keeps the open from
  // blocking on a FIFO; the type check below then turns such a FIFO away.
  int flags = O_RDONLY | O_CLOEXEC | (expect ? O_NOFOLLOW | O_NONBLOCK : 0);
  int fd = open(path.c_str(), flags);
  struct stat st;
  // A failed fstat after a good open is also reported as kCannotOpen, with the descriptor closed.
  if (fd < 0 || fstat(fd, &st) != 0) {
    *why = Reason(errno);
    if (fd >= 0) close(fd);
    return ReadResult::kCannotOpen;
  }
  auto same = [&](const struct stat& s) {
    Facts f;
    FromStat(s, &f);
    return f.kind == Kind::kFile && f.size == expect->size &&
           f.mtime_ns == expect->mtime_ns;
  };
  if (expect && !same(st)) {
    close(fd);
    return ReadResult::kChangedBefore;
  }
  if (opened) opened((uint64_t)st.st_size);
  // Example: a 10-byte file is read in 4096-byte pieces, and a 100000-byte file in one piece of
  // 100001 bytes, so the second read already returns 0.
  std::vector<uint8_t> buf(ReadPieceBytes((uint64_t)st.st_size));
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    // An interrupted read is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = Reason(errno);
      close(fd);
      return ReadResult::kCannotRead;
    }
    if (n == 0) break;
    total += (uint64_t)n;
    // A total above 0x7FFFFFFF means 2 GiB or more. It is checked before sink is called, so sink
    // never sees bytes past that point.
    if (total > 0x7FFFFFFFu) {
      close(fd);
      return ReadResult::kTooBig;
    }
    // Grown past the size it had: changed, whatever it holds.
    if (expect && total > expect->size) {
      close(fd);
      return ReadResult::kChangedDuring;
    }
    // If sink throws, the descriptor is closed and the exception is passed on.
    try {
      sink(buf.data(), (size_t)n);
    } catch (...) {
      close(fd);
      throw;
    }
  }
  // After the read the kind, size and modification time are checked again through fstat, and the
  // number of bytes read must equal the expected size, so a file that shrank fails here.
  bool ok = !expect || (fstat(fd, &st) == 0 && same(st) &&
                        total == expect->size);
  close(fd);
  return ok ? ReadResult::kOk : ReadResult::kChangedDuring;
}

// --- OutputFile ----------------------------------------------------------------

bool OutputFile::Open(const std::string& path, std::string* why) {
  // Any earlier temporary file is removed first, so one object holds at most one.
  Discard();
  path_ = path;
  // Example: process 1234 writing "out.bin" writes "out.bin.tmp1234".
  temp_ = path + ".tmp" + std::to_string((long)getpid());
  size_ = 0;
  at_end_ = true;
  // "w+b" is used so that ReadAt can read back. It also empties a leftover file of the same name.
  FILE* f = fopen(temp_.c_str(), "w+b");
  if (!f) {
    *why = Reason(errno);
    // Cleared so that Discard does not unlink a file this call never made.
    temp_.clear();
    return false;
  }
  handle_ = f;
  return true;
}

bool OutputFile::Write(const void* data, size_t n, std::string* why) {
  FILE* f = (FILE*)handle_;
  if (!f) return false;
  errno = 0;
  // After WriteAt or ReadAt has moved the file position, it is moved back to size_ before
  // appending.
  if (!at_end_ && fseeko(f, (off_t)size_, SEEK_SET) != 0) {
    *why = Reason(errno);
    return false;
  }
  at_end_ = true;
  // errno was cleared first, so a short write that sets no errno is reported as EIO.
  if (n && fwrite(data, 1, n, f) != n) {
    *why = Reason(errno ? errno : EIO);
    return false;
  }
  size_ += n;
  return true;
}

bool OutputFile::WriteAt(uint64_t at, const void* data, size_t n,
                         std::string* why) {
  FILE* f = (FILE*)handle_;
  if (!f) return false;
  at_end_ = false;
  errno = 0;
  // Only bytes already written may be overwritten. Example: with size_ 100, at 96 and n 8 fails
  // with EINVAL and writes nothing.
  if (at + n > size_ || fseeko(f, (off_t)at, SEEK_SET) != 0 ||
      fwrite(data, 1, n, f) != n) {
    *why = Reason(errno ? errno : EINVAL);
    return false;
  }
  return true;
}

bool OutputFile::ReadAt(uint64_t at, void* data, size_t n, std::string* why) {
  FILE* f = (FILE*)handle_;
  if (!f) return false;
  // at_end_ is cleared before any check, so the next Write seeks back even if this read fails.
  at_end_ = false;
  errno = 0;
  // A read after a write needs a flush and a positioning call between.
  if (at + n > size_ || fflush(f) != 0 || fseeko(f, (off_t)at, SEEK_SET) != 0 ||
      fread(data, 1, n, f) != n) {
    *why = Reason(errno ? errno : EIO);
    return false;
  }
  return true;
}

bool OutputFile::Commit(bool runnable, std::string* why) {
  FILE* f = (FILE*)handle_;
  if (!f) return false;
  bool ok = true;
  int e = 0;
  // A patch with its applier is a program: runnable (under Wine, or once
  // copied to Windows) as any other, within what the umask allows.
  if (runnable) {
    // The umask can only be read by setting it, so it is set to 0 and then put back. Example: a
    // umask of 022 gives 0755.
    mode_t mask = umask(0);
    umask(mask);
    ok = fchmod(fileno(f), 0777 & ~mask) == 0;
    if (!ok) e = errno;
  }
  // fclose still runs after a failed fchmod, but the error that is reported is the first one.
  if (fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  // Cleared so that Discard does not close the stream a second time.
  handle_ = nullptr;
  // rename replaces any file already at path in one step, so no partly written file is ever seen
  // there.
  if (ok && rename(temp_.c_str(), path_.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    *why = Reason(e);
    // On any failure Discard unlinks the temporary file.
    Discard();
    return false;
  }
  // Cleared so that Discard, and the destructor, leave the committed file alone.
  temp_.clear();
  return true;
}

void OutputFile::Discard() {
  if (handle_) fclose((FILE*)handle_);
  handle_ = nullptr;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}

// --- The program -------------------------------------------------------------------

std::vector<std::string> Arguments(int argc, char** argv) {
  // argv is taken as the system gives it, with no conversion.
  return std::vector<std::string>(argv, argv + argc);
}

// On Linux /proc/self/exe links to the running program. The result is "" when it cannot be
// resolved.
std::string ProgramPath() { return RealPath("/proc/self/exe"); }

ConsoleSession::ConsoleSession() {}
ConsoleSession::~ConsoleSession() {}

bool IsTerminal(FILE* f) { return isatty(fileno(f)) != 0; }

bool SystemLanguageIsChinese() { return false; }

// --- Applying ------------------------------------------------------------------------

namespace {

// Linux keeps no schedule of its own, but the Windows program run under
// Wine on the same folder may have left one, which Wine carries out at its
// next start: a run before that would have its files moved over. The
// paths of the prefix's schedule, as the core names them.
int32_t WineRestartMovePath(int32_t i, char* buf, int32_t cap) {
  // The list is refreshed only when i is 0, so callers must ask from index 0 upward. Later indexes
  // read the list taken at that point.
  static std::vector<std::string> paths;
  if (i == 0) paths = ScheduledMovePaths();
  // 0 past the end; -1 when PosixPathForCore gives no positive length.
  if (i < 0 || (size_t)i >= paths.size()) return 0;
  int32_t n = PosixPathForCore(paths[(size_t)i].c_str(), buf, cap);
  return n > 0 ? n : -1;
}

}  // namespace

// Built once from the native table and then reused. Only the three restart services and
// restart_move_path differ from it.
const Platform* ToolTable() {
  static Platform table;
  static bool made;
  if (!made) {
    table = *PlatformNative();
    table.move_at_restart = nullptr;
    table.write_profile_string = nullptr;
    table.request_restart = nullptr;
    table.restart_move_path = WineRestartMovePath;
    made = true;
  }
  return &table;
}

int32_t CorePathFromArgument(const char* arg, char* out, int32_t cap) {
  return PosixPathForCore(arg, out, cap);
}

std::string ShownPath(const char* core) {
  char host[4096];
  // A core path that cannot be converted is shown unchanged.
  if (PosixPathForHost(core, host, (int32_t)sizeof host) < 0) return core;
  return host;
}

std::string CauseLine() {
  PosixFailure f;
  if (!PosixLastFailure(&f)) return "";
  std::string line = "cause: " + std::string(f.call) + " " + Quoted(f.path);
  if (f.path2) line += " to " + Quoted(f.path2);
  line += ": ";
  line += f.reason;
  struct stat st;
  if (f.error == ENOTDIR) {
    // For ENOTDIR the destination's folders are looked at first, then the source's, and the first
    // component that is not a folder is named.
    std::string where = NotAFolder(f.path2 ? f.path2 : f.path);
    if (where.empty() && f.path2) where = NotAFolder(f.path);
    line += where;
  } else if (f.error == EEXIST) {
    const char* taken = f.path2 ? f.path2 : f.path;
    // For EEXIST the hint names what already stands at the destination, or at the only path.
    if (lstat(taken, &st) == 0)
      line += " (" + Quoted(taken) + " is " + KindName(st) + ")";
  }
  return line;
}

void ForgetFailure() {
  // The restart records are cleared as well, so moves, profile writes and restart counts start
  // afresh together with the failure.
  PosixClearRecords();
  PosixForgetFailure();
}

bool FolderLock::Take(const std::string& folder, bool* busy) {
  Release();
  *busy = false;
  // O_DIRECTORY makes a non-folder fail here. *busy then stays false and the run reports the
  // problem itself.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A non-blocking exclusive flock fails with EWOULDBLOCK while another holder has it. The hold
  // lasts as long as this descriptor stays open.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *busy = errno == EWOULDBLOCK;
    close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

void FolderLock::Release() {
  if (handle_ >= 0) close((int)handle_);
  handle_ = -1;
}

// --- The disk as check judges it ------------------------------------------------

// The core path as Linux names it, absolute, with "." parts and repeated
// separators worked out; ".." by name. Empty when it cannot be named.
std::string DiskKey(const char* core) {
  if (!core) return "";
  char host[PATH_MAX * 2];
  if (PosixPathForHost(core, host, (int32_t)sizeof host) < 0) return "";
  std::string p = host;
  if (p.empty()) return "";
  // A relative host path is placed under the current folder.
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return "";
    p = std::string(cwd) + "/" + p;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    // ".." drops the previous part by name, without following links, and stays at the root when
    // there is nothing to drop. Example: "/a/./b/../c" gives the parts a and c.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return "/";
  // The folder part as the system resolves it, so that a name reached
  // through a linked folder is the same name: the longest part that exists
  // on the disk, with its links followed, then the rest. The last part is
  // left alone: a link there is what a move or a delete acts on.
  std::string head;
  for (size_t k = 0; k + 1 < parts.size(); k++) head += "/" + parts[k];
  std::string tail = "/" + parts.back();
  // head is shortened one part at a time until a prefix exists. Example: if "/p/link" leads to
  // "/data" and "/p/link/new" is missing, "/p/link/new/x" becomes "/data/new/x".
  while (!head.empty()) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf)) {
      std::string r = buf;
      return (r == "/" ? "" : r) + tail;
    }
    size_t slash = head.rfind('/');
    tail = head.substr(slash) + tail;
    head.erase(slash);
  }
  // When no prefix exists, the worked-out path itself is the key.
  return tail;
}

std::string DiskChild(const std::string& folder_key, const std::string& name) {
  // For the root key this avoids "//name".
  return (folder_key == "/" ? "" : folder_key) + "/" + name;
}

DiskEntry DiskLook(const std::string& key) {
  DiskEntry e;
  struct stat l, t;
  // An empty key or a missing name leaves exists false and every field at its default.
  if (key.empty() || lstat(key.c_str(), &l) != 0) return e;
  const uid_t me = geteuid();
  e.exists = true;
  e.name_folder = S_ISDIR(l.st_mode);
  e.name_read_only = S_ISREG(l.st_mode) && !(l.st_mode & S_IWUSR);
  e.mine = me == 0 || l.st_uid == me;
  e.links = (uint64_t)l.st_nlink;
  // st_blocks counts 512-byte units whatever the file system's block size is.
  e.bytes = (uint64_t)l.st_blocks * 512;
  e.volume = (uint64_t)l.st_dev;
  e.link = S_ISLNK(l.st_mode);
  if (e.link) {
    // For a link that leads nowhere, exists and link are true, reaches stays false, and the fields
    // about its target keep their defaults.
    if (stat(key.c_str(), &t) != 0) return e;  // leads nowhere
  } else {
    t = l;
  }
  e.reaches = true;
  e.folder = S_ISDIR(t.st_mode);
  e.regular = S_ISREG(t.st_mode);
  // Only the owner's write bit is looked at.
  e.read_only = !(t.st_mode & S_IWUSR);
  e.leads_mine = me == 0 || t.st_uid == me;
  e.sticky = e.folder && (t.st_mode & S_ISVTX);
  return e;
}

// statx tells the flags without opening anything (an unreadable file
// included); where it does not, FS_IOC_GETFLAGS on an open descriptor.
uint32_t DiskFlags(const std::string& key, bool follow, bool* known,
                   std::string* why) {
  uint32_t f = 0;
  *known = false;
  struct statx sx;
  const uint64_t both = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if (statx(AT_FDCWD, key.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW,
            STATX_TYPE, &sx) == 0) {
    if (S_ISLNK(sx.stx_mode)) {
      *known = true;  // a link itself carries no flags
      return 0;
    }
    // The attributes are trusted only when the mask says both bits are supported. Otherwise the
    // ioctl fallback below is tried.
    if ((sx.stx_attributes_mask & both) == both) {
      *known = true;
      if (sx.stx_attributes & STATX_ATTR_IMMUTABLE) f |= kDiskImmutable;
      if (sx.stx_attributes & STATX_ATTR_APPEND) f |= kDiskAppendOnly;
      return f;
    }
  }
  int fd = open(key.c_str(),
                O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  int fl = 0;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &fl) == 0) {
    *known = true;
    if (fl & FS_IMMUTABLE_FL) f |= kDiskImmutable;
    if (fl & FS_APPEND_FL) f |= kDiskAppendOnly;
  } else {
    int err = errno;
    // A file system without such flags has none set.
    *known = fd >= 0 && (err == ENOTTY || err == EOPNOTSUPP || err == EINVAL);
    if (!*known && why) *why = Reason(err);
  }
  if (fd >= 0) close(fd);
  return f;
}

bool DiskMayWriteIn(const std::string& key) {
  // Making or removing names in a folder needs both write and search permission. AT_EACCESS checks
  // this with the effective ids.
  return faccessat(AT_FDCWD, key.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool DiskMayUpdate(const std::string& key) {
  return faccessat(AT_FDCWD, key.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

// What chmod allows: the owner or root, and not on a read-only file system.
bool DiskMayChangeAttributes(const std::string& key) {
  struct stat s;
  struct statvfs v;
  if (stat(key.c_str(), &s) != 0) return false;
  // A statvfs that fails does not block the answer; only a file system known to be read-only does.
  if (statvfs(key.c_str(), &v) == 0 && (v.f_flag & ST_RDONLY)) return false;
  return geteuid() == 0 || s.st_uid == geteuid();
}

// Linux keeps no share modes: an open file is moved and deleted like any.
bool DiskHeldOpen(const std::string&, bool* known, std::string*) {
  *known = true;
  return false;
}

bool DiskRoomOf(const std::string& key, DiskRoom* out) {
  struct statvfs v;
  if (statvfs(key.c_str(), &v) != 0) return false;
  const bool root = geteuid() == 0;
  // root may use the reserved blocks (f_bfree); others get f_bavail. Both are counted in f_frsize
  // units.
  out->free = (uint64_t)(root ? v.f_bfree : v.f_bavail) * v.f_frsize;
  out->block = v.f_frsize > 0 ? v.f_frsize : 1;
  // Some file systems count no inodes at all and say so with zeros.
  out->free_names = v.f_files == 0 ? UINT64_MAX
                                   : (uint64_t)(root ? v.f_ffree : v.f_favail);
  struct statfs f;
  // Only tmpfs counts as storing folders without a block. A failing statfs counts as taking one.
  out->folder_takes_block =
      !(statfs(key.c_str(), &f) == 0 && f.f_type == TMPFS_MAGIC);
  return true;
}

intptr_t DiskScratchOpen(const std::string& key) {
  // O_TMPFILE makes an unnamed file on the folder's file system. It is -1 where the file system
  // does not support it.
  return open(key.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool DiskScratchWrite(intptr_t f, uint64_t pos, const void* data, size_t n) {
  // Short writes are continued at the next offset. A return of 0 counts as failure, so the loop
  // cannot spin forever.
  for (size_t put = 0; put < n;) {
    ssize_t w = pwrite((int)f, (const char*)data + put, n - put,
                       (off_t)(pos + put));
    if (w <= 0) return false;
    put += (size_t)w;
  }
  return true;
}

bool DiskScratchRead(intptr_t f, uint64_t pos, void* data, size_t n,
                     size_t* got) {
  // A single pread; *got may be less than n near the end of the file.
  ssize_t r = pread((int)f, data, n, (off_t)pos);
  if (r < 0) return false;
  *got = (size_t)r;
  return true;
}

void DiskScratchClose(intptr_t f) {
  if (f >= 0) close((int)f);
}

bool DiskNames(const std::string& key, std::vector<std::string>* names) {
  std::string why;
  // The reason ListFolder gives is not passed on.
  return ListFolder(key, names, &why);
}

// --- What interrupted runs leave -------------------------------------------------

TreeUsage UsageOf(const std::string& folder) {
  g_usage = TreeUsage();
  // FTW_PHYS keeps links unfollowed. nftw keeps at most 16 descriptors open while it walks.
  nftw(folder.c_str(), Count, 16, FTW_PHYS);
  return g_usage;
}

void RemoveTree(
    const std::string& folder,
    const std::function<void(const std::string&, const std::string&)>& failed) {
  g_failed = &failed;
  // FTW_DEPTH reports each folder after its contents.
  nftw(folder.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  g_failed = nullptr;
}

// Pending renames come first, then the WININIT.INI lines. A path that cannot be mapped is kept as
// "".
std::vector<std::string> ScheduledMovePaths() {
  std::vector<std::string> paths;
  std::string prefix = WinePrefix();
  for (const std::string& w : PendingRenames(prefix))
    paths.push_back(WineToLinux(prefix, w));
  for (const std::string& w : WininitRenames(prefix))
    paths.push_back(WineToLinux(prefix, w));
  return paths;
}

}  // namespace tool_os
