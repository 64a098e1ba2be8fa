// The apply run: the only place where the passes are sequenced.
//
//   read target groups --fail--> log, return (nothing exists yet)
//   replacements of an earlier run still pending for a target folder
//     --> log 7, return (nothing changed: a restart comes first)
//   staging --fail--> log, cleanup, return
//   flush of the staged files' folders --fail--> 38 as staging's failures
//   commit, then the flush of what it moved --fail--> 38, as a failed commit
//   -- the commit point --
//   registry
//     0       cleanup, remove the folders the run emptied, return 0
//     7       restart schedule, restart question: 7 or 10 (nothing undone,
//             staged files stay as the sources of the scheduled moves, and
//             the next run makes new staging folders); on a platform
//             without a restart schedule, 8 and as any other failure
//     other   log, rollback, cleanup, return the code (a staging folder
//             the cleanup could not empty is left to the user, and the
//             next run makes its own)
//
// Staging, commit and registry run with the stop flag (first failure ends
// the pass, the cancel flag is honoured at each group); the closing passes
// visit everything and their results are not looked at.
#include "apply/apply_run.h"

#include "apply/passes.h"
#include "fsutil/fsutil.h"
#include "messages/log.h"
#include "messages/messages.h"
#include "payload/entry_pass.h"
#include "payload/target_groups.h"
#include "texts_big5.h"

namespace {

const uint32_t kMbYesNo = 4;  // MB_YESNO

// A staging folder that the cleanup could not empty (the fault that failed
// the run may last) still holds staged files; a later run of this program
// writing into it would find them in its way and fail the same, so it makes
// a staging folder of its own. One that is empty goes.
void ForgetUncleanStagingFolders(Session* s) {
  for (int32_t g = 0; g < kMaxGroups; g++) {
    if (s->staging[g].len == 0 || !FsFolderExists(s->os, s->staging[g].s))
      continue;
    if (!s->os->remove_folder(s->staging[g].s)) StrClear(&s->staging[g]);
  }
}

MsgCode Fail(Session* s, MsgCode rc, bool rollback) {
  LogError(s, rc);
  // The staged files of a failed staging pass are about to go; only the
  // restores of a rollback are worth flushing.
  ForgetChangedFolders(s);
  if (rollback) RollBackCommit(s);
  RunEntryPass(s, CleanupPass, false);
  RemoveStagingFolders(s);
  FlushChangedFolders(s);
  ForgetUncleanStagingFolders(s);
  return rc;
}

}  // namespace

MsgCode ApplyRun(Session* s) {
  LogMessage(s, kMsgChecking);
  MsgCode rc = ReadTargetGroups(s);
  if (rc == kOk) rc = RefuseWhileRestartMovesPending(s);
  if (rc != kOk) {
    LogError(s, rc);
    return rc;
  }

  MarksReset(s);
  ForgetChangedFolders(s);
  ForgetCheckedFolders(s);
  ForgetFolderJournal(s);
  ForgetKnownFolders(s);
  PathListClear(&s->staging_made);
  rc = RunEntryPass(s, StagingPass, true);
  // Every staged file is on the disk (the staging pass flushed each) and so
  // are their names, before the first old file leaves its place. A flush
  // the system reports as failed leaves that unknown: the run stops while
  // every old file is still in its place.
  if (rc == kOk && !FlushChangedFolders(s)) rc = kMsgDiskFull;
  if (rc != kOk) return Fail(s, rc, false);

  s->committed_count = 0;
  rc = RunEntryPass(s, CommitPass, true);
  // What the commit pass moved is on the disk before the registry says the
  // new version is there and before the cleanup deletes the staging folders;
  // after a file in use, the committed entries stay as they are. This flush
  // is the commit point. Should it fail, a committed name may reach the
  // disk without its file: the run fails and moves the old files, whose
  // bytes were on the disk before it started, back. Past this point nothing
  // is undone (the registry pass writes what no pass takes back).
  if (!FlushChangedFolders(s) && (rc == kOk || rc == kMsgInUse))
    rc = kMsgDiskFull;
  if (rc == kOk) rc = RunEntryPass(s, RegistryPass, true);

  if (rc == kOk) {
    RunEntryPass(s, CleanupPass, false);
    RemoveStagingFolders(s);
    // A group without patched or new files leaves no staged file whose
    // folder walk would take its staging folder away.
    ForgetUncleanStagingFolders(s);
    RemoveEmptiedFolders(s);
    return kOk;
  }
  // Without a schedule nothing could finish the moves later: a file that
  // cannot be moved aside fails the run, and what was done is undone.
  if (rc == kMsgInUse && !s->os->move_at_restart) rc = kMsgReplaceFailed;
  if (rc == kMsgInUse && RunEntryPass(s, RestartCanFinishPass, false) != kOk)
    rc = kMsgReplaceFailed;
  if (rc == kMsgInUse) {
    RunEntryPass(s, RestartSchedulePass, false);
    // Staging folders the commit emptied go; those holding staged files
    // for the restart stay.
    RemoveStagingFolders(s);
    FlushChangedFolders(s);
    FlushRestartSchedule(s);
    // The staged files now belong to the schedule. A later run of this
    // program makes staging folders of its own, so that its cleanup cannot
    // delete a file the restart is to move into place.
    for (int32_t g = 0; g < kMaxGroups; g++) StrClear(&s->staging[g]);
    if (AskQuestion(s, kMsgRestartPrompt, kTextRestartCaption, kMbYesNo) &&
        s->os->request_restart())
      return kMsgInUse;
    return kMsgRestartDeclined;
  }
  return Fail(s, rc, true);
}
