// Which group of the manifest a path of the version folders belongs to,
// and its name below that group's folder: a source names its file
// relative to the entry's target folder.
#ifndef SELFPATCH_MAKER_WALK_GROUPS_H
#define SELFPATCH_MAKER_WALK_GROUPS_H

#include <functional>
#include <string>

#include "maker/walk/manifest.h"

namespace maker {

struct Placed {
  int group = -1;   // -1: in no group's folder
  std::string rel;  // below the group's folder
};

// The group with the longest folder that holds the path.
Placed PlaceFile(const Manifest& m, const std::string& path);

// A path below the version folders to its name below its group's folder.
using RelOf = std::function<std::string(const std::string&)>;

}  // namespace maker

#endif
