// selfpatch clean [FOLDER] [--remove]
//
// Lists the staging folders (PATCHn.TMP) that runs cut short left in
// FOLDER, and with --remove deletes them. A staging folder may still be
// needed, and is then kept:
// - while an apply run works on FOLDER: it holds a lock on the folder
//   (cli/cmd_apply.cpp), which --remove takes before anything goes;
// - when moves scheduled for the next Windows restart still take files
//   from it: the Windows program, run under Wine on this folder, leaves
//   them in the prefix's PendingFileRenameOperations (system.reg) or in
//   WININIT.INI, both read here with the prefix's drive letters.
// Symbolic links are never followed: a PATCHn.TMP that is a link is not a
// staging folder, and nothing inside one is left by a link.
//
// Exit status: 0 when no staging folder is left; 1 when some remain
// (listed, or kept); 2 for usage errors and a FOLDER that cannot be read
// or that a run holds.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <iconv.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmd_clean.h"

#include "cli/commands.h"

namespace {

const char kCmd[] = "selfpatch clean";

int Usage(FILE* err, const std::string& why) {
  fprintf(err, "%s: %s\n", kCmd, why.c_str());
  fprintf(err, "usage: selfpatch clean [FOLDER] [--remove]\n");
  return 2;
}

// PATCH, one or more digits, .TMP: the names the runs give.
bool IsStagingName(const char* name) {
  if (strncmp(name, "PATCH", 5) != 0) return false;
  const char* p = name + 5;
  if (!(*p >= '0' && *p <= '9')) return false;
  while (*p >= '0' && *p <= '9') p++;
  return strcmp(p, ".TMP") == 0;
}

struct Usage_ {
  uint64_t bytes = 0;
  uint64_t files = 0;
};
Usage_ g_usage;

int Count(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F) {
    g_usage.files++;
    g_usage.bytes += (uint64_t)st->st_size;
  }
  return 0;
}

FILE* g_err;

int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  int r = type == FTW_DP ? rmdir(path) : unlink(path);
  if (r != 0)
    fprintf(g_err, "%s: cannot remove '%s': %s\n", kCmd, path,
            strerror(errno));
  return 0;
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return "";
  return buf;
}

// --- Moves scheduled under Wine ------------------------------------------

std::string WinePrefix() {
  const char* p = getenv("WINEPREFIX");
  if (p && *p) return p;
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "") + "/.wine";
}

// A Windows path as the Wine prefix maps it to Linux, "" when its drive
// has no mapping. "\??\" and "\\?\" prefixes are dropped.
std::string WineToLinux(const std::string& prefix, std::string win) {
  if (win.compare(0, 4, "\\??\\") == 0 || win.compare(0, 4, "\\\\?\\") == 0)
    win = win.substr(4);
  if (win.size() < 2 || win[1] != ':') return "";
  char drive = (char)tolower((unsigned char)win[0]);
  std::string root = RealPath(prefix + "/dosdevices/" + drive + ":");
  if (root.empty()) return "";
  std::string rest = win.substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (root == "/") root.clear();
  // The file itself may be gone; its folder names the place.
  std::string path = root + rest;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  std::string folder = RealPath(path.substr(0, slash));
  return folder.empty() ? path : folder + path.substr(slash);
}

std::string Utf16ToUtf8(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  if (cd == (iconv_t)-1) return "";
  std::string in = bytes, out(bytes.size() * 2 + 4, '\0');
  char* src = &in[0];
  char* dst = &out[0];
  size_t left = in.size(), room = out.size();
  iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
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
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string hex = line.substr(key.size());
    while (!hex.empty() && hex.back() == '\\' && std::getline(f, line))
      hex = hex.substr(0, hex.size() - 1) + line;
    std::string bytes;
    std::stringstream ss(hex);
    std::string item;
    while (std::getline(ss, item, ',')) {
      item.erase(0, item.find_first_not_of(" \t"));
      if (!item.empty()) bytes.push_back((char)strtol(item.c_str(), 0, 16));
    }
    std::string text = Utf16ToUtf8(bytes);
    std::string cur;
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
  while (struct dirent* e = readdir(d))
    if (!strcasecmp(e->d_name, "wininit.ini")) name = dir + "/" + e->d_name;
  closedir(d);
  std::ifstream f(name);
  std::string line;
  bool in_rename = false;
  while (!name.empty() && std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_rename = !strcasecmp(line.c_str(), "[rename]");
      continue;
    }
    size_t eq = line.find('=');
    if (!in_rename || eq == std::string::npos) continue;
    paths.push_back(line.substr(0, eq));
    paths.push_back(line.substr(eq + 1));
  }
  return paths;
}

bool Inside(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() &&
         path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

int CleanMain(int argc, char** argv, FILE* out, FILE* err) {
  g_err = err;
  const char* folder = nullptr;
  bool remove = false;
  for (int i = 0; i < argc; i++) {
    const char* a = argv[i];
    if (!strcmp(a, "--remove")) {
      remove = true;
    } else if (a[0] == '-' && a[1] != 0) {
      return Usage(err, std::string("unknown option '") + a + "'");
    } else if (!folder) {
      folder = a;
    } else {
      return Usage(err, std::string("unexpected argument '") + a +
                            "' (one FOLDER at most)");
    }
  }
  if (!folder) folder = ".";

  int lock = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0) {
    fprintf(err, "%s: %s: %s\n", kCmd, folder, strerror(errno));
    return 2;
  }
  if (remove && flock(lock, LOCK_EX | LOCK_NB) != 0) {
    fprintf(err,
            "%s: %s: an apply run is working on this folder; nothing "
            "removed\n",
            kCmd, folder);
    close(lock);
    return 2;
  }

  std::vector<std::string> found;
  DIR* d = opendir(folder);
  if (!d) {
    fprintf(err, "%s: %s: %s\n", kCmd, folder, strerror(errno));
    close(lock);
    return 2;
  }
  while (struct dirent* e = readdir(d)) {
    if (!IsStagingName(e->d_name)) continue;
    std::string path = std::string(folder) + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      found.push_back(path);
  }
  closedir(d);
  std::sort(found.begin(), found.end());

  std::vector<std::string> scheduled;
  if (!found.empty()) {
    std::string prefix = WinePrefix();
    for (const std::string& w : PendingRenames(prefix))
      scheduled.push_back(WineToLinux(prefix, w));
    for (const std::string& w : WininitRenames(prefix))
      scheduled.push_back(WineToLinux(prefix, w));
  }

  int left = 0;
  for (const std::string& path : found) {
    g_usage = Usage_();
    nftw(path.c_str(), Count, 16, FTW_PHYS);
    std::string real = RealPath(path);
    int needed = 0;
    for (const std::string& p : scheduled)
      if (Inside(p, real)) needed++;
    fprintf(out, "%s  %llu files, %llu bytes", path.c_str(),
            (unsigned long long)g_usage.files,
            (unsigned long long)g_usage.bytes);
    if (needed) {
      fprintf(out, "  kept: %d scheduled moves for the next Windows restart "
                   "take files from it\n", needed);
      left++;
      continue;
    }
    if (!remove) {
      fprintf(out, "\n");
      left++;
      continue;
    }
    nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      fprintf(out, "  not all removed\n");
      left++;
    } else {
      fprintf(out, "  removed\n");
    }
  }
  if (found.empty()) fprintf(out, "no staging folders in %s\n", folder);
  close(lock);
  return left ? 1 : 0;
}

int CmdClean(int argc, char** argv) {
  return CleanMain(argc, argv, stdout, stderr);
}
