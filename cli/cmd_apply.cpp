// selfpatch apply PATCH [FOLDER] [--yes] [--registry FILE.reg] [--json]
//
// Runs the whole apply run of the patch at the end of PATCH on FOLDER (the
// current folder by default), as the Windows program does, over the POSIX
// platform without its restart services: Linux keeps no schedule of moves
// for the next start, so a file that cannot be moved aside fails the run
// (8) and everything is moved back. Moves the Windows program left for
// Wine's next start that reach into FOLDER keep the run from starting (7,
// the cause line naming the file): they would undo it. Every log line is
// printed in UTF-8: progress on stdout, in large pieces when it comes fast
// (cli/output.h); failures and warnings on stderr as soon as they are
// complete, followed by one line with the system's cause of a failure
// where the platform recorded one. The exit status is the run's
// result: 0 when applied, otherwise its message code. Usage errors, and a
// FOLDER that another run holds, exit with 2, a code no message has.
//
// SIGINT, SIGTERM and SIGHUP cancel the run (cli/interrupts.h); output that
// cannot be written (a closed pipe, a terminal gone) is lost, never the
// run. While the run works on FOLDER it holds a lock on it, which
// `selfpatch clean` respects and a second apply on the same folder is
// refused by.
//
// --yes is accepted and changes nothing: there is no restart question
// without a restart schedule.
//
// With --json the log lines and each entry's outcome come as one JSON
// object at the end (cli/run_report.h) instead of line by line.
//
// Without --registry the registry is empty; with it the REGEDIT4 file is
// loaded before the run and the whole registry written back to it after,
// flushed to the disk; should that fail after a run that succeeded, the
// exit status is 41 (the registry could not be written).
#include "cli/cmd_apply.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "apply/apply_run.h"
#include "cli/commands.h"
#include "cli/interrupts.h"
#include "cli/output.h"
#include "cli/patch_session.h"
#include "cli/run_registry.h"
#include "cli/run_report.h"
#include "messages/log.h"
#include "platform/tool_os.h"

namespace {

struct Console {
  FILE* out;
  FILE* err;
  bool yes;
  bool json;
  RunRecorder* rec;
  std::vector<std::string> lines;
  LogSorter* sorter;
  std::string cause;  // noted when the run's failure is logged
};

void OnLineDone(void* ctx, const char* line) {
  Console* c = (Console*)ctx;
  if (c->json) {
    c->lines.push_back(Cp950ToUtf8(line));
    return;
  }
  c->sorter->Line(line);
}

// The failure is logged before the rollback and the cleanup run, whose
// own file operations would otherwise overwrite the platform's record of
// the call that failed.
void OnSource(void* ctx, int32_t source) {
  ((Console*)ctx)->rec->NoteSource(source);
}

void OnMessage(void* ctx, MsgCode code) {
  Console* c = (Console*)ctx;
  c->rec->Note(code);
  if (c->sorter->Message(code)) c->cause = tool_os::CauseLine();
}

void OnPassStarts(void* ctx) { ((Console*)ctx)->sorter->PassStarts(); }

void OnPump(void* ctx) { ((Console*)ctx)->sorter->Pump(); }

bool OnAsk(void* ctx, const char* text, const char* caption, uint32_t) {
  Console* c = (Console*)ctx;
  c->sorter->Flush();
  fprintf(c->err, "[%s]%s\n-> %s\n", Cp950ToUtf8(caption).c_str(),
          Cp950ToUtf8(text).c_str(), c->yes ? "Yes (--yes)" : "No");
  return c->yes;
}

}  // namespace

