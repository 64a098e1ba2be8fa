#include "maker/make_patch.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "delta/crc32.h"
#include "delta/rebuild.h"
#include "maker/cp950.h"
#include "maker/delta_encoder.h"
#include "maker/manifest.h"
#include "maker/raw_deflate.h"
#include "maker/rebuild_check.h"
#include "maker/source_plan.h"
#include "maker/stub_manifest.h"
#include "maker/writer/container_writer.h"
#include "maker/writer/payload_builder.h"
#include "payload/entry_pass.h"
#include "payload/payload_state.h"
#include "platform/tool_os.h"

namespace maker {

namespace {

enum { kMaxVersions = 20, kMaxText = 1000 };
const char kDefaultBackup[] = "BACKUP";

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

uint32_t Crc(const std::vector<uint8_t>& d, HoleSpec hole) {
  if (hole.length == 0)
    return CrcUpdate(d.data(), (int32_t)d.size(), kCrcPreset);
  uint64_t a = std::min<uint64_t>(hole.offset, d.size());
  uint64_t b = std::min<uint64_t>((uint64_t)hole.offset + hole.length, d.size());
  uint32_t r = CrcUpdate(d.data(), (int32_t)a, kCrcPreset);
  return CrcUpdate(d.data() + b, (int32_t)(d.size() - b), r);
}

// ---------------------------------------------------------------------------
// Which group a file belongs to: the group with the longest folder that
// holds it.

struct Placed {
  int group = -1;
  std::string rel;  // below the group's folder
};

Placed PlaceFile(const Manifest& m, const std::string& path) {
  Placed best;
  size_t best_len = 0;
  for (size_t g = 0; g < m.groups.size(); g++) {
    const std::string& f = m.groups[g].folder;
    bool inside = f.empty() ||
                  (path.size() > f.size() && path.compare(0, f.size(), f) == 0 &&
                   path[f.size()] == '/');
    if (!inside) continue;
    if (best.group < 0 || f.size() > best_len) {
      best.group = (int)g;
      best_len = f.size();
      best.rel = f.empty() ? path : path.substr(f.size() + 1);
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// One file of the new version, with its old versions.

struct FileJob {
  int group;
  std::string rel;                     // below the group folder
  std::string path;                    // below the version folders
  const TreeFile* now = nullptr;       // in the new folder
  const FileSources* sources = nullptr;  // per old version (source_plan.h)
  FileRule rule;
};

enum class Outcome { kUnchanged, kPatched, kNew };

struct FileResult {
  Outcome outcome = Outcome::kUnchanged;
  writer::PatchedFile patched;
  writer::NewFile added;
  std::string from;   // the newest source's path when it is not the file's
  std::string error;  // a MakeError's text
  std::string bug;    // a logic_error's text
};

HoleSpec SourceHole(const FileJob& job, size_t version) {
  if (job.rule.has_source_holes) return job.rule.source_holes[version];
  return job.rule.has_hole ? job.rule.hole : HoleSpec();
}

// The delta from `from` to `to`, checked by the applier's own rebuild. The
// bytes in `to_hole` may come out as the user's own (copied from
// `from_hole`), so they are left out of the comparison, as the applier
// leaves them out of its checksum.
writer::PatchedSource Step(const std::vector<uint8_t>& from,
                           const std::vector<uint8_t>& to, HoleSpec from_hole,
                           HoleSpec to_hole, const DeltaOptions& base,
                           const std::string& path) {
  DeltaOptions o = base;
  o.old_hole_offset = from_hole.offset;
  o.old_hole_length = from_hole.length;
  o.new_hole_offset = to_hole.offset;
  o.new_hole_length = to_hole.length;
  EncodedDelta d = EncodeDelta(from.data(), (uint32_t)from.size(), to.data(),
                               (uint32_t)to.size(), o);
  std::vector<uint8_t> streams = JoinStreams(d);
  RebuildCheckInput in;
  in.record = &d.record;
  in.streams = streams.data();
  in.streams_len = streams.size();
  in.from = from.data();
  in.from_size = (uint32_t)from.size();
  in.to = to.data();
  in.to_size = (uint32_t)to.size();
  in.hole_offset = to_hole.offset;
  in.hole_length = to_hole.length;
  if (base.progress)
    in.progress = [&](uint64_t done, uint64_t total) {
      base.progress("checking", done, total);
    };
  MsgCode code = 0;
  if (!CheckRebuild(in, &code))
    throw std::logic_error("the delta made for " + path +
                           " does not rebuild it (rebuild result " +
                           std::to_string(code) + "); this is a bug");
  writer::PatchedSource src;
  src.name = "";
  src.record = d.record;
  src.record.old_checksum = Crc(from, from_hole);
  src.record.old_size = (uint32_t)from.size();
  src.hole = writer::HolePair{from_hole.offset, from_hole.length};
  size_t at = 0;
  for (int i = 0; i < kStreamCount; i++) {
    src.streams[i].assign(streams.begin() + at,
                          streams.begin() + at + d.record.stream_len[i]);
    at += d.record.stream_len[i];
  }
  return src;
}

FileResult RunJob(const FileJob& job, const DeltaOptions& dopt,
                  const std::function<std::string(const std::string&)>& rel_of) {
  FileResult r;
  std::vector<uint8_t> now = ReadTreeFile(*job.now);
  uint32_t stamp = job.rule.stamp_given ? job.rule.stamp
                                        : DosStampOf(job.now->mtime);
  // What a file costs shipped whole, and made from a look-alike: their
  // deflated bytes and the entries' own. Only look-alikes are judged so.
  bool judged = false;
  for (const VersionSources& vs : job.sources->versions)
    judged = judged || vs.kind == PickKind::kLookAlike;
  size_t whole = judged ? 11 + job.rel.size() +
                              RawDeflatedSize(now.data(), now.size(), 6)
                        : 0;
  auto priced = [&](const std::vector<uint8_t>& streams) {
    return 55 + 2 * job.rel.size() +
           RawDeflatedSize(streams.data(), streams.size(), 6);
  };
  auto cost = [&](const std::vector<uint8_t>& from) {
    DeltaOptions o = dopt;
    o.progress = nullptr;
    EncodedDelta d = EncodeDelta(from.data(), (uint32_t)from.size(), now.data(),
                                 (uint32_t)now.size(), o);
    return priced(JoinStreams(d));
  };
  bool any_old = false;
  std::vector<ChainLink> links =
      ChainFor(job.path, *job.sources, now, whole, cost, &any_old);
  if (!any_old) {
    r.outcome = Outcome::kNew;
    r.added.data.assign(now.begin(), now.end());
    r.added.stamp = stamp;
    return r;
  }
  // The distinct old sources that differ from the new file, each where it
  // last occurs, in version order.
  std::vector<std::vector<uint8_t>> contents;
  std::vector<size_t> version_of;
  std::vector<std::string> names;
  for (ChainLink& l : links) {
    contents.push_back(std::move(l.bytes));
    version_of.push_back(l.version);
    names.push_back(l.path == job.path ? std::string() : rel_of(l.path));
  }
  if (contents.empty()) return r;  // unchanged
  if (links.back().path != job.path) r.from = links.back().path;

  r.outcome = Outcome::kPatched;
  writer::PatchedFile& p = r.patched;
  HoleSpec entry_hole = job.rule.has_hole ? job.rule.hole : HoleSpec();
  p.new_checksum = Crc(now, entry_hole);
  p.new_size = (uint32_t)now.size();
  p.new_stamp = stamp;
  p.flags = (uint8_t)((job.rule.has_hole || job.rule.has_source_holes
                           ? kEntryHasHoles
                           : 0) |
                      (job.rule.optional ? kEntryOptional : 0) |
                      (job.rule.quiet ? kEntryQuiet : 0));
  p.hole = writer::HolePair{entry_hole.offset, entry_hole.length};
  for (size_t k = 0; k < contents.size(); k++) {
    const std::vector<uint8_t>& to = k + 1 < contents.size() ? contents[k + 1]
                                                             : now;
    HoleSpec to_hole = k + 1 < contents.size()
                           ? SourceHole(job, version_of[k + 1])
                           : entry_hole;
    p.sources.push_back(Step(contents[k], to, SourceHole(job, version_of[k]),
                             to_hole, dopt, job.path));
    if (!names[k].empty()) p.sources.back().name = PayloadName(names[k]);
  }
  // Made from look-alikes alone, the file may still travel cheaper whole.
  bool lookalikes = true;
  for (const ChainLink& l : links) lookalikes = lookalikes && l.lookalike;
  if (lookalikes) {
    size_t made = 0;
    for (const writer::PatchedSource& src : p.sources) {
      std::vector<uint8_t> streams;
      for (int i = 0; i < kStreamCount; i++)
        streams.insert(streams.end(), src.streams[i].begin(), src.streams[i].end());
      made += priced(streams);
    }
    if (made >= whole) {
      r = FileResult();
      r.outcome = Outcome::kNew;
      r.added.data.assign(now.begin(), now.end());
      r.added.stamp = stamp;
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Inputs that the output must never replace.

std::string AbsolutePath(const std::string& p) {
  std::string r = tool_os::AbsolutePath(p);
  if (r.empty()) {
    size_t cut = p.find_last_of(tool_os::kSeparator == '/' ? "/" : "/\\");
    std::string dir = cut == std::string::npos ? "."
                      : cut == 0               ? p.substr(0, 1)
                                               : p.substr(0, cut);
    throw MakeError("cannot write " + p + ": its folder " + dir +
                    " does not exist");
  }
  return r;
}

void CheckOutput(const MakeOptions& o, const std::vector<const Tree*>& trees) {
  std::string out = AbsolutePath(o.out);
  std::vector<std::string> dirs = o.old_dirs;
  dirs.push_back(o.new_dir);
  for (const std::string& d : dirs)
    if (tool_os::Inside(out, AbsolutePath(d), true))
      throw MakeError("the output " + o.out + " lies inside the input folder " +
                      d + "; write it elsewhere");
  tool_os::Facts so, sf;
  std::string why;
  if (!tool_os::GetFacts(o.out, true, &so, &why) ||
      so.kind == tool_os::Kind::kMissing)
    return;
  if (so.kind == tool_os::Kind::kFolder) throw MakeError(o.out + " is a folder");
  for (const std::string& f : {o.stub, o.notice_file, o.description_file,
                               o.manifest_file})
    if (!f.empty() && tool_os::GetFacts(f, true, &sf, &why) &&
        tool_os::SameFile(sf, so))
      throw MakeError("the output " + o.out + " is the input " + f +
                      "; write it elsewhere");
  for (const Tree* t : trees)
    for (const auto& e : *t)
      if (tool_os::SameFile(e.second.facts, so))
        throw MakeError("the output " + o.out + " is the input " +
                        e.second.path + "; write it elsewhere");
}

void WriteOutput(const std::string& out, const std::vector<uint8_t>& stub,
                 const std::vector<uint8_t>& container) {
  tool_os::OutputFile f;
  std::string why;
  if (!f.Open(out, &why))
    throw MakeError("cannot write " + out + ": " + why);
  // A patch with its applier is a program: runnable as any other.
  if (!f.Write(stub.data(), stub.size(), &why) ||
      !f.Write(container.data(), container.size(), &why) ||
      !f.Commit(!stub.empty(), &why))
    throw MakeError("cannot write " + out + ": " + why);
}

// What the scans found that a patch cannot carry: links (already refused
// by the scan unless skipped) and folders of the new version that hold no
// file, which the applier could not create. A folder that every old version
// has too needs no carrying.
void CheckScans(const MakeOptions& o, const std::vector<Scan>& scans) {
  std::vector<std::string> links;
  for (size_t v = 0; v < scans.size(); v++)
    for (const std::string& l : scans[v].skipped_links)
      links.push_back((v + 1 < scans.size() ? o.old_dirs[v] : o.new_dir) +
                      "/" + l);
  if (!links.empty() && o.warn) {
    std::string list;
    for (size_t i = 0; i < links.size() && i < 5; i++)
      list += (i ? ", " : "") + links[i];
    if (links.size() > 5) list += ", ...";
    o.warn("left out " + std::to_string(links.size()) + " symbolic link" +
           (links.size() == 1 ? "" : "s") +
           " (the patch format carries regular files only): " + list);
  }
  std::vector<std::string> empty;
  for (const std::string& f : scans.back().empty) {
    bool everywhere = true;
    for (size_t v = 0; v + 1 < scans.size(); v++)
      everywhere = everywhere && scans[v].folders.count(f);
    if (!everywhere) empty.push_back(f);
  }
  if (empty.empty()) return;
  std::string more = empty.size() > 1 ? " (and " +
                                            std::to_string(empty.size() - 1) +
                                            " more)"
                                      : "";
  if (!o.skip_empty_folders)
    throw MakeError(o.new_dir + "/" + empty[0] + more +
                    ": an empty folder; the patch format carries files only, "
                    "so the applier cannot create it. Put a file in it, leave "
                    "it out with --exclude, or every such folder with "
                    "--skip-empty-folders");
  if (o.warn)
    o.warn("left out the empty folder " + o.new_dir + "/" + empty[0] + more +
           " (the patch format carries files only)");
}

bool SameFolder(const std::string& a, const std::string& b) {
  tool_os::Facts fa, fb;
  std::string why;
  return tool_os::GetFacts(a, true, &fa, &why) &&
         tool_os::GetFacts(b, true, &fb, &why) && tool_os::SameFile(fa, fb);
}

int JobCount(int asked, size_t work) {
  int n = asked > 0 ? asked : (int)std::thread::hardware_concurrency();
  if (n < 1) n = 1;
  if ((size_t)n > work) n = (int)std::max<size_t>(work, 1);
  return n;
}

// Runs f(i) for i in [0, n) on `threads` threads; deterministic as long as
// f(i) only writes its own slot.
template <typename F>
void Parallel(size_t n, int threads, F f) {
  std::atomic<size_t> next(0);
  auto worker = [&]() {
    for (size_t i; (i = next++) < n;) f(i);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; t++) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

}  // namespace

std::string WindowsNameFault(const std::string& cp950) {
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  size_t i = 0;
  while (i <= cp950.size()) {
    // One part, walked character by character: the second byte of a
    // double-byte character may be '\\' or '|' and is neither.
    size_t start = i;
    bool bad_char = false;
    char shown = 0;
    size_t last_char = std::string::npos;
    while (i < cp950.size() && cp950[i] != '\\') {
      unsigned char c = (unsigned char)cp950[i];
      last_char = i;
      if (c >= 0x81 && c <= 0xFE && i + 1 < cp950.size()) {
        i += 2;
        continue;
      }
      if (c < 0x20 || strchr("/:*?\"<>|", c)) {
        bad_char = true;
        if (!shown) shown = (char)c;
      }
      i++;
    }
    std::string part = cp950.substr(start, i - start);
    if (bad_char)
      return "holds a character (" +
             (shown < 0x20 ? std::string("a control character")
                           : std::string(1, shown)) +
             ") that Windows does not allow in a name";
    if (last_char != std::string::npos && last_char == i - 1 &&
        (part.back() == '.' || part.back() == ' ') && part != "." &&
        part != "..")
      return std::string("ends in ") +
             (part.back() == '.' ? "a dot" : "a space") +
             ", which Windows drops from names";
    // The part before the first dot, trailing spaces trimmed, is what
    // Windows compares with its device names.
    std::string stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = (char)toupper((unsigned char)c);
    bool device = false;
    for (const char* d : kDevices) device = device || stem == d;
    if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 ||
                             stem.compare(0, 3, "LPT") == 0) &&
        stem[3] >= '1' && stem[3] <= '9')
      device = true;
    if (device)
      return "uses " + part + ", a name Windows keeps for the device " + stem;
    i++;  // past the separator
  }
  return "";
}

void CheckStub(const std::vector<uint8_t>& stub, const std::string& path) {
  // The applier's window class (shell/window.cpp): every stub build has it,
  // other programs hardly ever.
  static const char kMarker[] = "Orvenda GUI";
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; k--) v = v << 8 | stub[at + k];
    return v;
  };
  const char* why = nullptr;
  if (stub.size() < 0x40 || stub[0] != 'M' || stub[1] != 'Z') {
    why = "is not a Windows program (no MZ header)";
  } else {
    uint32_t pe = le(0x3C, 4);
    if ((uint64_t)pe + 6 > stub.size() || memcmp(&stub[pe], "PE\0\0", 4) != 0)
      why = "is not a Windows program (no PE header)";
    else if (le(pe + 4, 2) != 0x14C && le(pe + 4, 2) != 0x8664)
      why = "is a Windows program for another processor";
    else if (std::search(stub.begin(), stub.end(), kMarker,
                         kMarker + sizeof kMarker) == stub.end())
      why = "is a Windows program, but not the selfpatch applier "
            "(build/win32/patch-stub.exe)";
  }
  if (why) throw MakeError("--stub " + path + " " + why);
}

std::string PayloadName(const std::string& rel) {
  // Characters Windows does not allow in a name; a '\\' would even become a
  // folder separator in the payload.
  for (unsigned char c : rel)
    if (c < 0x20 || strchr("\\:*?\"<>|", c))
      throw MakeError("the name " + rel + " holds a character (" +
                      (c < 0x20 ? std::string("a control character")
                                : std::string(1, (char)c)) +
                      ") that Windows does not allow in a name");
  std::string name;
  try {
    name = Utf8ToCp950(rel);
  } catch (const TextError& e) {
    std::string why = e.what();
    if (why.compare(0, 8, "line 1: ") == 0) why.erase(0, 8);
    throw MakeError("the name " + rel + " cannot be stored: " + why +
                    "; leave it out with --exclude");
  }
  for (char& c : name)
    if (c == '/') c = '\\';
  if (name.size() > 255)
    throw MakeError("the name " + rel + " needs " + std::to_string(name.size()) +
                    " bytes in code page 950; the applier takes at most 255");
  if (!PayloadNameStaysInside(name.c_str(), (int32_t)name.size()))
    throw MakeError("the name " + rel + " is not one the applier accepts");
  std::string fault = WindowsNameFault(name);
  if (!fault.empty())
    throw MakeError("the name " + rel + " " + fault +
                    "; rename it or leave it out with --exclude");
  return name;
}

std::string PayloadText(const std::string& utf8, const std::string& source,
                        bool notice) {
  std::string t = utf8;
  if (t.compare(0, 3, "\xEF\xBB\xBF") == 0) t.erase(0, 3);
  std::string unix_lines;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    unix_lines.push_back(t[i] == '\r' ? '\n' : t[i]);
  }
  while (!unix_lines.empty() && unix_lines.back() == '\n') unix_lines.pop_back();
  std::string b;
  try {
    b = Utf8ToCp950(unix_lines);
  } catch (const TextError& e) {
    throw MakeError(source + ": " + e.what());
  }
  if (b.find('\0') != std::string::npos)
    throw MakeError(source + ": holds a NUL character");
  if (notice) {
    size_t at = b.find("#%");
    if (at != std::string::npos) {
      int line = 1 + (int)std::count(b.begin(), b.begin() + at, '\n');
      throw MakeError(source + ": line " + std::to_string(line) +
                      ": \"#%\" would end the notice there");
    }
  }
  if (b.size() > kMaxText)
    throw MakeError(source + ": " + std::to_string(b.size()) +
                    " bytes in code page 950; the applier shows at most " +
                    std::to_string((int)kMaxText));
  for (char& c : b)
    if (c == '\n') c = '\0';
  return b;
}

MakeReport MakePatch(const MakeOptions& o) {
  if (o.old_dirs.empty()) throw MakeError("no old version given (--old)");
  if (o.old_dirs.size() > kMaxVersions)
    throw MakeError("at most " + std::to_string((int)kMaxVersions) +
                    " old versions; " + std::to_string(o.old_dirs.size()) +
                    " given");
  if (o.new_dir.empty()) throw MakeError("no new version given (--new)");
  if (o.out.empty()) throw MakeError("no output given (-o)");
  if (o.level < 0 || o.level > 9) throw MakeError("--level takes 0 to 9");
  auto say = [&](const std::string& s) {
    if (o.progress) o.progress(s);
  };

  // Inputs.
  say("reading the version folders");
  ScanOptions so;
  so.exclude = o.exclude;
  so.skip_symlinks = o.skip_symlinks;
  std::vector<Scan> scans;
  for (const std::string& d : o.old_dirs) scans.push_back(ScanTree(d, so));
  scans.push_back(ScanTree(o.new_dir, so));
  std::vector<Tree> olds;
  for (size_t v = 0; v + 1 < scans.size(); v++)
    olds.push_back(std::move(scans[v].files));
  Tree now = std::move(scans.back().files);
  std::vector<const Tree*> all_trees;
  for (const Tree& t : olds) all_trees.push_back(&t);
  all_trees.push_back(&now);
  CheckOutput(o, all_trees);
  CheckScans(o, scans);
  for (const std::string& d : o.old_dirs)
    if (SameFolder(d, o.new_dir) && o.warn)
      o.warn("--old " + d + " is the folder given as --new; nothing in it "
             "changes");

  Manifest man = o.manifest_file.empty()
                     ? DefaultManifest()
                     : ParseManifest(ReadText(o.manifest_file), o.manifest_file);
  std::string backup_default = kDefaultBackup;
  if (man.backup_given) backup_default = man.backup;
  if (!o.backup.empty()) {
    try {
      backup_default = Utf8ToCp950(o.backup);
    } catch (const TextError& e) {
      throw MakeError(std::string("--backup: ") + e.what());
    }
    if (backup_default.size() > 255)
      throw MakeError("--backup: longer than 255 bytes in code page 950");
  }
  for (const GroupSpec& g : man.groups) {
    const std::string& b = g.backup_given ? g.backup : backup_default;
    if (!PayloadNameStaysInside(b.c_str(), (int32_t)b.size()))
      throw MakeError("the backup folder name \"" + b +
                      "\" must be a plain relative folder name");
    std::string fault = WindowsNameFault(b);
    if (!fault.empty())
      throw MakeError("the backup folder name \"" +
                      (g.backup_given || o.backup.empty() ? b : o.backup) +
                      "\" " + fault);
    for (const auto& f : g.files)
      if (f.second.has_source_holes &&
          f.second.source_holes.size() != o.old_dirs.size())
        throw MakeError("the manifest's source_holes for " + f.first + " list " +
                        std::to_string(f.second.source_holes.size()) +
                        " holes for " + std::to_string(o.old_dirs.size()) +
                        " old versions");
  }
  std::string notice, description;
  if (!o.notice_file.empty())
    notice = PayloadText(ReadText(o.notice_file), o.notice_file, true);
  if (!o.description_file.empty())
    description =
        PayloadText(ReadText(o.description_file), o.description_file, false);
  std::vector<uint8_t> stub;
  if (!o.stub.empty()) {
    stub = ReadFileBytes(o.stub);
    CheckStub(stub, o.stub);
  }
  if (o.elevate && o.stub.empty())
    throw MakeError("--elevate needs a stub (--stub) whose manifest it raises");
  if (o.elevate) ElevateStub(&stub, o.stub);

  // Every path of every version, placed in its group.
  std::set<std::string> paths;
  for (const Tree* t : all_trees)
    for (const auto& e : *t) paths.insert(e.first);
  std::vector<std::vector<FileJob>> per_group(man.groups.size());
  std::vector<std::vector<std::string>> removed(man.groups.size());
  // Windows folds case: two names that differ only in it are one file.
  std::map<std::string, std::string> folded;
  for (const std::string& p : paths) {
    std::string f = p;
    for (char& c : f) c = (char)tolower((unsigned char)c);
    auto ins = folded.emplace(f, p);
    if (!ins.second)
      throw MakeError("the names " + ins.first->second + " and " + p +
                      " differ only in case; on Windows they are one file");
  }
  for (const std::string& p : paths) {
    Placed pl = PlaceFile(man, p);
    if (pl.group < 0)
      throw MakeError(p + " lies in no group's folder of the manifest");
    GroupSpec& g = man.groups[pl.group];
    auto in_now = now.find(p);
    auto rule = g.files.find(pl.rel);
    if (in_now == now.end()) {
      // Gone from the new version: removed, whichever old version held it.
      removed[pl.group].push_back(pl.rel);
      if (rule != g.files.end()) rule->second.used = true;
      continue;
    }
    FileJob job;
    job.group = pl.group;
    job.rel = pl.rel;
    job.path = p;
    job.now = &in_now->second;
    if (rule != g.files.end()) {
      job.rule = rule->second;
      rule->second.used = true;
    }
    per_group[pl.group].push_back(job);
  }
  for (const GroupSpec& g : man.groups)
    for (const auto& f : g.files)
      if (!f.second.used)
        throw MakeError("the manifest names " +
                        (g.folder.empty() ? f.first : g.folder + "/" + f.first) +
                        ", which no version holds");

  // Names first, so a bad one stops the run before any encoding.
  std::vector<FileJob*> jobs;
  for (auto& g : per_group)
    for (FileJob& j : g) {
      PayloadName(j.rel);
      jobs.push_back(&j);
    }
  for (auto& g : removed)
    for (const std::string& r : g) PayloadName(r);

  // Where each file comes from in each old version.
  say("finding where the files come from");
  PlanInput pin;
  for (const Tree& t : olds) pin.olds.push_back(&t);
  pin.now = &now;
  pin.group_of = [&](const std::string& p) { return PlaceFile(man, p).group; };
  SourcePlan plan = PlanSources(pin);
  for (FileJob* j : jobs) {
    FileSources& fs = plan.files.at(j->path);
    // A manifest's holes name places in the file at this path: its
    // sources stay there.
    if (j->rule.has_hole || j->rule.has_source_holes)
      for (VersionSources& vs : fs.versions)
        if (vs.kind != PickKind::kSamePath) vs = VersionSources();
    j->sources = &fs;
    size_t missing = 0, present = 0;
    for (const VersionSources& vs : j->sources->versions) {
      missing += vs.picks.empty() ? 1 : 0;
      present += vs.kind == PickKind::kSamePath ? 1 : 0;
    }
    if (missing && present && o.warn)
      o.warn(j->path + " is missing from " + std::to_string(missing) +
             " of the old versions; users of those get no copy of it");
  }
  auto rel_of = [&](const std::string& p) { return PlaceFile(man, p).rel; };

  // Encoding, in parallel; results land in their own slots.
  say("encoding " + std::to_string(jobs.size()) + " files");
  DeltaOptions dopt;
  dopt.search_level = o.stored ? 6 : std::min(6, std::max(o.level, 1));
  dopt.zopfli_judge = o.zopfli && !o.stored;
  // Who asks for zopfli asks for the smallest patch: search wide too.
  if (dopt.zopfli_judge) dopt.effort = 2;
  std::vector<FileResult> results(jobs.size());
  std::mutex progress_mu;
  std::atomic<size_t> done(0);
  // Threads beyond one per file judge a file's candidates side by side.
  int file_threads = JobCount(o.jobs, jobs.size());
  dopt.threads = std::max(1, JobCount(o.jobs, 1 << 20) / file_threads);
  Parallel(jobs.size(), file_threads, [&](size_t i) {
    try {
      DeltaOptions jopt = dopt;
      // Within a large file: a line per percent and stage.
      int shown = -1;
      std::string stage_shown;
      if (o.progress)
        jopt.progress = [&](const char* stage, uint64_t d, uint64_t t) {
          int pct = t ? (int)(d * 100 / t) : 100;
          std::lock_guard<std::mutex> lock(progress_mu);
          if (pct == shown && stage_shown == stage) return;
          shown = pct;
          stage_shown = stage;
          say(std::to_string(done.load() + 1) + "/" +
              std::to_string(jobs.size()) + " " + jobs[i]->path + ": " +
              stage + " " + std::to_string(pct) + "%");
        };
      results[i] = RunJob(*jobs[i], jopt, rel_of);
    } catch (const MakeError& e) {
      results[i].error = e.what();
    } catch (const std::logic_error& e) {
      results[i].bug = e.what();
    } catch (const std::bad_alloc&) {
      results[i].error = jobs[i]->path + ": not enough memory to encode it";
    } catch (const std::exception& e) {
      results[i].error = jobs[i]->path + ": " + e.what();
    }
    size_t n = ++done;
    std::lock_guard<std::mutex> lock(progress_mu);
    say(std::to_string(n) + "/" + std::to_string(jobs.size()) + " " +
        jobs[i]->path);
  });
  for (const FileResult& r : results) {
    if (!r.bug.empty()) throw std::logic_error(r.bug);
    if (!r.error.empty()) throw MakeError(r.error);
  }

  // The payload.
  MakeReport rep;
  writer::PayloadBuilder b;
  b.SetTexts(notice, description);
  size_t ji = 0;
  std::set<std::string> moved_from;
  for (size_t gi = 0; gi < man.groups.size(); gi++) {
    const GroupSpec& g = man.groups[gi];
    const std::string& backup = g.backup_given ? g.backup : backup_default;
    switch (g.kind) {
      case kGroupChosenFolder: b.ChosenFolderGroup(backup); break;
      case kGroupRegistryValue:
        b.RegistryGroup(g.root, g.subkey, g.value_name, backup);
        break;
      case kGroupWindowsFolder: b.WindowsFolderGroup(backup); break;
      default: b.SystemFolderGroup(backup); break;
    }
    // Files and removals merged in name order.
    std::map<std::string, int> order;  // rel -> 0 removed, 1 job
    for (const std::string& r : removed[gi]) order[r] = 0;
    std::map<std::string, size_t> job_at;
    for (size_t k = 0; k < per_group[gi].size(); k++, ji++) {
      order[per_group[gi][k].rel] = 1;
      job_at[per_group[gi][k].rel] = ji;
    }
    for (const auto& e : order) {
      std::string name = PayloadName(e.first);
      if (e.second == 0) {
        b.AddRemoved(name);
        rep.removed++;
        continue;
      }
      FileResult& r = results[job_at[e.first]];
      if (r.outcome == Outcome::kUnchanged) {
        rep.unchanged++;
      } else if (r.outcome == Outcome::kNew) {
        r.added.name = name;
        b.AddNewFile(r.added);
        rep.added++;
      } else {
        r.patched.name = name;
        rep.sources += r.patched.sources.size();
        // The first file made from a path the new version lacks moved
        // there; any other made from it is a copy.
        if (!r.from.empty())
          (now.count(r.from) || !moved_from.insert(r.from).second
               ? rep.copied
               : rep.moved)++;
        b.AddPatched(r.patched);
        rep.patched++;
      }
      r = FileResult();  // the entry holds the bytes now
    }
    for (const RegistrySpec& rs : g.registry) {
      writer::RegistryScript s(rs.check_root, rs.check_subkey, rs.check_value);
      for (const RegistryOp& op : rs.ops) {
        if (op.open)
          s.OpenKey(op.root, op.subkey);
        else
          s.SetValue(op.name, op.type, op.data);
      }
      b.AddRegistry(s);
      rep.registry++;
    }
  }
  std::vector<uint8_t> payload = b.BuildBytes();
  rep.payload_size = payload.size();
  if (payload.size() > 0xFFFFFFF0ull)
    throw MakeError("the payload would be 4 GiB or more");

  // The container.
  writer::ContainerOptions co;
  co.notice_length = b.notice_length();
  co.description_length = b.description_length();
  writer::Bytes container;
  if (o.stored) {
    container = writer::WrapRegion(payload, false, co);
  } else {
    say(o.zopfli ? "deflating with zopfli" : "deflating");
    // Level 9, the default: adaptive blocks over a quick optimal parse,
    // about 6% smaller than zlib on the delta streams for about 1.5
    // seconds of one processor per MiB.
    const int threads = JobCount(o.jobs, 1 << 20);
    std::vector<uint8_t> region =
        o.zopfli ? DeflateZopfliParts(payload.data(), payload.size(), 15,
                                      threads, 1 << 17)
        : o.level == 9
            ? DeflateSplitBlocks(payload.data(), payload.size(), threads)
            : DeflateZlib(payload.data(), payload.size(), o.level);
    container = writer::WrapRegion(region, true, co);
  }
  rep.container_size = container.size();
  rep.file_size = stub.size() + container.size();
  if (rep.patched + rep.added + rep.removed + rep.registry == 0 && o.warn)
    o.warn("the patch changes nothing: every file is the same in the old "
           "and new versions");
  WriteOutput(o.out, stub, container);
  return rep;
}

}  // namespace maker
