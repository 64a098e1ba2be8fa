/*
 * Reads a patch payload into memory and walks it as the applier parses it, then prints what it
 * holds as text or JSON. ReadPayloadStream loads the whole payload from the session; WalkPayload
 * steps a Cursor from the group table through each group record and its entries, with ParseEntry
 * decoding each entry and ParseScript and ReadSpan handling registry scripts and spanned sources.
 * A Cursor stops at its first missing or refused field and keeps that reason, which becomes the
 * walk's problem, while what was read before it stays. After each group, Relate works out moves,
 * copies and emptied folders.
 */
#include "cli/info_payload.h"

#include <string.h>

#include <set>

#include "cli/patch_session.h"
#include "container/payload_stream.h"
#include "payload/entry_pass.h"
#include "payload/payload_state.h"

namespace {

// Reads the payload's little-endian fields, remembering the first place
// where something was missing.
class Cursor {
 public:
  // whole names what is read in messages ("the payload").
  Cursor(const std::string& p, uint32_t at, const char* whole = "the payload")
      : p_(p), at_(at), whole_(whole) {}
  bool ok() const { return ok_; }
  uint32_t pos() const { return at_; }
  // True while unread bytes remain.
  bool More() const { return at_ < p_.size(); }

  // Once a read has failed, every later read returns nullptr or zero without moving, so callers
  // may read a whole header and test ok() once. The bounds test avoids at + n overflowing: with 10
  // bytes, at 8 and n 4, 8 > 6 fails with "the payload ends inside" what.
  const uint8_t* Take(uint32_t n, const char* what) {
    if (!ok_) return nullptr;
    if (n > p_.size() || at_ > p_.size() - n) {
      ok_ = false;
      why_ = std::string(whole_) + " ends inside " + what;
      return nullptr;
    }
    const uint8_t* r = (const uint8_t*)p_.data() + at_;
    at_ += n;
    return r;
  }
  uint8_t U8(const char* what) {
    const uint8_t* b = Take(1, what);
    return b ? b[0] : 0;
  }
  uint16_t U16(const char* what) {
    const uint8_t* b = Take(2, what);
    return b ? LoadLe16(b) : 0;
  }
  uint32_t U32(const char* what) {
    const uint8_t* b = Take(4, what);
    return b ? LoadLe32(b) : 0;
  }
  // A payload string as the applier takes it: up to its first NUL.
  std::string Str(const char* what) {
    uint8_t n = U8(what);
    const uint8_t* b = Take(n, what);
    if (!b) return "";
    std::string s((const char*)b, n);
    size_t z = s.find('\0');
    return z == std::string::npos ? s : s.substr(0, z);
  }
  // Keeps the first reason when called after an earlier failure.
  void Fail(const std::string& why) {
    if (ok_) why_ = why;
    ok_ = false;
  }
  const std::string& why() const { return why_; }

