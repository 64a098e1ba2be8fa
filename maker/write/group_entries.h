// The payload's bytes of what a group of the manifest says itself, beside
// its files: the group's head and its registry entries.
#ifndef SELFPATCH_MAKER_WRITE_GROUP_ENTRIES_H
#define SELFPATCH_MAKER_WRITE_GROUP_ENTRIES_H

#include <stdint.h>

#include <string>

#include "maker/walk/manifest.h"

namespace maker {

// The head of group g: its kind, whether another group follows, its
// registry value (for a registry group) and its backup folder name
// (backup_default where the group names none).
std::string GroupHeadBytes(const Manifest& man, uint32_t g,
                           const std::string& backup_default);

std::string RegistryEntryBytes(const RegistrySpec& rs);

// The byte that ends a group's entries.
std::string GroupEndBytes();

}  // namespace maker

#endif
