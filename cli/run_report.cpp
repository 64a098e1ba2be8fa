/*
 * Builds the per-entry report of an apply or check run, as text or as JSON. During the run a
 * RunRecorder keeps, for each entry ordinal, the message codes that matter here and the index of
 * the source used. Afterwards EntryOutcomes walks the patch's groups again in the runner's order,
 * reading headers through the payload cursor and the session entry. It joins each entry's recorded
 * codes with its committed marks into an outcome word and flags. The folder helpers read the
 * session's emptied-folder list, and the printers turn all of this into lines or one JSON object.
 */
#include "cli/run_report.h"

#include <string.h>

#include <set>

#include "apply/passes.h"
#include "cli/patch_session.h"
#include "container/payload_stream.h"
#include "delta/crc32.h"
#include "fsutil/fsutil.h"
#include "payload/entry_pass.h"
#include "platform/tool_os.h"

namespace {

// An entry with no record has no codes, so every code counts as absent.
bool Has(const std::vector<MsgCode>* codes, MsgCode c) {
  if (!codes) return false;
  for (size_t i = 0; i < codes->size(); i++)
    if ((*codes)[i] == c) return true;
  return false;
}

// Every kind other than the three file kinds prints as registry.
const char* KindName(uint8_t kind) {
  switch (kind) {
    case kEntryPatched: return "patched";
    case kEntryNew: return "new";
    case kEntryRemoved: return "removed";
    default: return "registry";
  }
}

// An outcome missing from the table prints as its key.
const char* OutcomeWords(const char* outcome) {
  static const struct {
    const char* key;
    const char* words;
  } kWords[] = {
      {"already-updated", "already updated"},
      {"rebuilt", "rebuilt"},
      {"skipped", "no matching source; optional, skipped"},
      {"no-source", "no matching source"},
      {"created", "created"},
      {"removed", "moved into the backup folder"},
      {"already-gone", "already gone"},
      {"failed", "failed"},
      {"not-reached", "not reached"},
      {"set", "values set"},
      {"not-set", "not run"},
  };
  for (const auto& w : kWords)
    if (!strcmp(w.key, outcome)) return w.words;
  return outcome;
}

// Why the files of the current entry's spanned sources would not serve,
// looked up as the staging pass looks (the target folder, then the backup
// folder); a file that serves is left out. Moves the payload cursor.
std::vector<std::string> SpanFaults(Session* s, int32_t group) {
  std::vector<std::string> out;
  const CurrentEntry* e = &s->entry;
  std::vector<uint8_t> buf(kCrcPiece);
  for (int32_t k = 0; k < e->source_count && k < kMaxSources; k++) {
    const SourceSlot* src = &e->source[k];
    // A source without spans, or whose spans cannot be reached, adds nothing.
    if (!src->span_count || !PayloadSeek(s, src->span_pos)) continue;
    for (int32_t i = 0; i < src->span_count; i++) {
      Str name, path;
      uint8_t tail[kSpanFileTailSize];
      // A failed read ends this source's list, but later sources are still checked.
      if (!PayloadReadString(s, &name) || !PayloadRead(s, tail, sizeof tail))
        break;
      // The tail holds the expected size first and then the CRC, each little-endian.
      const uint32_t size = LoadLe32(tail), crc = LoadLe32(tail + 4);
      std::string fault = "missing";
      // Pass 0 looks in the group folder, and pass 1 looks under the group's backup name inside
      // it; a file that matches in either place leaves no fault.
      for (int c = 0; c < 2; c++) {
        if (c == 0 ? !StrJoin2(&path, &s->groups.folder[group], &name)
                   : !StrJoin3(&path, &s->groups.folder[group],
                               &s->backup_name, &name))
          break;
        PlatformFile f = FsOpenForReading(s->os, path.s);
        if (!f) continue;
        uint32_t have = s->os->file_size(f);
        std::string why;
        // Size is checked before the CRC, so a file of the wrong size reads as, for example, "100
        // bytes, not 120" without its bytes being read.
        if (have != size)
          why = std::to_string(have) + " bytes, not " + std::to_string(size);
        else if (CrcFileWithHoleIn(s->os, f, 0, 0, buf.data(),
                                   (int32_t)buf.size()) != crc)
          why = "other bytes";
        s->os->close(f);
        if (why.empty()) {
          fault.clear();
          break;
        }
        // The target folder's file tells more than an older backup.
        if (c == 0 || fault == "missing") fault = why;
      }
      // A target file of the wrong size plus a backup with other bytes gives the target's size
      // fault; a missing target plus such a backup gives "other bytes".
      if (!fault.empty())
        out.push_back(Cp950ToUtf8(std::string(name.s, (size_t)name.len)) +
                      ": " + fault);
    }
  }
  return out;
}

}  // namespace