 private:
  // Held by reference: the string must outlive the Cursor.
  const std::string& p_;
  uint32_t at_;
  const char* whole_;
  bool ok_ = true;
  std::string why_;
};

// Parses a registry script on its own cursor, so damage here sets script_problem without stopping
// the payload walk. The check value's root, subkey and value name come first, then a four-byte and
// a one-byte field that are read and dropped.
void ParseScript(const std::string& script, InfoEntry* e) {
  Cursor c(script, 0, "the script");
  e->check_root = c.U32("the check value");
  e->check_subkey = c.Str("the check value");
  e->check_value = c.Str("the check value");
  c.U32("the check value");
  c.U8("the check value");
  while (c.ok()) {
    InfoRegistryOp op;
    op.opcode = c.U8("the operations, before their end mark");
    // An opcode of zero ends the list. Opcodes other than 1 and 2 read nothing past their byte and
    // are kept with only the opcode, which the printers show as skipped.
    if (!c.ok() || op.opcode == 0) break;
    if (op.opcode == 1) {
      op.root = c.U32("an open-key operation");
      op.subkey = c.Str("an open-key operation");
    } else if (op.opcode == 2) {
      op.name = c.Str("a set-value operation");
      op.type = c.U32("a set-value operation");
      uint32_t n = c.U32("a set-value operation");
      const uint8_t* d = c.Take(n, "a set-value operation");
      if (d) op.data.assign((const char*)d, n);
    }
    // The operation that ran out of bytes is not kept; those parsed before it are.
    if (c.ok()) e->ops.push_back(op);
  }
  if (!c.ok()) e->script_problem = c.why();
}

// A spanned source's list, refused where the applier refuses it.
void ReadSpan(Cursor* c, const InfoEntry& e, InfoSource* s) {
  const std::string of = " of " + Cp950ToUtf8(e.name);
  // A spanned source is refused in an entry with holes before its list is read, so nothing of it
  // is consumed.
  if (e.flags & kEntryHasHoles) {
    c->Fail("a spanned source" + of + " in an entry with holes");
    return;
  }
  uint8_t n = c->U8("a span list");
  // The count byte must lie between kMinSpanFiles and kMaxSpanFiles; the read is tested first so a
  // missing byte keeps its own message.
  if (c->ok() && (n < kMinSpanFiles || n > kMaxSpanFiles)) {
    c->Fail("a span list" + of + " of " + std::to_string(n) + " files (2 to " +
            std::to_string(kMaxSpanFiles) + ")");
    return;
  }
  uint64_t sum = 0;
  for (uint8_t i = 0; i < n && c->ok(); i++) {
    InfoSpanFile f;
    f.name = c->Str("a span list");
    f.size = c->U32("a span list");
    f.crc = c->U32("a span list");
    if (c->ok() && !PayloadNameStaysInside(f.name.data(), (int32_t)f.name.size()))
      c->Fail("the span list" + of + " names \"" + Cp950ToUtf8(f.name) +
              "\", which is not a path inside the folder");
    sum += f.size;
    s->span.push_back(f);
  }
  // The joined files' sizes must add up to the source's old size: files of 300 and 700 bytes fit a
  // 1000-byte source.
  if (c->ok() && sum != s->record.old_size)
    c->Fail("the span list" + of + " holds " + std::to_string(sum) +
            " bytes, its source " + std::to_string(s->record.old_size));
}

// Reads one entry at the cursor and adds it to the walk's counts; returns false once the cursor
// has failed, and true with kind kEntryEnd at a group's end mark.
bool ParseEntry(Cursor* c, InfoEntry* e, PayloadInfo* info) {
  e->pos = c->pos();
  e->kind = c->U8("an entry");
  // A large entry is handled as patched from here on, with large set so the wide fields below take
  // a second word.
  e->large = e->kind == kEntryLarge;
  if (e->large) e->kind = kEntryPatched;
  // Kind 6's sizes, offsets and holes have a high half after the low one.
  auto wide = [&](uint64_t low, const char* what) {
    // The low word is read as the argument before this body runs, so the high half is read after
    // it, as stored.
    return e->large ? low | (uint64_t)c->U32(what) << 32 : low;
  };
  switch (e->kind) {
    case kEntryEnd:
      return c->ok();
    case kEntryPatched: {
      e->new_checksum = c->U32("a patched-file header");
      e->new_size = wide(c->U32("a patched-file header"),
                         "a patched-file header");
      e->stamp = c->U32("a patched-file header");
      // The two fields read and not kept here only advance the cursor past the header.
      c->U16("a patched-file header");
      uint16_t count = c->U16("a patched-file header");
      e->flags = c->U8("a patched-file header");
      c->U8("a patched-file header");
      if (e->flags & kEntryHasHoles) {
        e->hole_offset = wide(c->U32("a hole pair"), "a hole pair");
        e->hole_length = wide(c->U32("a hole pair"), "a hole pair");
      }
      e->name = c->Str("an entry name");
      // The loop stops at the first failed source; sources read before it are kept.
      for (uint16_t k = 0; k < count && c->ok(); k++) {
        InfoSource s;
        s.name = c->Str("a source name");
        const uint8_t* raw = c->Take(kSourceRecordSize, "a source record");
        if (!raw) break;
        SourceRecordDecode(raw, &s.record);
        // The fixed record holds the low word of the old size; a large entry's high word follows
        // the record.
        s.record.old_size = wide(s.record.old_size, "a source record");
        s.record.large = e->large;
        if (e->flags & kEntryHasHoles) {
          s.hole_offset = wide(c->U32("a hole pair"), "a hole pair");
          s.hole_length = wide(c->U32("a hole pair"), "a hole pair");
        }
        if (s.record.flags & kSourceSpanned) ReadSpan(c, *e, &s);
        if (!c->ok()) break;
        // data_pos is where this source's delta streams start, which the breakdown uses to split
        // them out.
        s.data_pos = c->pos();
        uint64_t total = 0;
        for (int i = 0; i < kStreamCount; i++) total += s.record.stream_len[i];
        // The stream lengths are summed in 64 bits, so five lengths near the 32-bit limit are
        // caught here rather than wrapping in Take.
        if (total > 0xFFFFFFFFu || !c->Take((uint32_t)total, "delta streams"))
          c->Fail("the delta streams of " + Cp950ToUtf8(e->name) +
                  " reach past the payload's end");
        info->delta_bytes += total;
        e->sources.push_back(s);
      }
      info->patched++;
      info->sources += e->sources.size();
      return c->ok();
    }
    case kEntryNew:
      e->name = c->Str("an entry name");
      e->data_length = c->U32("a new-file header");
      e->stamp = c->U32("a new-file header");
      c->U16("a new-file header");
      // data_pos marks where the new file's bytes begin within the payload.
      e->data_pos = c->pos();
      if (!c->Take(e->data_length, "new-file data"))
        c->Fail("the data of " + Cp950ToUtf8(e->name) +
                " reaches past the payload's end");
      info->new_file_bytes += e->data_length;
      info->added++;
      return c->ok();
    case kEntryRemoved:
      e->name = c->Str("an entry name");
      info->removed++;
      return c->ok();
    case kEntryRegistry: {
      e->data_length = c->U32("a registry entry");
      const uint8_t* d = c->Take(e->data_length, "a registry script");
      // The script is parsed from a copy of its bytes, so its cursor can report "the script" ends
      // rather than the payload.
      if (!d) return false;
      ParseScript(std::string((const char*)d, e->data_length), e);
      info->registry++;
      return c->ok();
    }
    default:
      // Only a kind read in full gets this message; a failed read keeps the reason already set.
      if (c->ok())
        c->Fail("entry kind " + std::to_string(e->kind) + " at payload position " +
                std::to_string(e->pos) + " is not one the applier knows");
      return false;
  }
}

const char* GroupKindName(uint8_t k) {
  switch (k) {
    case kGroupChosenFolder: return "chosen folder";
    case kGroupRegistryValue: return "registry value";
    case kGroupWindowsFolder: return "Windows folder";
    case kGroupSystemFolder: return "System folder";
  }
  return "unknown";
}

const char* EntryKindName(uint8_t k) {
  switch (k) {
    case kEntryPatched: return "patched";
    case kEntryNew: return "new";
    case kEntryRemoved: return "removed";
    case kEntryRegistry: return "registry";
  }
  return "?";
}

std::string RootName(uint32_t root) {
  switch (root) {
    case 0x80000000u: return "HKCR";
    case 0x80000001u: return "HKCU";
    case 0x80000002u: return "HKLM";
    case 0x80000003u: return "HKU";
    case 0x80000005u: return "HKCC";
  }
  // Any other root is shown as eight hexadecimal digits.
  char b[16];
  snprintf(b, sizeof b, "0x%08X", root);
  return b;
}

std::string TypeName(uint32_t t) {
  static const char* kNames[] = {"REG_NONE",     "REG_SZ",
                                 "REG_EXPAND_SZ", "REG_BINARY",
                                 "REG_DWORD",    "REG_DWORD_BIG_ENDIAN",
                                 "REG_LINK",     "REG_MULTI_SZ"};
  // Types 0 to 7 index the table directly; 11 is the only other named type.
  if (t < 8) return kNames[t];
  if (t == 11) return "REG_QWORD";
  return "type " + std::to_string(t);
}

std::string Hex(const std::string& d) {
  std::string s;
  char b[4];
  // Two lowercase digits per byte; the buffer holds them and the terminating NUL.
  for (unsigned char c : d) {
    snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

// A packed date and time: the high half holds years from 1980, month and day in 7, 4 and 5 bits,
// the low half hours, minutes and seconds in 5, 6 and 5 bits, seconds counted in steps of two.
// Zero means the entry has no stamp.
std::string StampText(uint32_t stamp) {
  if (stamp == 0) return "none";
  unsigned date = stamp >> 16, t = stamp & 0xFFFF;
  char b[32];
  snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9),
           (date >> 5) & 15, date & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2);
  return b;
}

std::string FlagsText(uint8_t f) {
  std::string s;
  if (f & kEntryHasHoles) s += ",holes";
  if (f & kEntryOptional) s += ",optional";
  if (f & kEntryQuiet) s += ",quiet";
  // Each name is added after a comma and the leading comma is dropped, so one flag prints bare.
  return s.empty() ? "none" : s.substr(1);
}

std::string SourceFlagsText(uint8_t f) {
  std::string s;
  if (f & kSourceSelfReference) s += ",self-reference";
  if (f & kSourceRawTrailers) s += ",raw trailers";
  if (f & kSourceSpanned) s += ",spanned";
  return s.empty() ? "none" : s.substr(1);
}

// A value's data as people read it.
std::string DataText(const InfoRegistryOp& op) {
  // String types 1 and 2 are quoted only when the data holds exactly one NUL, at its end; anything
  // else falls through to hex.
  if ((op.type == 1 || op.type == 2) && !op.data.empty() &&
      op.data.back() == '\0' && op.data.find('\0') == op.data.size() - 1)
    return "\"" + Cp950ToUtf8(op.data.substr(0, op.data.size() - 1)) + "\"";
  // Type 4 is printed as a little-endian decimal only when it is exactly four bytes.
  if (op.type == 4 && op.data.size() == 4)
    return std::to_string(LoadLe32((const uint8_t*)op.data.data()));
  return "hex:" + Hex(op.data);
}

std::string Json(const std::string& utf8) { return JsonQuote(utf8); }

std::string JsonText(const std::string& cp950) { return Json(Cp950ToUtf8(cp950)); }

// Every folder a name lies in, outermost first ("a\\b\\c" gives "a",
// "a\\b"), walked by characters: a Big5 trail byte may be a backslash.
std::vector<std::string> FoldersOf(const std::string& name) {
  std::vector<std::string> out;
  for (size_t i = 0; i < name.size(); i++) {
    unsigned char c = (unsigned char)name[i];
    // A lead byte from 0x81 to 0xFE takes the next byte with it, so a trail byte equal to a
    // backslash splits nothing; a lead byte at the very end stands alone.
    if (c >= 0x81 && c <= 0xFE && i + 1 < name.size()) {
      i++;
      continue;
    }
    if (c == '\\') out.push_back(name.substr(0, i));
  }
  return out;
}

std::string BaseName(const std::string& name) {
  std::vector<std::string> f = FoldersOf(name);
  // The base name starts one past the backslash that ends the innermost folder.
  return f.empty() ? name : name.substr(f.back().size() + 1);
}

// Moves, copies and the folders the run would empty, as the applier does
// them (apply/emptied_folders.cpp).
void Relate(InfoGroup* g, PayloadInfo* info) {
  std::set<std::string> removed;
  // left starts as every removed name; each removed file can be claimed by one move only, since
  // erasing it from left succeeds once.
  for (const InfoEntry& e : g->entries)
    if (e.kind == kEntryRemoved) removed.insert(e.name);
  std::set<std::string> left = removed;
  std::vector<std::string> candidates;
  std::set<std::string> seen, held;
  // Folders of removed entries become candidates in first-seen order; folders holding a patched or
  // new entry are held and will not be reported as emptied.
  for (InfoEntry& e : g->entries) {
    if (e.kind == kEntryRemoved) {
      for (const std::string& f : FoldersOf(e.name))
        if (seen.insert(f).second) candidates.push_back(f);
    } else if (e.kind == kEntryPatched || e.kind == kEntryNew) {
      for (const std::string& f : FoldersOf(e.name)) held.insert(f);
    }
    if (e.kind != kEntryPatched) continue;
    // from is the last source, counting back, that names a file other than the entry itself.
    for (size_t k = e.sources.size(); k-- > 0;) {
      const std::string& n = e.sources[k].name;
      if (n.empty() || n == e.name) continue;
      e.from = n;
      break;
    }
  }
  // Of the entries made from one removed file, the one that keeps its name
  // moved; so does the first, when none does. The others are copies.
  for (int same_name = 1; same_name >= 0; same_name--)
    for (InfoEntry& e : g->entries)
      if (!e.from.empty() && !e.moved &&
          (!same_name || BaseName(e.from) == BaseName(e.name)))
        e.moved = left.erase(e.from) > 0;
  // An entry whose source was never removed, or was claimed already, counts as copied.
  for (const InfoEntry& e : g->entries)
    if (!e.from.empty()) (e.moved ? info->moved : info->copied)++;
  // Candidates are taken in reverse, so for "a\\b\\c" the folder "a\\b" is listed before "a",
  // inner before outer.
  for (size_t i = candidates.size(); i-- > 0;)
    if (!held.count(candidates[i])) g->emptied_folders.push_back(candidates[i]);
}

}  // namespace

