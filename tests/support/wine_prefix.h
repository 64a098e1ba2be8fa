// A Wine prefix for the command-line tool's tests: the paths the Windows
// program under Wine gives a Linux folder, and the schedule of moves for
// the prefix's next start as Wine keeps it.
#ifndef SELFPATCH_TESTS_SUPPORT_WINE_PREFIX_H
#define SELFPATCH_TESTS_SUPPORT_WINE_PREFIX_H

#include <stdio.h>

#include <filesystem>
#include <string>

#include "support/scratch_dir.h"

// A Windows path under Wine's drive Z:, which maps the Linux root.
inline std::string ZPath(const std::string& linux_path) {
  std::string w = "Z:" + linux_path;
  for (char& c : w)
    if (c == '/') c = '\\';
  return w;
}

// system.reg holding one move in PendingFileRenameOperations (a deletion
// when to is empty): a REG_MULTI_SZ as hex(7) UTF-16LE bytes, over
// continued lines.
inline std::string PendingRenames(const std::string& from,
                                  const std::string& to) {
  std::string text = "\\??\\" + from + '\0' + (to.empty() ? "" : "\\??\\" + to) +
                     '\0' + '\0';
  std::string line = "\"PendingFileRenameOperations\"=hex(7):";
  char hex[8];
  for (size_t i = 0; i < text.size(); i++) {
    snprintf(hex, sizeof hex, "%02x,00", (unsigned char)text[i]);
    line += hex;
    if (i + 1 < text.size()) line += i % 16 == 15 ? ",\\\n  " : ",";
  }
  return "WINE REGISTRY Version 2\n\n"
         "[System\\\\CurrentControlSet\\\\Control\\\\Session Manager] 1\n" +
         line + "\n";
}

// An empty prefix in dir at rel whose drive Z: leads to the Linux root.
inline void MakeWinePrefix(const ScratchDir& dir, const std::string& rel) {
  dir.MakeFolder(rel + "/dosdevices");
  std::filesystem::create_directory_symlink(
      "/", dir.Path(rel + "/dosdevices/z:"));
}

#endif