void RunRecorder::Note(MsgCode code) {
  // Only these five codes decide an outcome, and the rest are dropped; each is filed under the
  // entry the session is on at the time of the call.
  switch (code) {
    case kMsgUpdating:
    case kMsgNoSource:
    case kMsgOptionalMissing:
    case kMsgAlreadyUpdated:
    case kMsgDone:
      by_ordinal_[s_->entry_ordinal].push_back(code);
      break;
    default:
      break;
  }
}

void RunRecorder::NoteSource(int32_t source) {
  // A later call for the same entry replaces the source.
  source_[s_->entry_ordinal] = source;
}

int32_t RunRecorder::SourceOf(int32_t ordinal) const {
  auto it = source_.find(ordinal);
  return it == source_.end() ? -1 : it->second;
}

const std::vector<MsgCode>* RunRecorder::Of(int32_t ordinal) const {
  auto it = by_ordinal_.find(ordinal);
  return it == by_ordinal_.end() ? nullptr : &it->second;
}

std::vector<EntryOutcome> EntryOutcomes(Session* s, const RunRecorder& rec,
                                        MsgCode result) {
  std::vector<EntryOutcome> out;
  // A failed run, other than one in use or with a declined restart, has undone its work, so each
  // committed entry counts as rolled back.
  const bool undone = result != kOk && result != kMsgInUse &&
                      result != kMsgRestartDeclined;
  // A run that found an earlier run's replacements pending did not start:
  // it left nothing for the restart.
  const bool restart =
      (result == kMsgInUse || result == kMsgRestartDeclined) &&
      s->pending_move.len == 0;
  // Clamped so that a group count beyond the array cannot index past it.
  int32_t last = s->groups.last < kMaxGroups ? s->groups.last : kMaxGroups - 1;
  int32_t ordinal = 0;
  // Per group, the names the patch removes and the entries made from a
  // file elsewhere: the first made from a removed name moved there.
  std::vector<std::set<std::string>> removed(kMaxGroups);
  std::vector<size_t> from_elsewhere;
  // The runner's walk (payload/entry_pass.cpp), numbering alike, without
  // its staging folders.
  for (int32_t g = 0; g <= last; g++) {
    PayloadSeek(s, s->groups.body_pos[g]);
    // Ordinals only move forward: each group starts at its recorded first ordinal, or later if
    // earlier groups ran past it.
    if (ordinal < s->groups.first_ordinal[g]) ordinal = s->groups.first_ordinal[g];
    // A group whose backup name cannot be read or leads outside its folder gets no entries in the
    // report.
    if (!PayloadReadString(s, &s->backup_name) ||
        !PayloadNameStaysInside(s->backup_name.s, s->backup_name.len))
      continue;
    for (;; ordinal++) {
      uint8_t kind = 0;
      if (!ReadNextEntryHeader(s, &kind) || kind == kEntryEnd) break;
      EntryOutcome e;
      e.group = g;
      e.kind = kind;
      if (kind != kEntryRegistry)
        e.name = Cp950ToUtf8(std::string(s->entry.name.s, (size_t)s->entry.name.len));
      // Ordinals beyond the recorded range, or a session with no marks at all, count as having no
      // marks.
      uint8_t marks = ordinal < s->committed_marks_cap && s->committed_marks
                          ? s->committed_marks[ordinal]
                          : 0;
      const std::vector<MsgCode>* codes = rec.Of(ordinal);
      switch (kind) {
        case kEntryPatched: {
          int32_t k = rec.SourceOf(ordinal);
          // A source is named only when its name differs from the entry's own; these entries are
          // kept for the moved-or-copied pass below.
          if (k >= 0 && k < s->entry.source_count && k < kMaxSources) {
            const Str* n = &s->entry.source[k].name;
            if (n->len != s->entry.name.len ||
                memcmp(n->s, s->entry.name.s, (size_t)n->len) != 0) {
              e.from = Cp950ToUtf8(std::string(n->s, (size_t)n->len));
              from_elsewhere.push_back(out.size());
            }
          }
        }
          // Earlier tests win: an entry both started and done is rebuilt, and one started but
          // never done is failed.
          e.outcome = Has(codes, kMsgAlreadyUpdated) ? "already-updated"
                      : Has(codes, kMsgDone)         ? "rebuilt"
                      : Has(codes, kMsgNoSource)
                          ? (s->entry.optional ? "skipped" : "no-source")
                      : Has(codes, kMsgUpdating) ? "failed"
                                                 : "not-reached";
          // Span faults are looked up only when no source matched; this moves the payload cursor,
          // and the seek to end_pos below sets it right again.
          if (Has(codes, kMsgNoSource)) e.span_faults = SpanFaults(s, g);
          break;
        case kEntryNew:
          e.outcome = Has(codes, kMsgAlreadyUpdated) ? "already-updated"
                      : Has(codes, kMsgDone)         ? "created"
                      : Has(codes, kMsgUpdating)     ? "failed"
                                                     : "not-reached";
          break;
        case kEntryRemoved:
          removed[g].insert(e.name);
          // Moved aside means removed now; committed without being moved aside means the file was
          // already gone.
          e.outcome = (marks & kMarkMovedAside)   ? "removed"
                      : (marks & kMarkCommitted) ? "already-gone"
                                                 : "not-reached";
          break;
        default:
          e.outcome = result == kOk ? "set" : "not-set";
          break;
      }
      e.committed = (marks & kMarkCommitted) != 0;
      e.rolled_back = undone && e.committed;
      // Left for a restart: a removal that was not committed, or a staged file that was never
      // moved in.
      e.scheduled = restart && ((kind == kEntryRemoved && !e.committed) ||
                                ((marks & kMarkStaged) && !(marks & kMarkMovedIn)));
      out.push_back(e);
      // Skips the entry's body so the next header can be read.
      PayloadSeek(s, s->entry.end_pos);
    }
  }
  // Of the entries made from one removed file, the one that keeps its name
  // moved; so does the first, when none does. The others are copies.
  auto base = [](const std::string& n) {
    size_t b = n.find_last_of("\\/");
    return b == std::string::npos ? n : n.substr(b + 1);
  };
  // Two rounds: the first takes only entries whose base name equals their source's base name, the
  // second takes all; erase lets each removed name count once. With removed "a.dll" made into
  // "x/a.dll" and "b.dll", "x/a.dll" is moved and "b.dll" is copied.
  for (int same_name = 1; same_name >= 0; same_name--)
    for (size_t i : from_elsewhere) {
      EntryOutcome& e = out[i];
      if (!e.moved && (!same_name || base(e.from) == base(e.name)))
        e.moved = removed[e.group].erase(e.from) > 0;
    }

  return out;
}