// Fills payload with the whole stream, in reads of at most 1 MiB: a 2.5 MiB payload takes reads of
// 1, 1 and 0.5 MiB. A failed or empty read returns false with payload partly filled.
bool ReadPayloadStream(Session* s, std::string* payload) {
  payload->clear();
  if (!s->payload) return false;
  uint32_t size = PayloadSize(s);
  if (size == kInvalidSize) return false;
  payload->resize(size);
  uint32_t at = 0;
  while (at < size) {
    int32_t want = size - at > (1u << 20) ? (1 << 20) : (int32_t)(size - at);
    int32_t got = 0;
    if (!PayloadReadAt(s, at, &(*payload)[at], want, &got) || got <= 0)
      return false;
    at += (uint32_t)got;
  }
  return true;
}

// group_table_pos is the offset at which group records begin within payload.
PayloadInfo WalkPayload(const std::string& payload, uint32_t group_table_pos) {
  PayloadInfo info;
  Cursor c(payload, group_table_pos);
  for (;;) {
    if (info.groups.size() >= kMaxGroups) {
      c.Fail("more than 20 groups");
      break;
    }
    InfoGroup g;
    g.pos = c.pos();
    g.kind = c.U8("a group record");
    g.flags = c.U8("a group record");
    // Only registry-value groups carry a root, subkey and value name before the backup folder
    // name.
    if (g.kind == kGroupRegistryValue) {
      g.root = c.U32("a group record");
      g.subkey = c.Str("a group record");
      g.value_name = c.Str("a group record");
    }
    g.backup = c.Str("a backup folder name");
    if (!c.ok()) break;
    // An unknown group kind fails the cursor, so no entries are read, but the group is still
    // related and listed.
    if (g.kind > kGroupSystemFolder)
      c.Fail("group kind " + std::to_string(g.kind) + " is not one the applier knows");
    while (c.ok()) {
      InfoEntry e;
      bool ok = ParseEntry(&c, &e, &info);
      // A failed entry is not added; the cursor has then failed too, which ends the loop.
      if (e.kind == kEntryEnd && ok) break;
      if (ok) g.entries.push_back(e);
    }
    Relate(&g, &info);
    info.groups.push_back(g);
    // Another group follows only when this group's 0x02 flag bit is set.
    if (!c.ok() || !(g.flags & 0x02)) break;
  }
  if (!c.ok()) info.problem = c.why();
  return info;
}

