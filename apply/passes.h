// The pass operations of the apply run and what they share.
//
// Each pass acts on the entry the runner has just read (s->entry) within the
// group it is walking (s->target_folder, s->backup_name, s->staging[group]).
// The apply run hands them to RunEntryPass in this order: staging, commit,
// registry; then either cleanup, or rollback and cleanup, or the restart
// schedule (apply_run.cpp).
//
// Paths of one entry, each part joined by exactly one '\':
//   staged file   staging folder of the group, entry name
//   target file   target folder, entry name
//   backup file   target folder, backup folder name, entry name
//
// Entry marks: the staging and commit passes record, per entry ordinal (the
// runner's s->entry_ordinal, which numbers the entries of a pass in payload
// order across all groups, alike in every pass), what this run did to the
// entry. The commit pass commits exactly the entries staged by this run; the
// rollback pass restores exactly the entries marked committed, and only what
// this run moved; the restart schedule takes the staged entries not yet
// moved in, and the removed files the commit pass never reached. One byte
// per entry holds the bits below; the run forgets them before staging.
#ifndef SELFPATCH_APPLY_PASSES_H
#define SELFPATCH_APPLY_PASSES_H

#include <stdint.h>

#include "core/session.h"

enum : uint8_t {
  kMarkStaged = 0x08,      // this run's staging pass made the staged file
  kMarkCommitted = 0x01,   // counted in s->committed_count
  kMarkMovedAside = 0x02,  // this run moved the target file into the backup
  kMarkMovedIn = 0x04,     // this run moved the staged file into place
  kMarkTargetOpened = 0x10,  // the staging pass opened the target file
  kMarkNoTarget = 0x20,      // the staging pass found no target file to open
};

// --- Pass operations (PassOperation signature) -------------------------------
MsgCode StagingPass(Session* s, int32_t group, uint8_t kind);
MsgCode CommitPass(Session* s, int32_t group, uint8_t kind);
MsgCode RegistryPass(Session* s, int32_t group, uint8_t kind);
MsgCode RestartSchedulePass(Session* s, int32_t group, uint8_t kind);
// kMsgReplaceFailed for an entry the restart could not finish (see
// restart_schedule.cpp); run over every entry before the schedule is made.
MsgCode RestartCanFinishPass(Session* s, int32_t group, uint8_t kind);
MsgCode CleanupPass(Session* s, int32_t group, uint8_t kind);

// --- Restart schedule
// ---------------------------------------------------------- Registers one move
// for the next start of the system: a delayed move on the NT family, a "rename"
// line of WININIT.INI on the 9x family. Reports nothing.
void ScheduleMoveAtRestart(Session* s, const Str* from, const Str* to);

// --- Entry paths (entry_paths.cpp)
// ----------------------------------------------- False when the group index is
// out of range or the path does not fit.
bool StagedFilePath(const Session* s, int32_t group, Str* out);
bool TargetFilePath(const Session* s, Str* out);
bool BackupFilePath(const Session* s, Str* out);

// --- Entry marks (entry_paths.cpp)
// ---------------------------------------------- Forgets every mark.
void MarksReset(Session* s);
// Makes room for the mark of the current entry; false when memory runs out.
bool MarksReserve(Session* s);
void MarkCurrent(Session* s, uint8_t bits);
uint8_t CurrentMarks(const Session* s);

// --- Backups made by this run (run_backups.cpp) ------------------------------
// Two groups may reach one folder through two spellings (the chosen folder
// and a registry value naming it), and so one file through two entries. A
// file this run moved into a backup folder may be the only copy of the
// user's original; it must never give way as a backup from an earlier run
// does. The passes know such a backup by the identity of the file, not by
// its path. The list is forgotten with the marks.
//
// Room for one more backup; false when memory runs out.
bool RunBackupsReserve(Session* s);
// Notes the file now at path as a backup this run made (after the move).
void RunBackupsRemember(Session* s, const char* path);
// True when the file at path is one this run moved into a backup folder.
bool RunBackupsHold(const Session* s, const char* path);

