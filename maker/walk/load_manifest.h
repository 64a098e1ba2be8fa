// The manifest as the command line completes it: read from its file (or
// the default one, a single group of the folder the user picks), the
// backup folder name every group falls back to settled, and each group's
// backup name and hole lists checked against the versions given.
#ifndef SELFPATCH_MAKER_WALK_LOAD_MANIFEST_H
#define SELFPATCH_MAKER_WALK_LOAD_MANIFEST_H

#include <string>

#include "maker/make_patch.h"
#include "maker/walk/manifest.h"

namespace maker {

// *backup_default: in code page 950, --backup's, else the manifest's, else
// "BACKUP".
Manifest LoadManifest(const MakeOptions& o, std::string* backup_default);

}  // namespace maker

#endif
