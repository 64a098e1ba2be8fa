// The Windows folder of the patch: a scratch folder, so group kind 2 runs
// without touching the machine's own. One table may be alive at a time.
#ifndef SELFPATCH_TESTS_SUPPORT_WINDOWS_FOLDER_TABLE_H
#define SELFPATCH_TESTS_SUPPORT_WINDOWS_FOLDER_TABLE_H

#include <stdint.h>
#include <string.h>

#include <string>

#include "platform/platform.h"
#include "support/unsynced_platform.h"

struct WindowsFolderTable {
  explicit WindowsFolderTable(const std::string& folder = std::string())
      : table(*UnsyncedPlatform()), path(folder) {
    current = this;
    table.windows_folder = [](char* buf, int32_t cap) -> int32_t {
      const std::string& p = current->path;
      if ((int32_t)p.size() + 1 > cap) return 0;
      memcpy(buf, p.c_str(), p.size() + 1);
      return (int32_t)p.size();
    };
  }
  ~WindowsFolderTable() { current = nullptr; }
  Platform table;
  std::string path;
  static inline WindowsFolderTable* current = nullptr;
};

#endif