void PrintPayloadText(FILE* out, const PayloadInfo& info) {
  for (size_t gi = 0; gi < info.groups.size(); gi++) {
    const InfoGroup& g = info.groups[gi];
    fprintf(out, "group %zu: %s", gi, GroupKindName(g.kind));
    if (g.kind == kGroupRegistryValue)
      fprintf(out, " %s\\%s \"%s\"", RootName(g.root).c_str(),
              Cp950ToUtf8(g.subkey).c_str(), Cp950ToUtf8(g.value_name).c_str());
    fprintf(out, ", backup folder \"%s\", %zu entries\n",
            Cp950ToUtf8(g.backup).c_str(), g.entries.size());
    for (const InfoEntry& e : g.entries) {
      fprintf(out, "  %-8s ", EntryKindName(e.kind));
      if (e.kind == kEntryPatched) {
        fprintf(out, "%s: %llu bytes%s, CRC %08X, stamp %s, flags %s",
                Cp950ToUtf8(e.name).c_str(), (unsigned long long)e.new_size,
                e.large ? " (large)" : "", e.new_checksum,
                StampText(e.stamp).c_str(), FlagsText(e.flags).c_str());
        if (e.hole_length)
          fprintf(out, ", hole %llu+%llu", (unsigned long long)e.hole_offset,
                  (unsigned long long)e.hole_length);
        if (!e.from.empty())
          fprintf(out, ", %s from %s", e.moved ? "moved" : "copied",
                  Cp950ToUtf8(e.from).c_str());
        fprintf(out, "\n");
        // Sources are numbered from 1; an unnamed source is shown as "(entry name)".
        for (size_t k = 0; k < e.sources.size(); k++) {
          const InfoSource& s = e.sources[k];
          const SourceRecord& r = s.record;
          uint64_t total = 0;
          for (int i = 0; i < kStreamCount; i++) total += r.stream_len[i];
          fprintf(out,
                  "    source %zu: %s%s%s, %llu bytes, CRC %08X, streams "
                  "%u/%u/%u/%u/%u (%llu bytes), trailer group %u, block %u, "
                  "flags %s",
                  k + 1, s.name.empty() ? "" : "\"",
                  s.name.empty() ? "(entry name)" : Cp950ToUtf8(s.name).c_str(),
                  s.name.empty() ? "" : "\"", (unsigned long long)r.old_size,
                  r.old_checksum,
                  r.stream_len[0], r.stream_len[1], r.stream_len[2],
                  r.stream_len[3], r.stream_len[4], (unsigned long long)total,
                  r.trailer_group_size, r.insert_block_size,
                  SourceFlagsText(r.flags).c_str());
          if (s.hole_length)
            fprintf(out, ", hole %llu+%llu", (unsigned long long)s.hole_offset,
                    (unsigned long long)s.hole_length);
          fprintf(out, "\n");
          for (const InfoSpanFile& f : s.span)
            fprintf(out, "      spans \"%s\", %u bytes, CRC %08X\n",
                    Cp950ToUtf8(f.name).c_str(), f.size, f.crc);
        }
      } else if (e.kind == kEntryNew) {
        fprintf(out, "%s: %u bytes, stamp %s\n", Cp950ToUtf8(e.name).c_str(),
                e.data_length, StampText(e.stamp).c_str());
      } else if (e.kind == kEntryRemoved) {
        fprintf(out, "%s\n", Cp950ToUtf8(e.name).c_str());
      } else {
        fprintf(out, "%u bytes: check %s\\%s \"%s\"\n", e.data_length,
                RootName(e.check_root).c_str(),
                Cp950ToUtf8(e.check_subkey).c_str(),
                Cp950ToUtf8(e.check_value).c_str());
        for (const InfoRegistryOp& op : e.ops) {
          if (op.opcode == 1)
            fprintf(out, "    open %s\\%s\n", RootName(op.root).c_str(),
                    Cp950ToUtf8(op.subkey).c_str());
          else if (op.opcode == 2)
            fprintf(out, "    set \"%s\" %s %s\n", Cp950ToUtf8(op.name).c_str(),
                    TypeName(op.type).c_str(), DataText(op).c_str());
          else
            fprintf(out, "    opcode %u (skipped)\n", op.opcode);
        }
        if (!e.script_problem.empty())
          fprintf(out, "    damaged: %s; the registry pass would fail (1)\n",
                  e.script_problem.c_str());
      }
    }
    if (!g.emptied_folders.empty()) {
      fprintf(out, "  folders removed once the run has emptied them:\n");
      for (const std::string& f : g.emptied_folders)
        fprintf(out, "    %s\n", Cp950ToUtf8(f).c_str());
    }
  }
  // The moved and copied counts are printed only when either is nonzero.
  fprintf(out,
          "totals: %zu groups, %zu patched (%zu sources), %zu new, %zu "
          "removed, %zu registry%s; delta streams %llu bytes, new-file data "
          "%llu bytes\n",
          info.groups.size(), info.patched, info.sources, info.added,
          info.removed, info.registry,
          info.moved || info.copied
              ? (", " + std::to_string(info.moved) + " moved, " +
                 std::to_string(info.copied) + " copied")
                    .c_str()
              : "",
          (unsigned long long)info.delta_bytes,
          (unsigned long long)info.new_file_bytes);
  if (!info.problem.empty())
    fprintf(out, "problem: %s\n", info.problem.c_str());
}

