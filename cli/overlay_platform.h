// A platform table that lets the real apply run happen without changing
// anything: `selfpatch check` runs the very passes `apply` runs, so that what
// it predicts is what apply then does.
//
// Reads go through to the table underneath (the disk). Every change stays
// in the overlay: created files (kept in memory, or in an unlinked temporary
// file once they grow large), moves, deletions, new and removed folders,
// attribute changes, registry values, moves scheduled for a restart. Later
// calls see the overlay's state, so a file moved into the backup folder is
// there for the rest of the run and gone from where it was.
//
// Whether a change would succeed on the disk is judged from the disk as it
// is: a name that exists, a folder the process may not write to (access()),
// a read-only file, a move between two file systems, a write beyond the
// free space of the file system it lands on. Share modes and other
// processes are not foreseen.
//
// The table's functions take no context, so there is one overlay at a time.
#ifndef SELFPATCH_CLI_OVERLAY_PLATFORM_H
#define SELFPATCH_CLI_OVERLAY_PLATFORM_H

#include <stdint.h>

#include "platform/platform.h"

struct OverlayStats {
  uint64_t peak_bytes;  // most bytes the created files held at one time
  uint64_t free_bytes;  // free space where they were written (first one)
  bool free_known;
  int32_t files_made, folders_made, moves, deletions, registry_sets;
};

// Starts the overlay over base. free_override >= 0 plays a file system
// with that many bytes free instead of asking statvfs (tests).
void OverlayBegin(const Platform* base, int64_t free_override);
const Platform* OverlayTable(void);
// The free space reported is that of the file system holding this folder
// (a core path), the target; without it, where the first file is made.
void OverlayWatchFolder(const char* core);
OverlayStats OverlayStatsNow(void);
// Forgets every change and closes what the overlay holds open. Handles the
// core still holds become invalid.
void OverlayEnd(void);

#endif
