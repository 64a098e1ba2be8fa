// selfpatch clean [FOLDER] [--remove]
//
// Lists the staging folders (PATCHn.TMP) that runs cut short left in
// FOLDER, and with --remove deletes them. A staging folder may still be
// needed, and is then kept:
// - while an apply run works on FOLDER: it holds a lock on the folder
//   (cli/cmd_apply.cpp), which --remove takes before anything goes;
// - when moves scheduled for the next Windows restart still take files
//   from it: PendingFileRenameOperations or WININIT.INI name it (on Linux
//   those of the Wine prefix, where the Windows program ran on this folder;
//   tool_os::ScheduledMovePaths).
// Symbolic links are never followed: a PATCHn.TMP that is a link is not a
// staging folder, and nothing inside one is left by a link.
//
// Exit status: 0 when no staging folder is left; 1 when some remain
// (listed, or kept); 2 for usage errors and a FOLDER that cannot be read
// or that a run holds.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cmd_clean.h"
#include "cli/commands.h"
#include "platform/tool_os.h"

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

}  // namespace

int CleanMain(int argc, char** argv, FILE* out, FILE* err) {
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

  std::vector<std::string> names;
  std::string why;
  if (!tool_os::ListFolder(folder, &names, &why)) {
    fprintf(err, "%s: %s: %s\n", kCmd, folder, why.c_str());
    return 2;
  }
  tool_os::FolderLock lock;
  bool busy = false;
  if (remove && !lock.Take(folder, &busy)) {
    if (busy)
      fprintf(err,
              "%s: %s: an apply run is working on this folder; nothing "
              "removed\n",
              kCmd, folder);
    else
      fprintf(err, "%s: %s: cannot be held for the removal\n", kCmd, folder);
    return 2;
  }

  std::vector<std::string> found;
  for (const std::string& name : names) {
    if (!IsStagingName(name.c_str())) continue;
    std::string path = tool_os::Join(folder, name);
    tool_os::Facts f;
    if (tool_os::GetFacts(path, false, &f, &why) &&
        f.kind == tool_os::Kind::kFolder)
      found.push_back(path);
  }
  std::sort(found.begin(), found.end());

  std::vector<std::string> scheduled;
  if (!found.empty()) scheduled = tool_os::ScheduledMovePaths();

  int left = 0;
  for (const std::string& path : found) {
    tool_os::TreeUsage usage = tool_os::UsageOf(path);
    std::string real = tool_os::AbsolutePath(path);
    int needed = 0;
    for (const std::string& p : scheduled)
      if (tool_os::Inside(p, real, false)) needed++;
    fprintf(out, "%s  %llu files, %llu bytes", path.c_str(),
            (unsigned long long)usage.files, (unsigned long long)usage.bytes);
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
    tool_os::RemoveTree(path, [&](const std::string& p, const std::string& r) {
      fprintf(err, "%s: cannot remove '%s': %s\n", kCmd, p.c_str(), r.c_str());
    });
    tool_os::Facts f;
    if (tool_os::GetFacts(path, false, &f, &why) &&
        f.kind == tool_os::Kind::kMissing) {
      fprintf(out, "  removed\n");
    } else {
      fprintf(out, "  not all removed\n");
      left++;
    }
  }
  if (found.empty()) fprintf(out, "no staging folders in %s\n", folder);
  return left ? 1 : 0;
}

int CmdClean(int argc, char** argv) {
  return CleanMain(argc, argv, stdout, stderr);
}