void PrintInfoJson(FILE* out, const char* path, const ContainerFacts& f,
                   const std::string& notice, const std::string& description,
                   bool description_shown, uint32_t group_table_pos,
                   const PayloadInfo& info) {
  // Every name from the payload goes through Cp950ToUtf8 and then JSON quoting; each array element
  // after the first is preceded by a comma.
  fprintf(out, "{\n  \"file\": %s,\n  \"file_size\": %u,\n", Json(path).c_str(),
          f.file_size);
  const bool lzma = (f.flags & kContainerFlagLzma) != 0;
  // The container's offset is derived as its end less its length; the coder name checks the LZMA
  // flag before the deflate flag.
  fprintf(out,
          "  \"container\": {\"offset\": %u, \"length\": %u, \"deflated\": %s, "
          "\"coder\": \"%s\", \"lzma_dictionary\": ",
          f.container_end - f.container_length, f.container_length,
          (f.flags & 1) ? "true" : "false",
          lzma ? "lzma" : (f.flags & kContainerFlagDeflated) ? "deflate" : "stored");
  if (lzma)
    fprintf(out, "%u", f.lzma_dictionary);
  else
    fprintf(out, "null");
  fprintf(out, ", \"region_length\": %u, \"payload_length\": %u},\n",
          f.region_length, f.payload_length);
  // Loaded means whole: a digest that did not match fails the load.
  fprintf(out, "  \"sha256\": ");
  if (f.has_digest) {
    fputc('"', out);
    for (int i = 0; i < kSha256Size; i++) fprintf(out, "%02x", f.digest[i]);
    fprintf(out, "\",\n");
  } else {
    fprintf(out, "null,\n");
  }
  if (f.cert_size > 0)
    fprintf(out, "  \"certificates\": {\"offset\": %u, \"length\": %u},\n",
            f.cert_offset, f.cert_size);
  else
    fprintf(out, "  \"certificates\": null,\n");
  fprintf(out, "  \"notice\": %s,\n  \"description\": %s,\n",
          JsonText(notice).c_str(),
          description_shown ? JsonText(description).c_str() : "null");
  fprintf(out, "  \"group_table\": %u,\n  \"groups\": [", group_table_pos);
  for (size_t gi = 0; gi < info.groups.size(); gi++) {
    const InfoGroup& g = info.groups[gi];
    // Group and entry kinds are given both as numbers or names, so tools can match either.
    fprintf(out, "%s\n    {\"kind\": %u, \"kind_name\": %s, ", gi ? "," : "",
            g.kind, Json(GroupKindName(g.kind)).c_str());
    if (g.kind == kGroupRegistryValue)
      fprintf(out, "\"root\": %u, \"subkey\": %s, \"value\": %s, ", g.root,
              JsonText(g.subkey).c_str(), JsonText(g.value_name).c_str());
    fprintf(out, "\"backup\": %s, \"entries\": [", JsonText(g.backup).c_str());
    for (size_t ei = 0; ei < g.entries.size(); ei++) {
      const InfoEntry& e = g.entries[ei];
      fprintf(out, "%s\n      {\"kind\": %s", ei ? "," : "",
              Json(EntryKindName(e.kind)).c_str());
      // Registry entries have no name field; patched entries give from and move as null when no
      // source came from another file.
      if (e.kind != kEntryRegistry)
        fprintf(out, ", \"name\": %s", JsonText(e.name).c_str());
      if (e.kind == kEntryPatched) {
        fprintf(out, ", \"from\": %s, \"move\": %s",
                e.from.empty() ? "null" : JsonText(e.from).c_str(),
                e.from.empty() ? "null" : e.moved ? "\"moved\"" : "\"copied\"");
        fprintf(out,
                ", \"size\": %llu, \"large\": %s, \"crc\": %u, \"stamp\": %u, "
                "\"flags\": %u, \"optional\": %s, \"quiet\": %s, "
                "\"hole\": [%llu, %llu], \"sources\": [",
                (unsigned long long)e.new_size, e.large ? "true" : "false",
                e.new_checksum, e.stamp, e.flags,
                (e.flags & kEntryOptional) ? "true" : "false",
                (e.flags & kEntryQuiet) ? "true" : "false",
                (unsigned long long)e.hole_offset,
                (unsigned long long)e.hole_length);
        for (size_t k = 0; k < e.sources.size(); k++) {
          const InfoSource& s = e.sources[k];
          const SourceRecord& r = s.record;
          fprintf(out,
                  "%s\n        {\"name\": %s, \"size\": %llu, \"crc\": %u, "
                  "\"hole\": [%llu, %llu], \"streams\": [%u, %u, %u, %u, %u], "
                  "\"trailer_group_size\": %u, \"block\": %u, \"flags\": %u",
                  k ? "," : "", JsonText(s.name).c_str(),
                  (unsigned long long)r.old_size, r.old_checksum,
                  (unsigned long long)s.hole_offset,
                  (unsigned long long)s.hole_length,
                  r.stream_len[0], r.stream_len[1], r.stream_len[2],
                  r.stream_len[3], r.stream_len[4], r.trailer_group_size,
                  r.insert_block_size, r.flags);
          // The files a spanned source joins, null for an ordinary one.
          fprintf(out, s.span.empty() ? ", \"span\": null" : ", \"span\": [");
          for (size_t i = 0; i < s.span.size(); i++)
            fprintf(out, "%s{\"name\": %s, \"size\": %u, \"crc\": %u}",
                    i ? ", " : "", JsonText(s.span[i].name).c_str(),
                    s.span[i].size, s.span[i].crc);
          fprintf(out, s.span.empty() ? "}" : "]}");
        }
        fprintf(out, "]}");
      } else if (e.kind == kEntryNew) {
        fprintf(out, ", \"size\": %u, \"stamp\": %u}", e.data_length, e.stamp);
      } else if (e.kind == kEntryRemoved) {
        fprintf(out, "}");
      } else {
        fprintf(out,
                ", \"script_length\": %u, \"check\": {\"root\": %u, "
                "\"subkey\": %s, \"value\": %s}, \"ops\": [",
                e.data_length, e.check_root, JsonText(e.check_subkey).c_str(),
                JsonText(e.check_value).c_str());
        for (size_t k = 0; k < e.ops.size(); k++) {
          const InfoRegistryOp& op = e.ops[k];
          fprintf(out, "%s{\"opcode\": %u", k ? ", " : "", op.opcode);
          if (op.opcode == 1)
            fprintf(out, ", \"root\": %u, \"subkey\": %s", op.root,
                    JsonText(op.subkey).c_str());
          if (op.opcode == 2)
            fprintf(out, ", \"name\": %s, \"type\": %u, \"data\": %s",
                    JsonText(op.name).c_str(), op.type,
                    Json(Hex(op.data)).c_str());
          fprintf(out, "}");
        }
        fprintf(out, "], \"script_problem\": %s}",
                e.script_problem.empty() ? "null"
                                         : Json(e.script_problem).c_str());
      }
    }
    // A closing bracket goes on its own line only after a non-empty list.
    fprintf(out, "%s], \"emptied_folders\": [", g.entries.empty() ? "" : "\n    ");
    for (size_t i = 0; i < g.emptied_folders.size(); i++)
      fprintf(out, "%s%s", i ? ", " : "", JsonText(g.emptied_folders[i]).c_str());
    fprintf(out, "]}");
  }
  fprintf(out,
          "%s],\n  \"totals\": {\"groups\": %zu, \"patched\": %zu, "
          "\"sources\": %zu, \"new\": %zu, \"removed\": %zu, \"registry\": %zu, "
          "\"moved\": %zu, \"copied\": %zu, "
          "\"delta_bytes\": %llu, \"new_file_bytes\": %llu},\n",
          info.groups.empty() ? "" : "\n  ", info.groups.size(), info.patched,
          info.sources, info.added, info.removed, info.registry, info.moved,
          info.copied,
          (unsigned long long)info.delta_bytes,
          (unsigned long long)info.new_file_bytes);
  fprintf(out, "  \"problem\": %s\n}\n",
          info.problem.empty() ? "null" : Json(info.problem).c_str());
}
