// What an apply run did to each entry, told from the run itself: the
// messages the staging pass logged for the entry and the marks the staging
// and commit passes left (apply/passes.h). `apply` reports the run it made
// on the disk, `check` the same run made over the overlay table, so the two
// reports come from one code path and agree wherever the overlay foresees
// the disk.
#ifndef SELFPATCH_CLI_RUN_REPORT_H
#define SELFPATCH_CLI_RUN_REPORT_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "cli/overlay_platform.h"
#include "core/session.h"

// Collects the entry messages of a run: hand each message code the log is
// given (hooks.message) to Note.
class RunRecorder {
 public:
  explicit RunRecorder(Session* s) : s_(s) {}
  void Note(MsgCode code);
  // Hand each source the staging pass starts a chain from (hooks.source_used)
  // to NoteSource.
  void NoteSource(int32_t source);
  const std::vector<MsgCode>* Of(int32_t ordinal) const;
  int32_t SourceOf(int32_t ordinal) const;  // -1 when none started a chain

 private:
  Session* s_;
  std::map<int32_t, std::vector<MsgCode>> by_ordinal_;
  std::map<int32_t, int32_t> source_;
};

struct EntryOutcome {
  int32_t group = 0;
  uint8_t kind = 0;
  std::string name;  // UTF-8; empty for registry entries
  // already-updated, rebuilt, skipped, no-source, created, removed,
  // already-gone, failed, not-reached, set, not-set
  const char* outcome = "";
  bool committed = false;    // the commit pass took it
  bool rolled_back = false;  // and the run's failure put it back
  bool scheduled = false;    // left for the restart
  // A patched file rebuilt from an old file at another path: that path
  // (UTF-8), and whether the patch removes it (moved) or keeps it (copied).
  std::string from;
  bool moved = false;
  // A patched file that found no source: each file of its spanned sources
  // that would not serve, as "NAME: missing", "NAME: N bytes, not M" or
  // "NAME: other bytes" (UTF-8, NAME below the target folder).
  std::vector<std::string> span_faults;
};

// Every entry of the payload, in payload order, after the run ended with
// result. Reads the payload stream; nothing else.
std::vector<EntryOutcome> EntryOutcomes(Session* s, const RunRecorder& rec,
                                        MsgCode result);

// One line per entry ("  patched   app.dll: rebuilt, committed").
void PrintEntriesText(FILE* out, const std::vector<EntryOutcome>& entries);

// The folders the run removed once it had emptied them (UTF-8, as the run
// named them), innermost first.
// The cause line of a run that did not start because moves scheduled for
// the next start of Windows still reach into a target folder (7, with
// s->pending_move): names that path. "" for any other run.
std::string PendingMoveCause(const Session* s, MsgCode result);

std::vector<std::string> RemovedFolders(const Session* s);

// The folders a successful run emptied and meant to remove but could not,
// innermost first, one sentence each that says why: Linux removes every
// such folder it may write to, Windows none that another program holds
// open (as its current folder, say). The run has succeeded all the same.
std::vector<std::string> EmptiedFoldersKept(const Session* s);

// The JSON report of a run (README, "Reports for scripts"). space is null
// for a run on the disk; with it come "space" and "not_foreseen".
void PrintRunJson(FILE* out, const char* command, const Session* s,
                  MsgCode result, const std::vector<std::string>& log,
                  const std::vector<EntryOutcome>& entries,
                  const OverlayStats* space);

#endif
