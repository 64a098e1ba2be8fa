/*
 * Builds patched-file entries and sources for apply tests from plain version bytes, encoding each
 * delta with TestEncoder and filling in CRC registers and sizes. RestartRecorder copies a Platform
 * table and swaps its restart, profile, version, short-name and current-folder entries for free
 * functions that all reach the recorder through one global pointer. ApplyHarness builds that
 * recorder over a base table, gives the session built on it hooks that record pumps, questions and
 * completed lines, and runs ApplyRun. The remaining helpers filter scratch-folder snapshots, seed
 * and describe a registry-folder group, and report fault-table calls that failed.
 */
#include "support/apply_fixture.h"

#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "apply/apply_run.h"
#include "delta/crc32.h"
#include "messages/messages.h"
#include "support/fault_platform.h"
#include "support/test_encoder.h"

// Feeds one byte at a time so that bytes inside the hole can be skipped. The hole's end is
// computed in 64 bits so that offset plus length cannot wrap. For example, "abcd" with offset 1
// and length 2 gives the register of "ad". A zero length skips nothing, whatever the offset.
uint32_t CrcOf(const std::string& bytes, uint32_t hole_offset,
               uint32_t hole_length) {
  uint32_t reg = kCrcPreset;
  uint64_t size = bytes.size();
  uint64_t hole_end = (uint64_t)hole_offset + hole_length;
  for (uint64_t i = 0; i < size; i++) {
    if (hole_length != 0 && i >= hole_offset && i < hole_end) continue;
    reg = CrcUpdate(bytes.data() + i, 1, reg);
  }
  return reg;
}

writer::PatchedSource EncodedSource(const std::string& name,
                                    const EncodedDelta& d) {
  writer::PatchedSource src;
  src.name = name;
  src.record = d.record;
  for (int i = 0; i < kStreamCount; i++)
    src.streams[i] = std::string(d.stream[i].begin(), d.stream[i].end());
  return src;
}

writer::PatchedFile EncodedEntry(const std::string& name, const EncodedDelta& d) {
  writer::PatchedFile e;
  e.name = name;
  // The size comes from the delta's expected output, cut to 32 bits.
  e.new_size = (uint32_t)d.expected.size();
  e.new_checksum = d.new_checksum;
  e.sources.push_back(EncodedSource(name, d));
  return e;
}

writer::PatchedSource DeltaSource(const std::string& name,
                                  const std::string& old_bytes,
                                  const std::string& new_bytes) {
  Bytes old(old_bytes.begin(), old_bytes.end());
  TestEncoder enc(old);
  // "abc" to "abd" gives a copy of 2 and an insert of "d". "old" to "new" gives only an insert of
  // "new". "abc" to "ab" gives only a copy of 2.
  size_t prefix = 0;
  while (prefix < old_bytes.size() && prefix < new_bytes.size() &&
         old_bytes[prefix] == new_bytes[prefix])
    prefix++;
  if (prefix > 0) enc.Copy(0, (int32_t)prefix);
  if (prefix < new_bytes.size())
    enc.Insert(Bytes(new_bytes.begin() + (long)prefix, new_bytes.end()));
  writer::PatchedSource src = EncodedSource(name, enc.Finish());
  // The encoder's record is overwritten here, after EncodedSource has copied it, so the old
  // checksum and size describe old_bytes.
  src.record.old_checksum = CrcOf(old_bytes);
  src.record.old_size = (uint32_t)old_bytes.size();
  return src;
}

writer::PatchedFile ChainEntry(const std::string& name,
                               const std::vector<std::string>& versions,
                               uint8_t flags) {
  writer::PatchedFile e;
  e.name = name;
  e.flags = flags;
  const std::string& last = versions.back();
  e.new_size = (uint32_t)last.size();
  e.new_checksum = CrcOf(last);
  // Versions {"a","b","c"} give two sources, "a" to "b" and "b" to "c". A single version gives an
  // entry with no sources.
  for (size_t k = 0; k + 1 < versions.size(); k++)
    e.sources.push_back(DeltaSource("", versions[k], versions[k + 1]));
  return e;
}

