/*
 * Scans a folder tree into a Scan, reads its files back, and converts times to DOS stamps. Walk
 * recurses in sorted name order, leaving out excluded paths, rejecting or skipping symbolic links,
 * and recording each regular file's size and modification time. ReadTreeFilePieces streams a
 * scanned file to a sink and throws if the file no longer matches what the scan recorded.
 */
#include "maker/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace maker {

namespace {

// Reads errno when called, so callers build the message before close or anything else can change
// it.
std::string Errno(const std::string& what) {
  return what + ": " + strerror(errno);
}

// True when something lies somewhere below rel: a file, or a name the
// options leave out (the user chose that, it is not an empty folder).
bool Walk(const std::string& root, const std::string& rel,
          const ScanOptions& o, Scan* out, int depth) {
  if (depth > 64) throw MakeError(root + "/" + rel + ": folders nested too deeply");
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(dir.c_str());
  if (!d) throw MakeError(Errno("cannot read folder " + dir));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    names.push_back(e->d_name);
  }
  closedir(d);
  // Sorted so that entries are visited, and recorded, in byte order whatever order readdir
  // returns.
  std::sort(names.begin(), names.end());
  bool holds_file = false;
  for (const std::string& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    // An excluded name still counts as content, so its parent is never reported as an empty
    // folder.
    if (Excluded(o.exclude, r)) {
      holds_file = true;
      continue;
    }
    std::string full = root + "/" + r;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) throw MakeError(Errno("cannot read " + full));
    if (S_ISLNK(st.st_mode)) {
      if (!o.skip_symlinks)
        throw MakeError(full +
                        ": a symbolic link; the patch format carries regular "
                        "files only and the maker does not follow links. "
                        "Leave it out with --exclude, or every link with "
                        "--skip-symlinks");
      out->skipped_links.push_back(r);
      holds_file = true;
    } else if (S_ISDIR(st.st_mode)) {
      out->folders.insert(r);
      // Folders are listed even when empty; an empty one goes into empty after its own empty
      // subfolders: with a/b holding nothing, a/b is added first, then a.
      if (Walk(root, r, o, out, depth + 1))
        holds_file = true;
      else
        out->empty.push_back(r);
    } else if (S_ISREG(st.st_mode)) {
      TreeFile f;
      f.path = full;
      f.size = (uint64_t)st.st_size;
      f.mtime = st.st_mtim.tv_sec;
      f.mtime_ns = st.st_mtim.tv_nsec;
      f.dev = st.st_dev;
      f.ino = st.st_ino;
      out->files[r] = f;
      holds_file = true;
    } else {
      throw MakeError(full + ": neither a file nor a folder");
    }
  }
  return holds_file;
}

bool GlobMatch(const std::string& glob, const std::string& text, int flags) {
  return fnmatch(glob.c_str(), text.c_str(), flags) == 0;
}

}  // namespace

bool Excluded(const std::vector<std::string>& globs, const std::string& rel) {
  size_t slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  for (std::string g : globs) {
    while (g.size() > 1 && g.back() == '/') g.pop_back();
    if (g.find('/') == std::string::npos) {
      if (GlobMatch(g, name, 0)) return true;
    } else {
      if (g[0] == '/') g.erase(0, 1);
      if (GlobMatch(g, rel, FNM_PATHNAME)) return true;
    }
  }
  return false;
}

Scan ScanTree(const std::string& root, const ScanOptions& options) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) throw MakeError(Errno("cannot read " + root));
  if (!S_ISDIR(st.st_mode)) throw MakeError(root + ": not a folder");
  Scan t;
  Walk(root, "", options, &t, 0);
  return t;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) throw MakeError(Errno("cannot open " + path));
  std::vector<uint8_t> data;
  // Room for the whole file at once: growing by doubling would hold up to
  // three times a large file for a moment.
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= 0x7FFFFFFF)
    data.reserve((size_t)st.st_size);
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    data.insert(data.end(), buf, buf + n);
    // Checked after each 64 KiB chunk, so at most one chunk past the limit is ever held.
    if (data.size() > kMaxFileSize) {
      fclose(f);
      throw MakeError(path + ": files of 2 GiB or more cannot be patched");
    }
  }
  bool bad = ferror(f) != 0;
  fclose(f);
  if (bad) throw MakeError(Errno("cannot read " + path));
  return data;
}

void ReadTreeFilePieces(
    const TreeFile& file,
    const std::function<void(const uint8_t*, size_t)>& sink) {
  auto same = [&](const struct stat& st) {
    return (uint64_t)st.st_size == file.size &&
           st.st_mtim.tv_sec == file.mtime &&
           st.st_mtim.tv_nsec == file.mtime_ns;
  };
  auto changed = [&](const char* when) {
    return MakeError(file.path + " changed " + when +
                     " (size or modification time); make the patch from "
                     "folders that nothing writes to");
  };
  // O_NOFOLLOW makes the open fail on a link placed at the path since the scan; O_NONBLOCK keeps
  // it from waiting on a non-regular file, which the check below rejects.
  int fd = open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::string e = Errno("cannot open " + file.path);
    if (fd >= 0) close(fd);
    throw MakeError(e);
  }
  if (!S_ISREG(st.st_mode) || !same(st)) {
    close(fd);
    throw changed("after the folder was read");
  }
  // One byte more than the scanned size, up to 1 MiB, so growth shows at once: a 100-byte file now
  // holding 150 returns 101 bytes, got passes 100, and it throws before the sink sees them.
  std::vector<uint8_t> buf((size_t)std::min<uint64_t>(file.size + 1, 1 << 20));
  uint64_t got = 0;
  try {
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw MakeError(Errno("cannot read " + file.path));
      if (n == 0) break;
      got += (uint64_t)n;
      // Grown past the size the scan saw: changed, whatever it holds.
      if (got > file.size) throw changed("while it was read");
      sink(buf.data(), (size_t)n);
    }
  } catch (...) {
    close(fd);
    throw;
  }
  // Catches a file that shrank (got below the size) or was rewritten to the same size with a new
  // time.
  bool ok = fstat(fd, &st) == 0 && same(st) && got == file.size;
  close(fd);
  if (!ok) throw changed("while it was read");
}

std::vector<uint8_t> ReadTreeFile(const TreeFile& file) {
  if (file.size > kMaxFileSize)
    throw MakeError(file.path + ": files of 2 GiB or more cannot be patched");
  std::vector<uint8_t> data;
  data.reserve((size_t)file.size);
  ReadTreeFilePieces(file, [&](const uint8_t* p, size_t n) {
    data.insert(data.end(), p, p + n);
  });
  return data;
}

// Packs local time as a DOS date in the high 16 bits (years from tm_year 80, month, day) and a
// time in the low 16 (hour, minute, seconds halved). Out-of-range years clamp to the lowest or
// highest stamp; a leap second of 60 counts as 59, stored as 29.
uint32_t DosStampOf(time_t t) {
  struct tm tm;
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) return (1u << 5 | 1u) << 16;
  if (tm.tm_year > 80 + 127)
    return ((127u << 9 | 12u << 5 | 31u) << 16) | (23u << 11 | 59u << 5 | 29u);
  uint32_t date = (uint32_t)(tm.tm_year - 80) << 9 | (uint32_t)(tm.tm_mon + 1) << 5 |
                  (uint32_t)tm.tm_mday;
  uint32_t tod = (uint32_t)tm.tm_hour << 11 | (uint32_t)tm.tm_min << 5 |
                 (uint32_t)((tm.tm_sec > 59 ? 59 : tm.tm_sec) / 2);
  return date << 16 | tod;
}

}  // namespace maker