// --- Folders to flush (changed_folders.cpp) ----------------------------------
// A new name, a move or a deletion is on the disk once its folder has been
// flushed. The passes note the folders they change, and the apply run
// flushes them where later steps depend on them.
//
// Notes the folder holding path and every folder between it and the target
// folder of the group being walked (folders made for the entry).
void NoteChangedFolders(Session* s, const Str* path);
// Flushes every noted folder once and forgets them. False when the system
// reported a failure for any of them (or for one flushed at once since the
// last call): what the run changed there may not be on the disk.
bool FlushChangedFolders(Session* s);
// A noted folder the run has removed: its removal is a change in its
// parent, which is noted too, and there is nothing left of it to flush.
void NoteFolderRemoved(Session* s, const char* folder);
void ForgetChangedFolders(Session* s);

// --- The boundary (boundary.cpp) ---------------------------------------------
// 0, or 17 when a folder on the way of the current entry (below the target
// folder, or the backup folder and below it) is a link, which may lead out
// of the target folder. Called for every file entry before anything
// changes; remembers the folders it verified until forgotten.
MsgCode CheckEntryStaysInside(Session* s);
void ForgetCheckedFolders(Session* s);

// --- Folders the commit pass made and removed (folder_journal.cpp) -----------
// Forgets the journal and the folders of removed files, before a commit.
void ForgetFolderJournal(Session* s);
// FsCreateParentFolders, noting each folder made.
void CreateParentFoldersJournaled(Session* s, const Str* path);
// Notes the folders that hold a removed file's path (target file path).
void NoteRemovalFolders(Session* s, const Str* target);
// Where a file goes and a folder stands that holds the path of a removed
// file met earlier in this commit pass (a folder of the old release that is
// a file in the new one), removes it and the emptied folders below it,
// noting each. What still holds anything stays, and the move then fails.
void ClearEmptiedFolderInTheWay(Session* s, const Str* target);
// Removes the folders the commit made that are empty, and makes again the
// ones it removed, last first.
void UndoFolderJournal(Session* s);

// --- Folders made once (staging_folders.cpp) ----------------------------------
// FsCreateParentFolders for a staged or scratch file: folders known to be
// there are not asked for again, and the ones made are noted for
// RemoveStagingFolders.
void CreateStagingParents(Session* s, const char* path);
// Notes a folder made for staging (path[0..n)).
void NoteStagingFolderMade(Session* s, const char* path, int32_t n);
// Forgets which folders are there: the run removed one, or starts afresh.
void ForgetKnownFolders(Session* s);
// Removes every folder noted by CreateStagingParents that is empty, the
// innermost first, and forgets them. Each is tried once; one that still
// holds a file (a staged file left for the restart, or by a failed
// cleanup) stays.
void RemoveStagingFolders(Session* s);

// --- Rollback (rollback_cleanup.cpp) -------------------------------------------
// Undoes this run's commit whatever the order of its entries: takes out
// every file moved in, undoes the folder journal, then moves every file
// that went into the backup folder back.
void RollBackCommit(Session* s);

// --- Folders the run emptied (emptied_folders.cpp) ----------------------------
// After a successful run: removes every folder below a target folder that
// held a file this run moved into the backup folder, that is empty now, and
// under which no file entry lies. Reports nothing.
void RemoveEmptiedFolders(Session* s);

// --- Replacements still pending (pending_moves.cpp) ----------------------------
// 0, or 7 when a move scheduled for the next start of the system, not yet
// carried out, takes a file from a target folder (or below it) or puts one
// there; s->pending_move then holds its path as the schedule spells it.
// Called before anything changes.
MsgCode RefuseWhileRestartMovesPending(Session* s);

// Writes the 9x family's restart schedule (WININIT.INI) out of the profile
// cache to the disk; nothing on the NT family, whose delayed moves the
// system keeps itself.
void FlushRestartSchedule(Session* s);

#endif
