#include "support/unsynced_platform.h"

namespace {

bool FlushFile(PlatformFile f) { return f != 0; }

// As the native tables answer: a folder that is gone has nothing to flush,
// a file is no folder.
bool FlushFolder(const char* path) {
  if (!path) return false;
  uint32_t a = PlatformNative()->get_attributes(path);
  return a == kInvalidAttributes || (a & kAttrDirectory);
}

Platform Make() {
  Platform t = *PlatformNative();
  t.flush_file = FlushFile;
  t.flush_folder = FlushFolder;
  return t;
}

}  // namespace

const Platform* UnsyncedPlatform() {
  static const Platform table = Make();
  return &table;
}