int ApplyMain(int argc, char** argv, FILE* out, FILE* err) {
  PatchArgs o;
  int status;
  if (!ReadPatchArgs("selfpatch apply", true, argc, argv, &o, err, &status))
    return status;
  tool_os::ForgetFailure();

  // An exclusive hold on the folder for the length of the run (or nothing,
  // when the folder cannot be opened: the run itself reports that).
  bool busy = false;
  tool_os::FolderLock lock;
  lock.Take(o.folder, &busy);
  if (busy) {
    fprintf(err,
            "selfpatch apply: %s: another selfpatch run is working on this "
            "folder\n",
            o.folder);
    return 2;
  }

  PatchSession ps;
  MsgCode rc = ps.Open("selfpatch apply", o.patch, o.folder, err);
  if (rc != kOk) {
    // A script still gets its object: the run never started.
    if (o.json) PrintRunJson(out, "apply", ps.s(), rc, {}, {}, nullptr);
    return rc;
  }
  Session* s = ps.s();
  RunRecorder rec(s);
  Console console;
  console.out = out;
  console.err = err;
  console.yes = o.yes;
  console.json = o.json;
  console.rec = &rec;
  LogSorter sorter(s, out, err);
  console.sorter = &sorter;
  s->hooks.ctx = &console;
  s->hooks.line_done = OnLineDone;
  s->hooks.ask = OnAsk;
  s->hooks.message = OnMessage;
  s->hooks.source_used = OnSource;
  s->hooks.pass_starts = OnPassStarts;
  s->hooks.pump = OnPump;
  s->cancel_each_entry = true;

  int signal = 0;
  {
    fflush(err);
    // A line per file of a large tree: out's lines go in large pieces.
    std::unique_ptr<HeldOutput> held(new HeldOutput);
    InterruptGuard guard(&s->cancel, fileno(err), o.folder);
    if (!o.json) {
      sorter.Hold(held.get());
      guard.WriteFirstOnStop(held.get());
    }
    tool_os::ForgetFailure();
    rc = ApplyRun(s);
    // As the window's Apply action does after a run that succeeded.
    if (rc == kOk) LogMessage(s, kMsgSuccess);
    // The line still open at the end (a failure text without a final
    // break).
    const Str* pending = &s->log.pending;
    if (strspn(pending->s, " ") < (size_t)pending->len)
      OnLineDone(&console, pending->s);
    sorter.Flush();
    s->hooks.message = nullptr;
    const MsgCode run_rc = rc;
    std::string waiting = PendingMoveCause(s, rc);
    if (!waiting.empty()) console.cause = waiting;
    if (rc != kOk && !console.cause.empty())
      fprintf(err, "selfpatch apply: %s\n", console.cause.c_str());
    if (rc == kOk)
      for (const std::string& kept : EmptiedFoldersKept(s))
        fprintf(err, "selfpatch apply: %s\n", kept.c_str());

    // The registry takes the values the run wrote after the files. Once
    // the run has succeeded nothing is undone: a registry file that cannot
    // be written, or whose flush fails, leaves the patch applied and its
    // registry values maybe not on the disk, which is no success.
    std::string error;
    if (!RunRegistryEnd(o.registry, &error)) {
      fprintf(err, "selfpatch apply: %s\n", error.c_str());
      if (rc == kOk) {
        fprintf(err,
                "selfpatch apply: the files are updated, but the registry "
                "values may not be on the disk\n");
        rc = kMsgRegistryAccess;
      }
    }
    if (o.json)
      PrintRunJson(out, "apply", s, rc, console.lines,
                   EntryOutcomes(s, rec, run_rc), nullptr);
    signal = guard.Signal();
  }
  if (signal != 0) {
    std::string name = SignalName(signal);
    if (rc == kMsgCancelled)
      fprintf(err,
              "selfpatch apply: stopped by %s; every change was undone\n",
              name.c_str());
    else if (rc == kOk)
      fprintf(err,
              "selfpatch apply: %s came after the last step; the patch is "
              "applied completely\n",
              name.c_str());
  }
  fflush(out);
  fflush(err);
  return rc;
}

int CmdApply(int argc, char** argv) {
  return ApplyMain(argc, argv, stdout, stderr);
}
