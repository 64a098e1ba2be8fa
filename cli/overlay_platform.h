// A platform table that lets the real apply run happen without changing
// anything: `selfpatch check` runs the very passes `apply` runs, so that what
// it predicts is what apply then does.
//
// Reads go through to the table underneath (the disk). Every change stays
// in the overlay: created files (kept in memory, or once they grow large in
// an unnamed file on the file system where apply would write them, where
// the system makes such files), moves,
// deletions, new and removed folders, attribute changes, registry values,
// moves scheduled for a restart. Later calls see the overlay's state, so a
// file moved into the backup folder is there for the rest of the run and
// gone from where it was, and a value a registry script set is what the
// next script reads.
//
// Whether a change would succeed is judged as the platform table's calls
// will judge it, from the disk as it is (platform/tool_os.h tells the
// overlay what stands there and what the process may do):
// - a name is there when the system finds it without following a last link
//   (a link that leads nowhere takes its name, so nothing can be created or
//   moved there), and a file opens or reports attributes when what it
//   leads to is there;
// - making or removing a name needs the rights to write to the folder (for
//   the process's effective user); an immutable folder takes no new names,
//   an immutable or append-only folder gives none up, an immutable or
//   append-only file can be neither moved nor deleted nor opened for
//   writing; in a folder with the sticky bit only the owner of a name, the
//   owner of the folder or root may move or delete it;
// - a file or folder that another program holds open without sharing its
//   deletion (Windows: a program's own files, the current folder of a
//   process) can be neither moved nor deleted, so the run meets a file in
//   use where apply will;
// - a move never replaces a name and never crosses file systems;
// - every file or folder made takes a name (an inode) where the file system
//   counts them, and the bytes of the files made (and a block for each
//   folder where folders take one) take free space of the file system they
//   land on, counted in whole blocks; for root the blocks reserved for it
//   count as free, as the file system gives them to root.
//
// Temporary files (the payload stream, the delta streams) are real files of
// the table underneath, in the same temporary folder apply uses.
//
// What the disk does not tell is not foreseen: other processes, read or
// write errors of the disk, a user that may use the reserved blocks without
// being root. Where the overlay had to guess about a name (its flags, or
// whether another program holds it open, could not be read), it says so in
// OverlayStats::notes.
//
// The table's functions take no context, so there is one overlay at a time.
#ifndef SELFPATCH_CLI_OVERLAY_PLATFORM_H
#define SELFPATCH_CLI_OVERLAY_PLATFORM_H

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/platform.h"

struct OverlayStats {
  uint64_t peak_bytes = 0;  // most bytes the created files held at one time
  uint64_t free_bytes = 0;  // free space where they were written
  bool free_known = false;
  int32_t files_made = 0, folders_made = 0, moves = 0, deletions = 0,
          registry_sets = 0;
  // What the overlay could not tell from the disk, one sentence each.
  std::vector<std::string> notes;
};

// Starts the overlay over base. free_override >= 0 plays a file system
// with that many bytes free, counted byte by byte with no limit of names,
// instead of asking statvfs (tests).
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
