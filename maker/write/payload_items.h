// The payload in order: per group its head, its files and removals merged
// in name order, its registry entries and its end. Names are turned into
// the payload's when written: a tree of many files should not hold them
// twice.
#ifndef SELFPATCH_MAKER_WRITE_PAYLOAD_ITEMS_H
#define SELFPATCH_MAKER_WRITE_PAYLOAD_ITEMS_H

#include <stdint.h>

#include <vector>

#include "maker/walk/file_list.h"
#include "maker/walk/manifest.h"

namespace maker {

enum ItemKind { kHead, kRemovedItem, kFileItem, kRegistryItem, kEnd };

struct PayloadItem {
  uint8_t kind;  // ItemKind
  uint32_t group;
  // kFileItem: into the jobs; kRemovedItem: into removed[group];
  // kRegistryItem: into the group's registry entries.
  uint32_t index;
};

// A file of the new version where an old version had a folder comes after
// the files removed from below that folder: their places in
// files->removed move up to just before it.
std::vector<PayloadItem> PayloadOrder(const Manifest& man, FileList* files);

}  // namespace maker

#endif