writer::PatchedSource SpannedSource(
    const std::vector<std::pair<std::string, std::string>>& files,
    const std::string& new_bytes) {
  std::string joined;
  writer::PatchedSource src;
  for (const auto& f : files) {
    joined += f.second;
    src.span.push_back(writer::SpanFile{f.first, (uint32_t)f.second.size(),
                                        CrcOf(f.second)});
  }
  // Tries prefixes of new_bytes from longest to shortest, taking the first one found anywhere in
  // the joined files. For example, joined "abcdef" and new "cdx" stop at "cd", found at 2, which
  // gives a copy of (2, 2) and an insert of "x". When nothing matches, len ends at 0 and only the
  // insert is emitted.
  size_t len = std::min(joined.size(), new_bytes.size()), at = 0;
  for (; len > 0; len--) {
    at = joined.find(new_bytes.substr(0, len));
    if (at != std::string::npos) break;
  }
  TestEncoder enc(Bytes(joined.begin(), joined.end()));
  if (len > 0) enc.Copy((int32_t)at, (int32_t)len);
  if (len < new_bytes.size())
    enc.Insert(Bytes(new_bytes.begin() + (long)len, new_bytes.end()));
  // Encodes through EncodedSource only to borrow its record and streams. src keeps its own span
  // list and default name.
  writer::PatchedSource carried = EncodedSource("", enc.Finish());
  src.record = carried.record;
  src.record.old_checksum = CrcOf(joined);
  src.record.old_size = (uint32_t)joined.size();
  // The flag is ORed in after the record copy, so the encoder's own flags are kept.
  src.record.flags |= kSourceSpanned;
  for (int i = 0; i < kStreamCount; i++) src.streams[i] = carried.streams[i];
  return src;
}

writer::PatchedFile SpannedEntry(
    const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& files,
    const std::string& new_bytes, uint8_t flags) {
  // ChainEntry from an empty version sets the size, checksum and flags for new_bytes. Its one
  // source is then replaced by the spanned one.
  writer::PatchedFile e = ChainEntry(name, {"", new_bytes}, flags);
  e.sources[0] = SpannedSource(files, new_bytes);
  return e;
}

writer::PatchedFile FromElsewhere(const std::string& name,
                                  const std::string& from,
                                  const std::string& old_bytes,
                                  const std::string& new_bytes) {
  writer::PatchedFile e = ChainEntry(name, {old_bytes, new_bytes});
  e.sources[0].name = from;
  return e;
}

// --- Restart recorder --------------------------------------------------------