std::string PendingMoveCause(const Session* s, MsgCode result) {
  // Only an in-use result with a pending move has this cause; any other case gives "".
  if (result != kMsgInUse || s->pending_move.len == 0) return "";
  return "cause: '" + tool_os::ShownPath(s->pending_move.s) +
         "' is still to be moved at the next start of Windows (a replacement "
         "scheduled earlier and not carried out yet): restart Windows, then "
         "apply again";
}

std::vector<std::string> RemovedFolders(const Session* s) {
  std::vector<std::string> out;
  const PathList* l = &s->emptied;
  for (int32_t at = 0; at < l->len;) {
    // Each record is one mark byte followed by a NUL-terminated path, so the next record starts
    // strlen + 2 bytes further on.
    const char* f = l->bytes + at + 1;
    // Removed folders, marked "*", go to the front, so they come out in the reverse order of the
    // list.
    if (l->bytes[at] == '*') out.insert(out.begin(), tool_os::ShownPath(f));
    at += (int32_t)strlen(f) + 2;
  }
  return out;
}

std::vector<std::string> EmptiedFoldersKept(const Session* s) {
  std::vector<std::string> out;
  const PathList* l = &s->emptied;
  for (int32_t at = 0; at < l->len;) {
    const char mark = l->bytes[at];
    const char* f = l->bytes + at + 1;
    at += (int32_t)strlen(f) + 2;
    // Only folders marked "+" are looked at.
    if (mark != '+') continue;
    std::string shown = tool_os::ShownPath(f);
    std::vector<std::string> names;
    std::string why;
    // A folder that holds something stays by design (a user's own file).
    if (!tool_os::ListFolder(shown, &names, &why) || !names.empty()) continue;
    bool known = false;
    // Whether some program holds the folder only chooses the wording; both cases are reported.
    const bool held = tool_os::DiskHeldOpen(tool_os::DiskKey(f), &known, &why);
    out.insert(out.begin(),
               "the emptied folder '" + shown + "' stays: " +
                   (held ? "another program holds it open (as its current "
                           "folder, or a handle that does not share its "
                           "deletion); remove it once that program has let go"
                         : "it could not be removed"));
  }
  return out;
}

