// Commit pass: the one pass that changes the target folders.
//
// For a patched or new file the current file goes into the backup folder
// first, then the staged file moves into its place; a removed file only goes
// into the backup folder. Every move is a rename inside the target folder's
// tree, so nothing is copied. A target file that cannot be moved aside (in
// use) ends the pass with 7 and the run hands the rest to the restart
// schedule.
//
// The committed-entry count grows between the two moves of an entry, so an
// entry whose second move fails is still rolled back. Each committed entry
// is also marked (passes.h) with what this run moved, which is what the
// rollback pass undoes. Which entries have a staged file comes from the
// staging pass's marks rather than from a look into the staging folder;
// whether a target file is there comes from them too (the staging pass
// opened it, or found none), and is looked at again only when the move
// that follows from it fails, a tree of many small files thus costing no
// probe per file.
#include "apply/passes.h"
#include "fsutil/fsutil.h"

namespace {

// Moves the target file into the backup folder. *moved tells whether a file
// was moved (a missing target file is not an error). by_name: the file is
// there when its name is, rather than when it opens for reading. opened:
// the staging pass opened it, so it is taken to be there and the move comes
// first; only a move that fails asks whether it still is.
MsgCode MoveAside(Session* s, const Str* target, bool by_name, bool opened,
                  bool* moved) {
  const Platform* os = s->os;
  *moved = false;
  if (!opened && !(by_name ? FsNameIsFile(os, target->s)
                           : FsFileExists(os, target->s)))
    return kOk;
  Str backup;
  if (!BackupFilePath(s, &backup)) return kMsgStructure;
  FsCreateParentFoldersKnown(os, &s->known_folders, backup.s, 0, 0);
  if (!RunBackupsReserve(s)) return kMsgDiskFull;
  // The move never replaces a file, so the backup name is only looked at
  // when the move fails. A backup left by an earlier run gives way to the
  // current file; one this run made holds the user's original, and the run
  // fails rather than lose it (the rollback puts everything back).
  bool done = FsMoveFile(os, target->s, backup.s);
  if (!done && opened) {
    if (!FsFileExists(os, target->s)) {
      // Gone since the staging pass: as if it had never been there.
      FsRemoveEmptyParentFolders(os, backup.s, s->target_folder.len);
      ForgetKnownFolders(s);
      return kOk;
    }
    // Still there: the move again, so that the failure the system reports
    // last is the move's, not the look's.
    done = FsMoveFile(os, target->s, backup.s);
  }
  if (!done && os->get_attributes(backup.s) != kInvalidAttributes) {
    if (FsFileExists(os, backup.s) &&
        (RunBackupsHold(s, backup.s) || !FsForceDelete(os, backup.s)))
      return kMsgReplaceFailed;
    // Again also where something else keeps the name: the failure the
    // system reports last is then the move's.
    done = FsMoveFile(os, target->s, backup.s);
  }
  if (!done) {
    // The backup folders made for this move go again if they stayed empty.
    FsRemoveEmptyParentFolders(os, backup.s, s->target_folder.len);
    ForgetKnownFolders(s);
    return kMsgInUse;
  }
  *moved = true;
  NoteChangedFolders(s, target);
  NoteChangedFolders(s, &backup);
  RunBackupsRemember(s, backup.s);
  return kOk;
}

MsgCode CommitFile(Session* s, int32_t group, uint32_t stamp) {
  const Platform* os = s->os;
  Str staged, target;
  if (!StagedFilePath(s, group, &staged) || !TargetFilePath(s, &target))
    return kMsgStructure;
  // The two moves of one file, and what the new file takes over from the
  // old one, are held together against interrupts: a stop in between
  // would leave the target file missing.
  bool held = false, moved = false;
  // Only what this run staged is committed: a staged file that has gone
  // missing is a failure, not an entry to pass over (its move fails, and
  // the rollback brings back the file moved aside for it), and a file left
  // in the staging folder by an earlier run is never taken for this run's.
  const uint8_t marks = CurrentMarks(s);
  if (marks & kMarkStaged) {
    held = os->hold_interrupts != 0;
    if (held) os->hold_interrupts(true);
    // A folder of the old release may stand, emptied by the removals
    // before, where the new release has this file.
    ClearEmptiedFolderInTheWay(s, &target);
    CreateParentFoldersJournaled(s, &target);
    // Where the staging pass found no file to open, the staged file goes
    // straight into place; a move that fails (something came to the name
    // since) goes the way every other file does.
    MsgCode rc = kOk;
    if ((marks & kMarkNoTarget) && FsMoveFile(os, staged.s, target.s)) {
      s->committed_count++;
      MarkCurrent(s, kMarkCommitted);
    } else {
      rc = MoveAside(s, &target, false, (marks & kMarkTargetOpened) != 0,
                     &moved);
      if (rc == kOk) {
        s->committed_count++;
        MarkCurrent(s, (uint8_t)(kMarkCommitted |
                                 (moved ? kMarkMovedAside : 0)));
        rc = FsMoveFile(os, staged.s, target.s) ? kOk : kMsgStructure;
      }
    }
    if (rc != kOk) {
      if (held) os->hold_interrupts(false);
      return rc;
    }
    MarkCurrent(s, kMarkMovedIn);
    // Both ends of the move: until the staging folder is flushed as well,
    // the name it gave up is not known to be gone.
    NoteChangedFolders(s, &target);
    NoteChangedFolders(s, &staged);
  }
  // A file this run staged took its stamp then; one already in place
  // takes it here.
  if (stamp != 0 && !(CurrentMarks(s) & kMarkStaged)) {
    PlatformFile f = FsOpenForUpdate(os, target.s);
    if (f) {
      os->set_file_stamp(f, stamp);
      os->close(f);
    }
  }
  // After the stamp: the rights of a read-only original would keep it out.
  Str backup;
  if (moved && os->copy_access && BackupFilePath(s, &backup))
    os->copy_access(backup.s, target.s);
  if (held) os->hold_interrupts(false);
  return kOk;
}

MsgCode CommitRemoved(Session* s) {
  Str target;
  if (!TargetFilePath(s, &target)) return kMsgStructure;
  if (!MarksReserve(s)) return kMsgDiskFull;
  // A file that another process holds open for writing cannot be opened to
  // test it; taken for absent, it would stay while the run reports success.
  // Found by its name, it is moved aside, or reported in use (7) and left
  // to the restart schedule.
  bool moved = false;
  RETURN_IF_ERR(MoveAside(s, &target, true, false, &moved));
  // Whether this run moved it or an earlier one did, its folders may
  // stand in the way of a file later in the pass.
  NoteRemovalFolders(s, &target);
  s->committed_count++;
  MarkCurrent(s, (uint8_t)(kMarkCommitted | (moved ? kMarkMovedAside : 0)));
  return kOk;
}

}  // namespace

MsgCode CommitPass(Session* s, int32_t group, uint8_t kind) {
  switch (kind) {
    case kEntryPatched:
      return CommitFile(s, group, s->entry.new_stamp);
    case kEntryNew:
      return CommitFile(s, group, s->entry.new_file_stamp);
    case kEntryRemoved:
      return CommitRemoved(s);
    default:
      return kOk;
  }
}