namespace {

// Table entries are plain function pointers with no context, so every Rec function below
// dereferences this pointer. They may run only while a recorder is alive.
RestartRecorder* g_recorder = nullptr;

uint32_t RecVersion(void) {
  // A nonzero forced version wins over the base table.
  if (g_recorder->version) return g_recorder->version;
  return g_recorder->base->version();
}

bool RecMoveAtRestart(const char* from, const char* to) {
  // Null paths are recorded as "". Each move is recorded, and it reports success without reaching
  // the system unless pass_delayed_moves is set.
  g_recorder->moves.emplace_back(from ? from : "", to ? to : "");
  if (g_recorder->pass_delayed_moves)
    return g_recorder->base->move_at_restart(from, to);
  return true;
}

bool RecWriteProfileString(const char* section, const char* key,
                           const char* value, const char* file) {
  if (!section) {
    // Every argument but the file null: the profile cache goes to the disk.
    g_recorder->profile_flushes.emplace_back(file ? file : "",
                                             g_recorder->profile.size());
    // A flush is forwarded as all-null arguments naming the redirect file, never the file the
    // caller named.
    if (!g_recorder->profile_file.empty())
      return g_recorder->base->write_profile_string(
          0, 0, 0, g_recorder->profile_file.c_str());
    return true;
  }
  RestartRecorder::ProfileLine l;
  l.section = section ? section : "";
  l.key = key ? key : "";
  l.value = value ? value : "";
  l.file = file ? file : "";
  // The line is recorded before, and whatever the result of, any forwarded write.
  g_recorder->profile.push_back(l);
  if (!g_recorder->profile_file.empty())
    return g_recorder->base->write_profile_string(
        section, key, value, g_recorder->profile_file.c_str());
  return true;
}

bool RecRequestRestart(void) {
  g_recorder->restart_requests++;
  // Each request is counted, whatever the answer.
  return g_recorder->accept_restart;
}

int32_t RecShortPath(const char* path, char* buf, int32_t cap) {
  auto it = g_recorder->short_names.find(path);
  if (it != g_recorder->short_names.end()) {
    // The returned length excludes the terminator. An entry "abc" fits cap 4, while cap 3 returns
    // 0.
    if ((int32_t)it->second.size() + 1 > cap) return 0;
    memcpy(buf, it->second.c_str(), it->second.size() + 1);
    return (int32_t)it->second.size();
  }
  if (g_recorder->short_paths_fail) {
    // What a failed call leaves in the buffer is not to be relied on.
    if (cap > 0) memset(buf, '#', (size_t)cap - 1), buf[cap - 1] = 0;
    return 0;
  }
  return g_recorder->base->short_path(path, buf, cap);
}

int32_t RecCurrentFolder(char* buf, int32_t cap) {
  const std::string& cur = g_recorder->current_folder;
  if (cur.empty()) return g_recorder->base->current_folder(buf, cap);
  if ((int32_t)cur.size() + 1 > cap) return 0;
  memcpy(buf, cur.c_str(), cur.size() + 1);
  return (int32_t)cur.size();
}

// The schedule read back: the recorded moves and "rename" lines the
// restart has not carried out yet; with pass_delayed_moves, the base
// table's, where the moves went.
int32_t RecRestartMovePath(int32_t i, char* buf, int32_t cap) {
  const RestartRecorder* r = g_recorder;
  if (r->pass_delayed_moves)
    return r->base->restart_move_path ? r->base->restart_move_path(i, buf, cap)
                                      : 0;
  // Each pending move adds its from, then its to, with empty ones dropped. Each pending "rename"
  // line adds its value, then its key unless the key is "NUL". An index past the end returns 0,
  // and a buffer too small returns -1.
  std::vector<std::string> paths;
  for (size_t k = r->moves_done; k < r->moves.size(); k++)
    for (const std::string& p : {r->moves[k].first, r->moves[k].second})
      if (!p.empty()) paths.push_back(p);
  for (size_t k = r->profile_done; k < r->profile.size(); k++) {
    const RestartRecorder::ProfileLine& l = r->profile[k];
    if (strcasecmp(l.section.c_str(), "rename") != 0) continue;
    paths.push_back(l.value);
    if (strcasecmp(l.key.c_str(), "NUL") != 0) paths.push_back(l.key);
  }
  if (i < 0 || (size_t)i >= paths.size()) return 0;
  const std::string& p = paths[(size_t)i];
  if ((int32_t)p.size() + 1 > cap) return -1;
  memcpy(buf, p.c_str(), p.size() + 1);
  return (int32_t)p.size();
}

}  // namespace

// The copy of *b keeps every entry that is not replaced below pointing at the base table's
// functions.
RestartRecorder::RestartRecorder(const Platform* b) : table(*b), base(b) {
  // A second recorder is reported but not stopped, and from here on it takes over the global.
  if (g_recorder) ADD_FAILURE() << "two restart recorders alive at once";
  g_recorder = this;
  table.version = RecVersion;
  table.move_at_restart = RecMoveAtRestart;
  table.write_profile_string = RecWriteProfileString;
  table.request_restart = RecRequestRestart;
  table.short_path = RecShortPath;
  table.current_folder = RecCurrentFolder;
  table.restart_move_path = RecRestartMovePath;
}

// Clears the global even if a newer recorder replaced it.
RestartRecorder::~RestartRecorder() { g_recorder = nullptr; }

void CarryOutRestartMoves(RestartRecorder& r) {
  namespace fs = std::filesystem;
  auto move = [](const std::string& from, const std::string& to) {
    fs::path f = NativePath(from), t = NativePath(to);
    std::error_code ec;
    // Errors go into ec and are ignored, so a failed rename leaves both paths as they were.
    if (!fs::is_regular_file(f, ec) || fs::exists(t, ec)) return;
    fs::rename(f, t, ec);
  };
  for (size_t k = r.moves_done; k < r.moves.size(); k++)
    move(r.moves[k].first, r.moves[k].second);
  for (size_t k = r.profile_done; k < r.profile.size(); k++)
    if (r.profile[k].section == "rename")
      move(r.profile[k].value, r.profile[k].key);
  // Everything counts as carried out, including skipped moves, so restart_move_path no longer
  // lists them.
  r.moves_done = r.moves.size();
  r.profile_done = r.profile.size();
}

// --- Harness
// -------------------------------------------------------------------

