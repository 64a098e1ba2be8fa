// selfpatch check PATCH [FOLDER] [--registry FILE.reg] [--json]
//
// A dry run: the apply run itself, every pass as `apply` runs it, over the
// overlay table (cli/overlay_platform.h), which reads the folder as it is
// and keeps every change to itself. What check reports is therefore what
// that run did: the log lines apply would print, each entry's outcome, the
// space the staged files take beside the target, and the result. The
// restart question is answered No, as apply answers it without --yes.
//
// What the disk cannot tell is not foreseen (cli/overlay_platform.h), and
// the report says so: always for other processes and disk errors, and for
// each name the overlay had to guess about.
//
// The exit status is the code apply would end with (0 when the patch would
// apply); 2 for usage errors.
#include "cli/cmd_check.h"

#include <string.h>

#include <string>
#include <vector>

#include "apply/apply_run.h"
#include "cli/commands.h"
#include "cli/overlay_platform.h"
#include "cli/patch_session.h"
#include "cli/run_report.h"
#include "messages/log.h"
#include "platform/platform.h"

namespace {

int64_t g_free_override = -1;

struct Console {
  Session* s;
  RunRecorder* rec;
  FILE* out;
  bool json;
  std::vector<std::string> lines;
};

void OnLine(void* ctx, const char* line) {
  Console* c = (Console*)ctx;
  c->lines.push_back(Cp950ToUtf8(line));
  if (!c->json) fprintf(c->out, "%s\n", c->lines.back().c_str());
}

bool OnAsk(void*, const char*, const char*, uint32_t) { return false; }

void OnSource(void* ctx, int32_t source) {
  ((Console*)ctx)->rec->NoteSource(source);
}

void OnMessage(void* ctx, MsgCode code) { ((Console*)ctx)->rec->Note(code); }

std::string Bytes(uint64_t n) {
  std::string d = std::to_string((unsigned long long)n);
  for (int i = (int)d.size() - 3; i > 0; i -= 3) d.insert((size_t)i, ",");
  return d + " bytes";
}

// Runs the apply run over the overlay, prints what it did and returns its
// result.
MsgCode Report(Session* s, const PatchArgs& o, FILE* out) {
  RunRecorder rec(s);
  Console console;
  console.s = s;
  console.rec = &rec;
  console.out = out;
  console.json = o.json;
  s->hooks.ctx = &console;
  s->hooks.line_done = OnLine;
  s->hooks.ask = OnAsk;
  s->hooks.message = OnMessage;
  s->hooks.source_used = OnSource;

  if (!o.json)
    fprintf(out, "The apply run on %s, every change kept in memory:\n",
            o.folder);
  OverlayWatchFolder(s->chosen_folder.s);
  MsgCode rc = ApplyRun(s);
  if (rc == kOk) LogMessage(s, kMsgSuccess);
  const Str* pending = &s->log.pending;
  if (strspn(pending->s, " ") < (size_t)pending->len) OnLine(&console, pending->s);
  s->hooks.message = nullptr;

  std::vector<EntryOutcome> entries = EntryOutcomes(s, rec, rc);
  OverlayStats space = OverlayStatsNow();
  if (o.json) {
    PrintRunJson(out, "check", s, rc, console.lines, entries, &space);
  } else {
    fprintf(out, "entries:\n");
    PrintEntriesText(out, entries);
    std::vector<std::string> folders = RemovedFolders(s);
    if (!folders.empty()) {
      fprintf(out, "folders the run empties and removes:\n");
      for (const std::string& f : folders) fprintf(out, "  %s\n", f.c_str());
    }
    fprintf(out, "space: the staged files take up to %s beside the target",
            Bytes(space.peak_bytes).c_str());
    if (space.free_known)
      fprintf(out, "; %s free\n", Bytes(space.free_bytes).c_str());
    else
      fprintf(out, "\n");
    if (rc == kOk)
      fprintf(out, "result: the run would apply the patch (%d entr%s)\n",
              (int)entries.size(), entries.size() == 1 ? "y" : "ies");
    else
      fprintf(out, "result: the run would fail with code %d: %s\n", (int)rc,
              MessageUtf8(s, rc).c_str());
    std::string waiting = PendingMoveCause(s, rc);
    if (!waiting.empty()) fprintf(out, "%s\n", waiting.c_str());
    fprintf(out,
            "not foreseen: changes other processes make before apply runs, "
            "and read or write errors of the disk\n");
    for (const std::string& note : space.notes)
      fprintf(out, "not foreseen: %s\n", note.c_str());
  }
  fflush(out);
  return rc;
}

}  // namespace

void CheckSetFreeSpaceForTests(int64_t bytes) { g_free_override = bytes; }

int CheckMain(int argc, char** argv, FILE* out, FILE* err) {
  PatchArgs o;
  int status;
  if (!ReadPatchArgs("selfpatch check", false, argc, argv, &o, err, &status))
    return status;
  OverlayBegin(PatchSessionTable(), g_free_override);
  MsgCode rc;
  {
    PatchSession ps(OverlayTable());
    rc = ps.Open("selfpatch check", o.patch, o.folder, err);
    if (rc != kOk) {
      if (o.json) PrintRunJson(out, "check", ps.s(), rc, {}, {}, nullptr);
    } else {
      rc = Report(ps.s(), o, out);
    }
  }
  OverlayEnd();
  return rc;
}

int CmdCheck(int argc, char** argv) {
  return CheckMain(argc, argv, stdout, stderr);
}
