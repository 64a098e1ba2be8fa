// The files a patch is about: every file of the new version as a job, in
// payload order (group by group, each in path order), and per group the
// paths that the new version no longer holds. A tree may hold hundreds of
// thousands of files: a job holds no names of its own, only where they are.
#ifndef SELFPATCH_MAKER_WALK_FILE_LIST_H
#define SELFPATCH_MAKER_WALK_FILE_LIST_H

#include <stdint.h>

#include <string>
#include <vector>

#include "maker/walk/manifest.h"
#include "maker/walk/tree.h"
#include "maker/walk/versions.h"

namespace maker {

// The rule of a file the manifest does not name.
inline const FileRule kNoRule;

// One file of the new version. Its sources per old version are the plan's
// (maker/sources/source_plan.h) for `now`.
struct FileJob {
  const TreeFile* now = nullptr;    // in the new folder
  const FileRule* rule = &kNoRule;  // the manifest's for the file
  uint32_t group = 0;
  uint32_t rel_at = 0;  // where the path below the group folder starts

  // Below the version folders.
  std::string path() const { return std::string(now->rel()); }
  // Below the group folder.
  std::string rel() const { return std::string(now->rel().substr(rel_at)); }
};

struct FileList {
  std::vector<FileJob> jobs;
  // Per group, below its folder, in path order: gone from the new version,
  // whichever old version held them.
  std::vector<std::vector<std::string>> removed;
};

// Marks the manifest's rules that name a file as used. MakeError for a
// path in no group's folder, two names that differ only in case, a rule
// that names a file no version holds, and a name the payload cannot store
// (maker/walk/payload_name.h).
void ListFiles(const Versions& v, Manifest* man, FileList* out);

}  // namespace maker

#endif