namespace {

void OnPump(void* ctx) { static_cast<ApplyHarness*>(ctx)->pumps++; }

bool OnAsk(void* ctx, const char* text, const char* caption, uint32_t) {
  ApplyHarness* h = static_cast<ApplyHarness*>(ctx);
  h->questions.emplace_back(text, caption);
  // Every question gets the same answer, and the flags argument is ignored.
  return h->answer_yes;
}

void OnLineDone(void* ctx, const char* line) {
  static_cast<ApplyHarness*>(ctx)->done.push_back(line);
}

}  // namespace

ApplyHarness::ApplyHarness(const Platform* base)
    : restart(base), ps_(restart.os()) {
  Session* s = ps_.s();
  list.AttachTo(s);
  s->hooks.ctx = this;
  s->hooks.pump = OnPump;
  s->hooks.set_folder_text = nullptr;
  s->hooks.ask = OnAsk;
  s->hooks.line_done = OnLineDone;
  // Creates the target folder so that Target() names an existing folder before Load.
  dir.MakeFolder("app");
}

ApplyHarness::~ApplyHarness() {}

bool ApplyHarness::Load(const writer::PayloadBuilder& b) {
  // The chosen folder is set before loading, so the payload's chosen-folder group resolves to
  // Target().
  ps_.SetChosenFolder(Target());
  return ps_.Load(b);
}

MsgCode ApplyHarness::Run() { return ApplyRun(ps_.s()); }

std::map<std::string, std::string> TargetFiles(const ScratchDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& kv : dir.Snapshot()) {
    const std::string& name = kv.first;
    // Names ending in '/' are folders. For example, "app/lib/b.dll" becomes "lib/b.dll".
    if (name.compare(0, 4, "app/") != 0 || name.back() == '/') continue;
    out[name.substr(4)] = kv.second;
  }
  return out;
}

std::vector<std::string> TargetFolders(const ScratchDir& dir) {
  std::vector<std::string> out;
  for (const auto& kv : dir.Snapshot()) {
    const std::string& name = kv.first;
    // "app/" itself is left out, so only subfolders such as "app/lib/" (listed as "lib/") remain.
    if (name.compare(0, 4, "app/") != 0 || name.back() != '/' || name == "app/")
      continue;
    out.push_back(name.substr(4));
  }
  return out;
}

std::string Message(Session* s, MsgCode code) {
  Str text;
  MessageText(s, code, &text);
  return std::string(text.s, (size_t)text.len);
}

// --- Runs with failing operations ------------------------------------------

bool InStagingFolder(const std::string& path, std::string* inside) {
  // "app/PATCH12.TMP/lib/x.dll" matches with inside "lib/x.dll". "PATCH.TMP/x" does not match,
  // because at least one digit is required.
  static const std::regex staged("(.*/)?PATCH[0-9]+\\.TMP/(.*)");
  std::smatch m;
  if (!std::regex_match(path, m, staged)) return false;
  if (inside) *inside = m[2].str();
  return true;
}

std::map<std::string, std::string> WithoutStaging(
    const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& f : files)
    if (!InStagingFolder(f.first)) out.insert(f);
  return out;
}

void SeedRegistryFolderGroup(ApplyHarness& h) {
  RemoveTestRegistryKey();
  // ASSERT_TRUE returns only from this helper, so callers should check HasFatalFailure. The
  // trailing NUL is part of the REG_SZ data.
  ASSERT_TRUE(
      SeedRegistryValue("", "Folder", kRegSz, h.dir.Path("app/two") + '\0'));
  ASSERT_TRUE(SeedRegistryValue("Settings", "Version", kRegSz,
                                std::string("1") + '\0'));
}

void AddRegistryFolderGroup(writer::PayloadBuilder* b, const std::string& f_old,
                            const std::string& f_new) {
  // The group is declared before the entry and the script that belong to it.
  b->RegistryGroup(kHkeyCurrentUser, kTestRegistryKey, "Folder", "BAK2");
  b->AddPatched(ChainEntry("f.dll", {f_old, f_new}));
  b->AddRegistry(
      writer::RegistryScript(kHkeyCurrentUser, kTestRegistryKey, "Folder")
          .OpenKey(kHkeyCurrentUser,
                   std::string(kTestRegistryKey) + "\\Settings")
          .SetString("Version", "2"));
}

void ReportFailedCalls(const FaultPlatform& fault, const std::string& note) {
  // Fault log lines ending in " !" are the calls that were made to fail. The size check keeps
  // compare within shorter lines.
  for (const std::string& l : fault.log())
    if (l.size() > 2 && l.compare(l.size() - 2, 2, " !") == 0)
      ADD_FAILURE() << "failed call: " << l << note;
}
