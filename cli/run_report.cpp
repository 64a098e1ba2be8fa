#include "cli/run_report.h"

#include <string.h>

#include "apply/passes.h"
#include "cli/patch_session.h"
#include "container/payload_stream.h"
#include "payload/entry_pass.h"

namespace {

bool Has(const std::vector<MsgCode>* codes, MsgCode c) {
  if (!codes) return false;
  for (size_t i = 0; i < codes->size(); i++)
    if ((*codes)[i] == c) return true;
  return false;
}

const char* KindName(uint8_t kind) {
  switch (kind) {
    case kEntryPatched: return "patched";
    case kEntryNew: return "new";
    case kEntryRemoved: return "removed";
    default: return "registry";
  }
}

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

}  // namespace

void RunRecorder::Note(MsgCode code) {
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

const std::vector<MsgCode>* RunRecorder::Of(int32_t ordinal) const {
  auto it = by_ordinal_.find(ordinal);
  return it == by_ordinal_.end() ? nullptr : &it->second;
}

std::vector<EntryOutcome> EntryOutcomes(Session* s, const RunRecorder& rec,
                                        MsgCode result) {
  std::vector<EntryOutcome> out;
  const bool undone = result != kOk && result != kMsgInUse &&
                      result != kMsgRestartDeclined;
  const bool restart = result == kMsgInUse || result == kMsgRestartDeclined;
  int32_t last = s->groups.last < kMaxGroups ? s->groups.last : kMaxGroups - 1;
  int32_t ordinal = 0;
  // The runner's walk (payload/entry_pass.cpp), numbering alike, without
  // its staging folders.
  for (int32_t g = 0; g <= last; g++) {
    PayloadSeek(s, s->groups.body_pos[g]);
    if (ordinal < s->groups.first_ordinal[g]) ordinal = s->groups.first_ordinal[g];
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
      uint8_t marks = ordinal < s->committed_marks_cap && s->committed_marks
                          ? s->committed_marks[ordinal]
                          : 0;
      const std::vector<MsgCode>* codes = rec.Of(ordinal);
      switch (kind) {
        case kEntryPatched:
          e.outcome = Has(codes, kMsgAlreadyUpdated) ? "already-updated"
                      : Has(codes, kMsgDone)         ? "rebuilt"
                      : Has(codes, kMsgNoSource)
                          ? (s->entry.optional ? "skipped" : "no-source")
                      : Has(codes, kMsgUpdating) ? "failed"
                                                 : "not-reached";
          break;
        case kEntryNew:
          e.outcome = Has(codes, kMsgAlreadyUpdated) ? "already-updated"
                      : Has(codes, kMsgDone)         ? "created"
                      : Has(codes, kMsgUpdating)     ? "failed"
                                                     : "not-reached";
          break;
        case kEntryRemoved:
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
      e.scheduled = restart && ((kind == kEntryRemoved && !e.committed) ||
                                ((marks & kMarkStaged) && !(marks & kMarkMovedIn)));
      out.push_back(e);
      PayloadSeek(s, s->entry.end_pos);
    }
  }
  return out;
}

void PrintEntriesText(FILE* out, const std::vector<EntryOutcome>& entries) {
  for (const EntryOutcome& e : entries) {
    fprintf(out, "  %-9s %s%s%s%s%s\n", KindName(e.kind), e.name.c_str(),
            e.name.empty() ? "" : ": ", OutcomeWords(e.outcome),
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
  fprintf(out, "{\n  \"command\": %s,\n  \"result\": %d,\n",
          JsonQuote(command).c_str(), (int)result);
  fprintf(out, "  \"message\": %s,\n",
          result == kOk ? "null" : JsonQuote(MessageUtf8(s, result)).c_str());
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
  fprintf(out, "%s],\n  \"entries\": [", log.empty() ? "" : "\n  ");
  for (size_t i = 0; i < entries.size(); i++) {
    const EntryOutcome& e = entries[i];
    fprintf(out,
            "%s\n    {\"group\": %d, \"kind\": %s, \"name\": %s, "
            "\"outcome\": %s, \"committed\": %s, \"rolled_back\": %s, "
            "\"scheduled\": %s}",
            i ? "," : "", (int)e.group, JsonQuote(KindName(e.kind)).c_str(),
            e.kind == kEntryRegistry ? "null" : JsonQuote(e.name).c_str(),
            JsonQuote(e.outcome).c_str(), e.committed ? "true" : "false",
            e.rolled_back ? "true" : "false", e.scheduled ? "true" : "false");
  }
  fprintf(out, "%s]\n}\n", entries.empty() ? "" : "\n  ");
}
