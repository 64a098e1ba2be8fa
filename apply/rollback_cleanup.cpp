// Rollback and cleanup: what closes a run. Both visit every group (no stop
// flag), never fail and log nothing; a file operation that fails is passed
// over.
//
// Rollback undoes exactly what this run's commit pass did, from the marks
// it left (passes.h), and puts every place back as it was, whatever the
// order of the entries: a release that turns lib\b.txt into a folder
// holding lib\b.txt\core.bin cannot have the old file back while the
// folder stands. So it goes in three steps:
// - every file this run moved into place is deleted (where no file stood
//   before, that alone restores the place);
// - the folders the commit made and removed are undone, last first
//   (folder_journal.cpp);
// - every file this run moved into the backup folder comes back, the
//   folders it needs made again.
// Anything else is left alone: entries the commit pass passed over
// (already updated, optional without a source) keep their files, and a
// backup left by an earlier run is never taken for this run's. The
// committed-entry count bounds the restores, as the commit pass counted.
#include "apply/passes.h"
#include "fsutil/fsutil.h"
#include "payload/entry_pass.h"

namespace {

// The marks of a committed file entry, or 0 for anything else.
uint8_t CommittedMarks(Session* s, uint8_t kind) {
  if (kind != kEntryPatched && kind != kEntryNew && kind != kEntryRemoved)
    return 0;
  uint8_t marks = CurrentMarks(s);
  return (marks & kMarkCommitted) ? marks : 0;
}

MsgCode TakeOutPass(Session* s, int32_t, uint8_t kind) {
  if (s->committed_count <= 0) return kOk;
  if (!(CommittedMarks(s, kind) & kMarkMovedIn)) return kOk;
  Str target;
  if (TargetFilePath(s, &target)) {
    FsForceDelete(s->os, target.s);
    NoteChangedFolders(s, &target);
  }
  return kOk;
}

MsgCode PutBackPass(Session* s, int32_t, uint8_t kind) {
  if (s->committed_count <= 0) return kOk;
  uint8_t marks = CommittedMarks(s, kind);
  if (!marks) return kOk;
  const Platform* os = s->os;
  Str target, backup;
  if ((marks & kMarkMovedAside) && TargetFilePath(s, &target) &&
      BackupFilePath(s, &backup) && FsFileExists(os, backup.s)) {
    FsCreateParentFolders(os, target.s);
    FsMoveFile(os, backup.s, target.s);
    FsRemoveEmptyParentFolders(os, backup.s, s->target_folder.len);
    NoteChangedFolders(s, &target);
    NoteChangedFolders(s, &backup);
  }
  s->committed_count--;
  return kOk;
}

}  // namespace

void RollBackCommit(Session* s) {
  // Held as the commit's moves are: a stop part way would leave places
  // empty whose files wait in the backup folder.
  const Platform* os = s->os;
  if (os->hold_interrupts) os->hold_interrupts(true);
  RunEntryPass(s, TakeOutPass, false);
  UndoFolderJournal(s);
  RunEntryPass(s, PutBackPass, false);
  if (os->hold_interrupts) os->hold_interrupts(false);
}

// A staged file this run moved into place is gone from the staging folder;
// every other entry's staged file is deleted, should there be one (an
// entry whose staging failed part way is not marked). The folders go
// afterwards, all at once (RemoveStagingFolders).
MsgCode CleanupPass(Session* s, int32_t group, uint8_t kind) {
  if (kind != kEntryPatched && kind != kEntryNew) return kOk;
  if (CurrentMarks(s) & kMarkMovedIn) return kOk;
  Str staged;
  if (!StagedFilePath(s, group, &staged)) return kOk;
  FsForceDelete(s->os, staged.s);
  return kOk;
}