void PrintEntriesText(FILE* out, const std::vector<EntryOutcome>& entries) {
  for (const EntryOutcome& e : entries) {
    std::string from;
    // Whether the entry was moved or copied comes from the pass at the end of EntryOutcomes.
    if (!e.from.empty())
      from = std::string(e.moved ? ", moved" : ", copied") + " from " + e.from;
    for (const std::string& f : e.span_faults) from += "; spanned " + f;
    // Rolled back wins over committed; removed entries get no committed note, because their
    // outcome words already say it.
    fprintf(out, "  %-9s %s%s%s%s%s%s\n", KindName(e.kind), e.name.c_str(),
            e.name.empty() ? "" : ": ", OutcomeWords(e.outcome), from.c_str(),
            e.rolled_back ? ", committed and rolled back"
            : e.committed && e.kind != kEntryRemoved ? ", committed"
                                                     : "",
            e.scheduled ? ", left for a restart" : "");
  }
}

void PrintRunJson(FILE* out, const char* command, const Session* s,
                  MsgCode result, const std::vector<std::string>& log,
                  const std::vector<EntryOutcome>& entries,
                  const OverlayStats* space) {
  // The result is the numeric message code, and message is null on success.
  fprintf(out, "{\n  \"command\": %s,\n  \"result\": %d,\n",
          JsonQuote(command).c_str(), (int)result);
  fprintf(out, "  \"message\": %s,\n",
          result == kOk ? "null" : JsonQuote(MessageUtf8(s, result)).c_str());
  // The space block appears only when stats were given.
  if (space) {
    fprintf(out, "  \"space\": {\"needed\": %llu, \"free\": ",
            (unsigned long long)space->peak_bytes);
    if (space->free_known)
      fprintf(out, "%llu},\n", (unsigned long long)space->free_bytes);
    else
      fprintf(out, "null},\n");
    fprintf(out, "  \"not_foreseen\": [");
    for (size_t i = 0; i < space->notes.size(); i++)
      fprintf(out, "%s%s", i ? ", " : "", JsonQuote(space->notes[i]).c_str());
    fprintf(out, "],\n");
  }
  fprintf(out, "  \"log\": [");
  for (size_t i = 0; i < log.size(); i++)
    fprintf(out, "%s\n    %s", i ? "," : "", JsonQuote(log[i]).c_str());
  // Log and entry items each go on their own line, and the closing bracket is indented only when
  // the list has items.
  fprintf(out, "%s],\n  \"entries\": [", log.empty() ? "" : "\n  ");
  for (size_t i = 0; i < entries.size(); i++) {
    const EntryOutcome& e = entries[i];
    // Registry entries have a null name, and move is null when the entry has no other source.
    fprintf(out,
            "%s\n    {\"group\": %d, \"kind\": %s, \"name\": %s, "
            "\"outcome\": %s, \"committed\": %s, \"rolled_back\": %s, "
            "\"scheduled\": %s, \"from\": %s, \"move\": %s, "
            "\"span_faults\": [",
            i ? "," : "", (int)e.group, JsonQuote(KindName(e.kind)).c_str(),
            e.kind == kEntryRegistry ? "null" : JsonQuote(e.name).c_str(),
            JsonQuote(e.outcome).c_str(), e.committed ? "true" : "false",
            e.rolled_back ? "true" : "false", e.scheduled ? "true" : "false",
            e.from.empty() ? "null" : JsonQuote(e.from).c_str(),
            e.from.empty() ? "null" : e.moved ? "\"moved\"" : "\"copied\"");
    for (size_t k = 0; k < e.span_faults.size(); k++)
      fprintf(out, "%s%s", k ? ", " : "", JsonQuote(e.span_faults[k]).c_str());
    fprintf(out, "]}");
  }
  fprintf(out, "%s],\n  \"removed_folders\": [", entries.empty() ? "" : "\n  ");
  // removed_folders comes from the session's list, not from the entries.
  std::vector<std::string> folders = RemovedFolders(s);
  for (size_t i = 0; i < folders.size(); i++)
    fprintf(out, "%s%s", i ? ", " : "", JsonQuote(folders[i]).c_str());
  fprintf(out, "]\n}\n");
}
