#include "maker/make_patch.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "container/container.h"
#include "container/lzma_region.h"
#include "delta/crc32.h"
#include "delta/rebuild.h"
#include "maker/cp950.h"
#include "maker/encode/delta_encoder.h"
#include "maker/encode/lzma_region.h"
#include "maker/walk/manifest.h"
#include "maker/encode/raw_deflate.h"
#include "maker/encode/rebuild_check.h"
#include "maker/sources/source_plan.h"
#include "maker/sources/span_plan.h"
#include "maker/encode/region_stream.h"
#include "maker/encode/stream_delta.h"
#include "maker/write/stub_manifest.h"
#include "maker/task_pool.h"
#include "maker/write/format/container_stream.h"
#include "maker/write/format/container_writer.h"
#include "maker/write/format/payload_builder.h"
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
// One file of the new version, with its old versions. A tree may hold
// hundreds of thousands: a job holds no names of its own, only where they
// are.

// The rule of a file the manifest does not name.
const FileRule kNoRule;

// Its sources per old version are the plan's (source_plan.h) for `now`.
struct FileJob {
  const TreeFile* now = nullptr;    // in the new folder
  const FileRule* rule = &kNoRule;  // the manifest's for the file
  uint32_t group = 0;
  uint32_t rel_at = 0;  // where the path below the group folder starts

  // Below the version folders.
  std::string path() const { return std::string(now->rel()); }
  // Below the group folder.
  std::string rel() const { return std::string(now->rel().substr(rel_at)); }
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
  if (job.rule->has_source_holes) return job.rule->source_holes[version];
  return job.rule->has_hole ? job.rule->hole : HoleSpec();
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

// The spans the maker may try: one index per old version, none with
// --classic-format (old appliers read no spans).
struct SpanContext {
  std::vector<std::unique_ptr<SpanIndex>> index;  // per old version
};

// Marks of the old files' content kept for spans, all versions together
// (16 bytes each).
enum : size_t { kSpanMarks = 1u << 21 };

// Files joined by a span at most, and the bytes they may join: the encoder
// holds the joined bytes and their index beside the new file, so they stay
// near the new file's size (past the encoder's large-file size its index
// costs a quarter of a byte per byte).
enum { kSpanFilesTried = 8 };
uint64_t SpanByteLimit(uint64_t new_size) {
  return std::min<uint64_t>(std::max<uint64_t>(2 * new_size, 8u << 20), 64u << 20);
}

// One old version's bytes a source starts from: one file, or several
// joined (span not empty, path unused).
struct SourceBytes {
  size_t version = 0;
  std::string path;  // below the version folder
  std::vector<const TreeFile*> span;
  std::vector<uint8_t> bytes;
};

SourceBytes Joined(size_t v, const std::vector<const TreeFile*>& files) {
  SourceBytes s;
  s.version = v;
  s.span = files;
  for (const TreeFile* f : files) {
    std::vector<uint8_t> b = ReadTreeFile(*f);
    s.bytes.insert(s.bytes.end(), b.begin(), b.end());
  }
  return s;
}

// What a file's encoding reads: the new file and every old version.
// Calls f with the largest old file each version may give the job: the
// encoder holds one source per version at a time.
template <typename F>
void ForEachOld(const FileSources& sources, F f) {
  for (const VersionSources& vs : sources) {
    const TreeFile* big = nullptr;
    for (size_t k = 0; k < vs.count; k++)
      if (!big || vs.picks[k]->size > big->size) big = vs.picks[k];
    if (big) f(*big);
  }
}

// ---------------------------------------------------------------------------
// Files from DeltaOptions::stream_file on: made by the bounded encoder
// (maker/encode/stream_delta.h) from files read where it needs them, never held
// whole. A version's source is its first pick, matched by path or name
// only; holes and spans are not offered for such files.

// A tree file read at any position through the applier's own file calls.
class FileAt {
 public:
  explicit FileAt(const TreeFile& f) : path_(f.path()), size_(f.size) {
    char core[kStrCap];
    os_ = tool_os::ToolTable();
    if (tool_os::CorePathFromArgument(path_.c_str(), core, (int32_t)sizeof core) < 0 ||
        !(f_ = os_->open_file(core, kOpenForReading)))
      throw MakeError("cannot open " + path_);
  }
  ~FileAt() { os_->close(f_); }
  FileAt(const FileAt&) = delete;
  FileAt& operator=(const FileAt&) = delete;

  uint64_t size() const { return size_; }
  size_t Read(uint64_t pos, uint8_t* buf, size_t n) {
    if (pos >= size_) return 0;
    n = (size_t)std::min<uint64_t>(n, size_ - pos);
    if (!PlatformSeek64(os_, f_, pos))
      throw MakeError("cannot read " + path_);
    size_t got = 0;
    while (got < n) {
      int32_t want = (int32_t)std::min<size_t>(n - got, 1u << 30), done = 0;
      if (!os_->read(f_, buf + got, want, &done))
        throw MakeError("cannot read " + path_);
      if (done <= 0) break;
      got += (size_t)done;
    }
    return got;
  }
  ReadAt Reader() {
    return [this](uint64_t pos, uint8_t* buf, size_t n) {
      return Read(pos, buf, n);
    };
  }

 private:
  std::string path_;
  uint64_t size_;
  const Platform* os_;
  PlatformFile f_ = 0;
};

// The CRC register of a whole file, read in pieces with the scan's checks:
// a file that changed since the scan (or while the patch was being made
// from it) is refused.
uint32_t FileCrc(const TreeFile& f) {
  if (f.size <= kMaxFileSize) {
    uint32_t crc = kCrcPreset;
    ReadTreeFilePieces(f, [&](const uint8_t* p, size_t n) {
      crc = CrcUpdate(p, (int32_t)n, crc);
    });
    return crc;
  }
  tool_os::Facts before = f.facts(), after;
  std::string path = f.path();
  FileAt in(f);
  std::vector<uint8_t> buf(1u << 20);
  uint32_t crc = kCrcPreset;
  for (uint64_t at = 0; at < f.size;) {
    size_t n = in.Read(at, buf.data(), buf.size());
    if (n == 0) break;
    crc = CrcUpdate(buf.data(), (int32_t)n, crc);
    at += n;
  }
  std::string why;
  if (!tool_os::GetFacts(path, false, &after, &why) ||
      !tool_os::SameFile(before, after) || after.size != before.size ||
      after.mtime_ns != before.mtime_ns)
    throw MakeError(path + " changed while it was read (size or modification "
                    "time); make the patch from folders that nothing writes "
                    "to");
  return crc;
}

// The applier's rebuild of a streamed delta, its output compared with the
// file it must give as it comes; nothing is held but a piece of each.
struct StreamCheck {
  const std::vector<uint8_t>* streams;
  uint64_t at[kStreamCount], end[kStreamCount];
  FileAt* old_file;
  FileAt* want;
  std::vector<uint8_t> piece;
  uint64_t piece_at = 0;  // file position of piece[0]
  std::vector<uint8_t> ahead;  // of the old file
  uint64_t ahead_at = 0;
  uint64_t written = 0;
  bool differs = false;
  std::function<void(uint64_t)> progress;
  uint64_t next_report = 0;

  static bool ReadStream(void* ctx, int which, uint8_t* buf, int32_t n,
                         int32_t* got) {
    StreamCheck* c = (StreamCheck*)ctx;
    uint64_t k = std::min<uint64_t>((uint64_t)n, c->end[which] - c->at[which]);
    memcpy(buf, c->streams->data() + c->at[which], (size_t)k);
    c->at[which] += k;
    *got = (int32_t)k;
    return true;
  }
  // Copies walk forward through the old file: one read a megabyte.
  static bool ReadOld(void* ctx, int64_t pos, uint8_t* buf, int32_t n,
                      int32_t* got) {
    StreamCheck* c = (StreamCheck*)ctx;
    uint64_t p = (uint64_t)pos;
    if (p < c->ahead_at || p + (uint64_t)n > c->ahead_at + c->ahead.size()) {
      c->ahead.resize(1u << 20);
      c->ahead_at = p;
      c->ahead.resize(c->old_file->Read(p, c->ahead.data(), c->ahead.size()));
    }
    uint64_t k = std::min<uint64_t>((uint64_t)n,
                                    c->ahead_at + c->ahead.size() - p);
    memcpy(buf, c->ahead.data() + (p - c->ahead_at), (size_t)k);
    *got = (int32_t)k;
    return true;
  }
  // The encoder copies from the old file alone.
  static bool ReadOutput(void*, int64_t, uint8_t*, int32_t, int32_t*) {
    return false;
  }
  static bool Append(void* ctx, const uint8_t* buf, int32_t n) {
    StreamCheck* c = (StreamCheck*)ctx;
    for (int32_t i = 0; i < n && !c->differs; i++) {
      uint64_t p = c->written + (uint64_t)i;
      if (p - c->piece_at >= c->piece.size()) {
        c->piece.resize(1u << 20);
        c->piece_at = p;
        c->piece.resize(c->want->Read(p, c->piece.data(), c->piece.size()));
        if (c->piece.empty()) {
          c->differs = true;
          break;
        }
      }
      c->differs = c->piece[(size_t)(p - c->piece_at)] != buf[i];
    }
    c->written += (uint64_t)n;
    if (c->progress && c->written >= c->next_report) {
      c->progress(c->written);
      c->next_report = c->written + (16u << 20);
    }
    return true;
  }
};

writer::PatchedSource StreamStep(const TreeFile& from, const TreeFile& to,
                                 const DeltaOptions& dopt,
                                 const std::string& path) {
  FileAt old_file(from), new_file(to);
  StreamDeltaOptions so;
  so.table_bytes = dopt.stream_table;
  if (dopt.progress)
    so.progress = [&](uint64_t done, uint64_t total) {
      dopt.progress("matching", done, total);
    };
  EncodedDelta d = EncodeStreamDelta(old_file.Reader(), from.size,
                                     new_file.Reader(), to.size, so);
  std::vector<uint8_t> streams = JoinStreams(d);

  StreamCheck c;
  c.streams = &streams;
  uint64_t at = 0;
  for (int i = 0; i < kStreamCount; i++) {
    c.at[i] = at;
    at += d.record.stream_len[i];
    c.end[i] = at;
  }
  FileAt check_old(from), check_new(to);
  c.old_file = &check_old;
  c.want = &check_new;
  if (dopt.progress)
    c.progress = [&](uint64_t done) {
      dopt.progress("checking", done, to.size);
    };
  RebuildIo io{};
  io.ctx = &c;
  io.read_stream = StreamCheck::ReadStream;
  io.read_old = StreamCheck::ReadOld;
  io.read_output = StreamCheck::ReadOutput;
  io.append_output = StreamCheck::Append;
  RebuildResult res;
  MsgCode code = Rebuild(&d.record, (int64_t)to.size, &io, &res);
  if (code != kOk || c.differs || (uint64_t)res.byte_count != to.size)
    throw std::logic_error("the delta made for " + path +
                           " does not rebuild it (rebuild result " +
                           std::to_string(code) + "); this is a bug");
  writer::PatchedSource src;
  src.record = d.record;
  src.record.old_size = from.size;
  at = 0;
  for (int i = 0; i < kStreamCount; i++) {
    src.streams[i].assign(streams.begin() + (ptrdiff_t)at,
                          streams.begin() + (ptrdiff_t)(at + d.record.stream_len[i]));
    at += d.record.stream_len[i];
  }
  return src;
}

bool Streamed(const FileJob& job, const FileSources& sources,
              const DeltaOptions& dopt) {
  bool big = job.now->size >= dopt.stream_file;
  ForEachOld(sources, [&](const TreeFile& f) {
    big = big || f.size >= dopt.stream_file;
  });
  return big;
}

FileResult RunStreamedJob(
    const FileJob& job, const FileSources& sources, const DeltaOptions& dopt,
    const std::function<std::string(const std::string&)>& rel_of,
    uint32_t stamp) {
  const FileRule& rule = *job.rule;
  const std::string path = job.path();
  if (rule.has_hole || rule.has_source_holes)
    throw MakeError(path + ": holes are not offered for a file this large");
  FileResult r;
  std::vector<const TreeFile*> olds;
  for (const VersionSources& vs : sources)
    if (!vs.empty()) olds.push_back(vs.picks[0]);
  if (olds.empty()) {
    if (job.now->size > kMaxFileSize)
      throw MakeError(path + ": files of 2 GiB or more travel only as "
                      "patches, and no old version holds this one");
    r.outcome = Outcome::kNew;
    r.added.stamp = stamp;
    return r;
  }
  // Versions that hold the same bytes share a source; those that hold the
  // new file's need none.
  const uint32_t now_crc = FileCrc(*job.now);
  std::vector<const TreeFile*> chain;
  std::vector<uint32_t> crcs;
  for (const TreeFile* f : olds) {
    uint32_t c = FileCrc(*f);
    if (f->size == job.now->size && c == now_crc) continue;
    if (!chain.empty() && chain.back()->size == f->size && crcs.back() == c) {
      chain.back() = f;
      continue;
    }
    chain.push_back(f);
    crcs.push_back(c);
  }
  if (chain.empty()) return r;  // unchanged
  r.outcome = Outcome::kPatched;
  writer::PatchedFile& p = r.patched;
  p.new_checksum = now_crc;
  p.new_size = job.now->size;
  p.new_stamp = stamp;
  p.flags = (uint8_t)((rule.optional ? kEntryOptional : 0) |
                      (rule.quiet ? kEntryQuiet : 0));
  p.large = job.now->size > kMaxFileSize;
  for (const TreeFile* f : chain) p.large = p.large || f->size > kMaxFileSize;
  for (size_t k = 0; k < chain.size(); k++) {
    const TreeFile& to = k + 1 < chain.size() ? *chain[k + 1] : *job.now;
    p.sources.push_back(StreamStep(*chain[k], to, dopt, path));
    writer::PatchedSource& src = p.sources.back();
    src.record.old_checksum = crcs[k];
    src.record.large = p.large;
    std::string from(chain[k]->rel());
    if (from != path) src.name = PayloadName(rel_of(from));
  }
  // Read once more, so that a file changed while the patch was made from
  // it is refused rather than described by bytes it no longer holds.
  if (FileCrc(*job.now) != now_crc)
    throw MakeError(path + " changed while it was read; make the patch from "
                    "folders that nothing writes to");
  std::string last(chain.back()->rel());
  if (last != path) r.from = last;
  return r;
}

FileResult RunJob(const FileJob& job, const FileSources& sources,
                  const DeltaOptions& dopt,
                  const std::function<std::string(const std::string&)>& rel_of,
                  const SpanContext* spans) {
  FileResult r;
  const FileRule& rule = *job.rule;
  const std::string path = job.path();
  const std::string rel = job.rel();
  uint32_t stamp = rule.stamp_given ? rule.stamp : DosStampOf(job.now->mtime());
  if (Streamed(job, sources, dopt))
    return RunStreamedJob(job, sources, dopt, rel_of, stamp);
  // Holes name places in one file: a source that joins several has none.
  if (rule.has_hole || rule.has_source_holes) spans = nullptr;
  auto new_file = [&]() {
    FileResult n;
    n.outcome = Outcome::kNew;
    n.added.stamp = stamp;
    return n;
  };
  auto priced = [&](const std::vector<uint8_t>& streams) {
    return 55 + 2 * rel.size() +
           RawDeflatedSize(streams.data(), streams.size(), 6);
  };
  auto whole_cost = [&](const std::vector<uint8_t>& now) {
    return 11 + rel.size() + RawDeflatedSize(now.data(), now.size(), 6);
  };
  // What an entry's sources cost in the patch, about.
  auto entry_cost = [&](const writer::PatchedFile& p) {
    size_t made = 0;
    for (const writer::PatchedSource& src : p.sources) {
      std::vector<uint8_t> streams;
      for (int i = 0; i < kStreamCount; i++)
        streams.insert(streams.end(), src.streams[i].begin(), src.streams[i].end());
      made += priced(streams);
      for (const writer::SpanFile& f : src.span) made += 9 + f.name.size();
    }
    return made;
  };
  // The patched entry that leads through `chain` (oldest first) to now.
  auto encode = [&](std::vector<SourceBytes>& chain,
                    const std::vector<uint8_t>& now) {
    FileResult e;
    e.outcome = Outcome::kPatched;
    writer::PatchedFile& p = e.patched;
    HoleSpec entry_hole = rule.has_hole ? rule.hole : HoleSpec();
    p.new_checksum = Crc(now, entry_hole);
    p.new_size = (uint32_t)now.size();
    p.new_stamp = stamp;
    p.flags = (uint8_t)((rule.has_hole || rule.has_source_holes ? kEntryHasHoles
                                                                : 0) |
                        (rule.optional ? kEntryOptional : 0) |
                        (rule.quiet ? kEntryQuiet : 0));
    p.hole = writer::HolePair{entry_hole.offset, entry_hole.length};
    for (size_t k = 0; k < chain.size(); k++) {
      const std::vector<uint8_t>& to = k + 1 < chain.size() ? chain[k + 1].bytes
                                                            : now;
      HoleSpec to_hole = k + 1 < chain.size()
                             ? SourceHole(job, chain[k + 1].version)
                             : entry_hole;
      p.sources.push_back(Step(chain[k].bytes, to,
                               SourceHole(job, chain[k].version), to_hole, dopt,
                               path));
      writer::PatchedSource& src = p.sources.back();
      if (!chain[k].span.empty()) {
        src.record.flags |= kSourceSpanned;
        for (const TreeFile* f : chain[k].span) {
          std::vector<uint8_t> b = ReadTreeFile(*f);
          src.span.push_back(writer::SpanFile{
              PayloadName(rel_of(std::string(f->rel()))), (uint32_t)b.size(),
              Crc(b, HoleSpec())});
        }
        std::vector<RebuildCheckSpanFile> parts;
        for (const writer::SpanFile& f : src.span)
          parts.push_back(RebuildCheckSpanFile{f.size, f.checksum});
        if (!CheckSpan(parts, chain[k].bytes.data(),
                       (uint32_t)chain[k].bytes.size(), src.record))
          throw std::logic_error("the span list made for " + path +
                                 " does not describe the bytes its delta "
                                 "was made from; this is a bug");
      } else if (chain[k].path != path) {
        src.name = PayloadName(rel_of(chain[k].path));
      }
    }
    if (chain.back().span.empty() && chain.back().path != path)
      e.from = chain.back().path;
    return e;
  };
  // A new file whose content the old versions hold in several files: a
  // chain of spans, one per version, when every version has one and it
  // costs less than the file shipped whole.
  auto from_spans = [&](const std::vector<uint8_t>& now) {
    if (!spans || now.size() < SpanIndex::kMinSpanFile) return new_file();
    std::vector<SourceBytes> chain;
    for (size_t v = 0; v < spans->index.size(); v++) {
      std::vector<const TreeFile*> picks = spans->index[v]->Pick(
          now, (int)job.group, nullptr, kSpanFilesTried, SpanByteLimit(now.size()));
      if (picks.size() < 2) return new_file();
      chain.push_back(Joined(v, picks));
    }
    FileResult e = encode(chain, now);
    return entry_cost(e.patched) < whole_cost(now) ? e : new_file();
  };
  // A file with nothing to be made from goes from the disk into the
  // payload when its entry is written; nothing to read or hold until then.
  bool any_pick = false;
  for (const VersionSources& vs : sources)
    any_pick = any_pick || !vs.empty();
  if (!any_pick) return spans ? from_spans(ReadTreeFile(*job.now)) : new_file();
  std::vector<uint8_t> now = ReadTreeFile(*job.now);
  // What a file costs shipped whole, and made from a look-alike: their
  // deflated bytes and the entries' own. Only look-alikes are judged so.
  bool judged = false;
  for (const VersionSources& vs : sources)
    judged = judged || vs.kind == PickKind::kLookAlike;
  size_t whole = judged ? whole_cost(now) : 0;
  auto cost = [&](const std::vector<uint8_t>& from) {
    DeltaOptions o = dopt;
    o.progress = nullptr;
    EncodedDelta d = EncodeDelta(from.data(), (uint32_t)from.size(), now.data(),
                                 (uint32_t)now.size(), o);
    return priced(JoinStreams(d));
  };
  bool any_old = false;
  std::vector<ChainLink> links =
      ChainFor(path, sources, now, whole, cost, &any_old);
  if (!any_old) return from_spans(now);
  // The distinct old sources that differ from the new file, each where it
  // last occurs, in version order.
  std::vector<SourceBytes> chain;
  bool lookalikes = true;
  for (ChainLink& l : links) {
    SourceBytes s;
    s.version = l.version;
    s.path = l.path;
    s.bytes = std::move(l.bytes);
    chain.push_back(std::move(s));
    lookalikes = lookalikes && l.lookalike;
  }
  if (chain.empty()) return r;  // unchanged
  r = encode(chain, now);
  // Made from look-alikes alone, the file may still travel cheaper whole.
  if (lookalikes && entry_cost(r.patched) >= whole) {
    // Read again from the disk when its entry is written.
    r = from_spans(now);
  }
  if (!spans || r.outcome != Outcome::kPatched) return r;
  // Each version's source may join more of its old files, where the new
  // file holds content from several: kept only if the entry gets smaller.
  std::vector<SourceBytes> joined;
  bool any_span = false;
  for (const SourceBytes& s : chain) {
    const TreeFile* seed = nullptr;
    const VersionSources& vs = sources[s.version];
    for (size_t c = 0; c < vs.count; c++)
      if (vs.picks[c]->rel() == s.path) seed = vs.picks[c];
    std::vector<const TreeFile*> picks =
        seed ? spans->index[s.version]->Pick(now, (int)job.group, seed,
                                             kSpanFilesTried,
                                             SpanByteLimit(now.size()))
             : std::vector<const TreeFile*>();
    if (picks.size() >= 2) {
      joined.push_back(Joined(s.version, picks));
      any_span = true;
    } else {
      joined.push_back(s);
    }
  }
  if (!any_span) return r;
  FileResult alt = encode(joined, now);
  return entry_cost(alt.patched) < entry_cost(r.patched) ? alt : r;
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
    for (const TreeFile& e : *t)
      if (tool_os::SameFile(e.facts(), so))
        throw MakeError("the output " + o.out + " is the input " +
                        e.path() + "; write it elsewhere");
}

// The patch file through the system layer: written beside its name, read
// back for the digest, and moved into place whole by Commit; given up (and
// removed) when destroyed before that.
class PatchFile : public writer::ContainerFile {
 public:
  explicit PatchFile(const std::string& out) : out_(out) {
    std::string why;
    if (!f_.Open(out, &why)) Fail(why);
  }
  void Append(const void* p, size_t n) override {
    std::string why;
    if (!f_.Write(p, n, &why)) Fail(why);
  }
  void WriteAt(uint64_t at, const void* p, size_t n) override {
    std::string why;
    if (!f_.WriteAt(at, p, n, &why)) Fail(why);
  }
  void ReadAt(uint64_t at, void* p, size_t n) override {
    std::string why;
    if (!f_.ReadAt(at, p, n, &why)) Fail(why);
  }
  uint64_t size() const override { return f_.size(); }
  void Commit(bool runnable) {
    std::string why;
    if (!f_.Commit(runnable, &why)) Fail(why);
  }
  // Drops everything written so far and starts the file again.
  void Restart() {
    std::string why;
    if (!f_.Open(out_, &why)) Fail(why);
  }

 private:
  [[noreturn]] void Fail(const std::string& why) {
    f_.Discard();
    throw MakeError("cannot write " + out_ + ": " + why);
  }
  std::string out_;
  tool_os::OutputFile f_;
};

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

// Every path of the trees once, in order, each as one of the files there.
std::vector<const TreeFile*> AllPaths(const std::vector<const Tree*>& trees) {
  std::vector<size_t> at(trees.size(), 0);  // the next file of each tree
  std::vector<const TreeFile*> out;
  for (;;) {
    const TreeFile* least = nullptr;
    for (size_t t = 0; t < trees.size(); t++)
      if (at[t] < trees[t]->size() &&
          (!least || (*trees[t])[at[t]].rel() < least->rel()))
        least = &(*trees[t])[at[t]];
    if (!least) return out;
    for (size_t t = 0; t < trees.size(); t++)
      if (at[t] < trees[t]->size() && (*trees[t])[at[t]].rel() == least->rel())
        at[t]++;
    out.push_back(least);
  }
}

// Windows folds case: two names that differ only in it are one file. Names
// the first such pair that the paths' order meets.
void CheckCaseFolds(const std::vector<const TreeFile*>& paths) {
  auto folded_less = [&](uint32_t a, uint32_t b) {
    std::string_view x = paths[a]->rel(), y = paths[b]->rel();
    for (size_t i = 0; i < x.size() && i < y.size(); i++) {
      int cx = tolower((unsigned char)x[i]), cy = tolower((unsigned char)y[i]);
      if (cx != cy) return cx < cy;
    }
    return x.size() < y.size();
  };
  // Each run of names that fold alike, in path order within the run.
  std::vector<uint32_t> order(paths.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = (uint32_t)i;
  std::stable_sort(order.begin(), order.end(), folded_less);
  size_t first = 0, second = paths.size();
  for (size_t k = 0; k < order.size();) {
    size_t end = k + 1;
    while (end < order.size() && !folded_less(order[k], order[end])) end++;
    if (end - k >= 2 && order[k + 1] < second) {
      first = order[k];
      second = order[k + 1];
    }
    k = end;
  }
  if (second < paths.size())
    throw MakeError("the names " + std::string(paths[first]->rel()) + " and " +
                    std::string(paths[second]->rel()) +
                    " differ only in case; on Windows they are one file");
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

// The default budget of the files in flight, per thread: room for a file
// of a few MiB with its suffix array, and for many small ones.
const uint64_t kMemoryPerJob = 96ull << 20;
// Files started but not yet written, at most: their results wait in memory
// for the ones before them.
const size_t kMaxFilesInFlight = 1024;
// From this much to read (new and old), a file's own search and checks use
// every thread.
const uint64_t kLargeJob = 4ull << 20;
// The applier reads the payload's length in 32 bits, with room to spare.
const uint64_t kMaxPayload = 0xFFFFFFF0ull;

uint64_t JobBytes(const FileJob& job, const FileSources& sources) {
  uint64_t n = job.now->size;
  ForEachOld(sources, [&](const TreeFile& f) { n += f.size; });
  return n;
}

// A bound of the memory a file's encoding takes, result included: the new
// and old contents, and the largest old one's index (a suffix array of four
// bytes per byte below dopt.large_file, block hashes above), with the
// candidates and their streams.
uint64_t WorkingSet(const FileJob& job, const FileSources& sources,
                    const DeltaOptions& dopt) {
  uint64_t olds = 0, largest = 0;
  ForEachOld(sources, [&](const TreeFile& f) {
    olds += f.size;
    largest = std::max<uint64_t>(largest, f.size);
  });
  // A new file is read into the payload piece by piece when written.
  if (olds == 0) return 1 << 16;
  const uint64_t n = job.now->size;
  if (Streamed(job, sources, dopt)) return dopt.stream_table + (16 << 20);
  if (std::max(n, largest) >= dopt.large_file)
    return n + olds + largest / 4 + n / 2 + (8 << 20);
  return n + olds + 5 * largest + 2 * n + (1 << 20);
}

std::string Thousands(uint64_t v) {
  std::string s = std::to_string(v);
  for (int at = (int)s.size() - 3; at > 0; at -= 3) s.insert((size_t)at, ",");
  return s;
}

// "37% of 1,103 MiB, 7,402 of 20,000 files, 0:12 left"
std::string ProgressLine(uint64_t done, uint64_t total, size_t files_done,
                         size_t files, double secs) {
  int pct = total ? (int)(done * 100 / total) : 100;
  std::string line = std::to_string(pct) + "% of " +
                     Thousands((total + (1 << 20) - 1) >> 20) + " MiB, " +
                     Thousands(files_done) + " of " + Thousands(files) +
                     " files";
  if (done > 0 && secs >= 2 && done < total) {
    uint64_t left = (uint64_t)llround(secs * (double)(total - done) / (double)done);
    char buf[32];
    if (left >= 3600)
      snprintf(buf, sizeof buf, "%u:%02u:%02u", (unsigned)(left / 3600),
               (unsigned)(left / 60 % 60), (unsigned)(left % 60));
    else
      snprintf(buf, sizeof buf, "%u:%02u", (unsigned)(left / 60),
               (unsigned)(left % 60));
    line += std::string(", ") + buf + " left";
  }
  return line;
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
  if (o.parse_rounds < 0 || o.parse_rounds > 15)
    throw MakeError("--parse-rounds takes 0 to 15");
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
  scans.clear();  // their files are in the trees; the rest was for the checks
  scans.shrink_to_fit();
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
  std::vector<const TreeFile*> paths = AllPaths(all_trees);
  // The files of the new version, in path order, then (below) by group.
  std::vector<FileJob> jobs;
  jobs.reserve(now.size());
  std::vector<std::vector<std::string>> removed(man.groups.size());
  CheckCaseFolds(paths);
  for (const TreeFile* f : paths) {
    std::string p(f->rel());
    Placed pl = PlaceFile(man, p);
    if (pl.group < 0)
      throw MakeError(p + " lies in no group's folder of the manifest");
    GroupSpec& g = man.groups[pl.group];
    const TreeFile* in_now = now.Find(p);
    auto rule = g.files.find(pl.rel);
    if (!in_now) {
      // Gone from the new version: removed, whichever old version held it.
      removed[pl.group].push_back(pl.rel);
      if (rule != g.files.end()) rule->second.used = true;
      continue;
    }
    FileJob job;
    job.now = in_now;
    job.group = (uint32_t)pl.group;
    job.rel_at = (uint32_t)(p.size() - pl.rel.size());
    if (rule != g.files.end()) {
      job.rule = &rule->second;
      rule->second.used = true;
    }
    jobs.push_back(job);
  }
  // Group by group, each in path order: the order of the payload.
  if (man.groups.size() > 1)
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const FileJob& a, const FileJob& b) { return a.group < b.group; });
  paths.clear();
  paths.shrink_to_fit();
  for (const GroupSpec& g : man.groups)
    for (const auto& f : g.files)
      if (!f.second.used)
        throw MakeError("the manifest names " +
                        (g.folder.empty() ? f.first : g.folder + "/" + f.first) +
                        ", which no version holds");

  // Names first, so a bad one stops the run before any encoding.
  for (const FileJob& j : jobs) PayloadName(j.rel());
  for (auto& g : removed)
    for (const std::string& r : g) PayloadName(r);

  // Where each file comes from in each old version.
  say("finding where the files come from");
  PlanInput pin;
  for (const Tree& t : olds) pin.olds.push_back(&t);
  pin.now = &now;
  pin.group_of = [&](const std::string& p) { return PlaceFile(man, p).group; };
  SourcePlan plan = PlanSources(pin);
  auto sources_of = [&](const FileJob& j) {
    return plan.Of(now.IndexOf(j.now));
  };
  for (const FileJob& j : jobs) {
    FileSources fs = sources_of(j);
    // A manifest's holes name places in the file at this path: its
    // sources stay there.
    if (j.rule->has_hole || j.rule->has_source_holes)
      for (VersionSources& vs : fs)
        if (vs.kind != PickKind::kSamePath) vs = VersionSources();
    size_t missing = 0, present = 0;
    for (const VersionSources& vs : fs) {
      missing += vs.empty() ? 1 : 0;
      present += vs.kind == PickKind::kSamePath ? 1 : 0;
    }
    if (missing && present && o.warn)
      o.warn(j.path() + " is missing from " + std::to_string(missing) +
             " of the old versions; users of those get no copy of it");
  }
  auto rel_of = [&](const std::string& p) { return PlaceFile(man, p).rel; };

  // The old versions' content, for sources that join several files; its
  // marks bounded over all versions together.
  SpanContext span_ctx;
  const SpanContext* spans_ptr = nullptr;
  if (!o.classic) {
    say("indexing the old files' content");
    for (const Tree& t : olds)
      span_ctx.index.push_back(std::make_unique<SpanIndex>(
          t, pin.group_of, kSpanMarks / olds.size()));
    spans_ptr = &span_ctx;
  }

  // The payload in order: per group its head, its files and removals
  // merged in name order, its registry entries and its end.
  enum ItemKind { kHead, kRemovedItem, kFileItem, kRegistryItem, kEnd };
  // Names are turned into the payload's when written: a tree of many files
  // should not hold them twice.
  struct Item {
    uint8_t kind;  // ItemKind
    uint32_t group;
    // kFileItem: into `jobs`; kRemovedItem: into removed[group];
    // kRegistryItem: into the group's registry entries.
    uint32_t index;
  };
  std::vector<Item> items;
  {
    size_t count = 0;
    for (uint32_t gi = 0; gi < man.groups.size(); gi++)
      count += 2 + removed[gi].size() + man.groups[gi].registry.size();
    items.reserve(count + jobs.size());
  }
  size_t f = 0;  // the next file: `jobs` holds them group by group
  for (uint32_t gi = 0; gi < man.groups.size(); gi++) {
    items.push_back({kHead, gi, 0});
    // Files and removals merged in name order (each list is sorted).
    std::vector<std::string>& gone = removed[gi];
    size_t r = 0;
    for (;;) {
      bool file_left = f < jobs.size() && jobs[f].group == gi;
      if (r == gone.size() && !file_left) break;
      if (!file_left || (r < gone.size() && gone[r] < jobs[f].rel())) {
        items.push_back({kRemovedItem, gi, (uint32_t)r++});
        continue;
      }
      // A folder of an old version that is this file in the new one: the
      // files removed from below it come first, so that the applier has
      // emptied the folder when the file takes its place. They lie side by
      // side in the sorted list, after the file's own name.
      const std::string below = std::string(jobs[f].rel()) + "/";
      auto lo = std::lower_bound(gone.begin() + (std::ptrdiff_t)r, gone.end(), below);
      auto hi = lo;
      while (hi != gone.end() && hi->compare(0, below.size(), below) == 0) ++hi;
      if (lo != hi) {
        std::rotate(gone.begin() + (std::ptrdiff_t)r, lo, hi);
        for (size_t n = (size_t)(hi - lo); n > 0; n--)
          items.push_back({kRemovedItem, gi, (uint32_t)r++});
      }
      items.push_back({kFileItem, gi, (uint32_t)f++});
    }
    for (size_t k = 0; k < man.groups[gi].registry.size(); k++)
      items.push_back({kRegistryItem, gi, (uint32_t)k});
    items.push_back({kEnd, gi, 0});
  }

  DeltaOptions dopt;
  dopt.search_level = o.stored ? 6 : std::min(6, std::max(o.level, 1));
  dopt.zopfli_judge = o.zopfli && !o.stored;
  // Who asks for zopfli asks for the smallest patch: search wide too.
  if (dopt.zopfli_judge) dopt.effort = 2;
  const int threads = JobCount(o.jobs, 1 << 20);
  // Threads beyond one per file judge a file's candidates side by side.
  const int file_threads = JobCount(o.jobs, jobs.size());
  dopt.threads = std::max(1, threads / file_threads);
  const uint64_t budget = o.memory ? o.memory : (uint64_t)threads * kMemoryPerJob;
  // Not from the budget: the patch's bytes never depend on it.
  if (o.stream_file) dopt.stream_file = o.stream_file;
  dopt.stream_file = std::min<uint64_t>(dopt.stream_file, kMaxFileSize + 1);

  // Progress over the bytes of the whole tree.
  uint64_t total_bytes = 0;
  for (const FileJob& j : jobs) total_bytes += JobBytes(j, sources_of(j));
  uint64_t done_bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto shown_at = t0 - std::chrono::seconds(1);

  struct Slot {
    FileResult result;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> partial{0};  // bytes of the file's work done
    uint64_t est = 0;
  };
  // The files in flight, file i at i % kMaxFilesInFlight.
  std::vector<std::shared_ptr<Slot>> slots(std::min(jobs.size(), kMaxFilesInFlight));
  size_t next = 0;  // the next file to start
  size_t head = 0;  // the next file to write; [head, next) are in flight
  uint64_t in_flight = 0;

  auto show = [&](bool now) {
    if (!o.progress) return;
    auto t = std::chrono::steady_clock::now();
    if (!now && t - shown_at < std::chrono::milliseconds(250)) return;
    shown_at = t;
    uint64_t done = done_bytes;
    for (size_t i = head; i < next; i++)
      if (slots[i % kMaxFilesInFlight])
        done += slots[i % kMaxFilesInFlight]->partial.load();
    done = std::min(done, total_bytes);
    double secs = std::chrono::duration<double>(t - t0).count();
    std::string line = ProgressLine(done, total_bytes, head, jobs.size(), secs);
    o.progress(line);
  };

  // A file may start while the files in flight leave room for it in the
  // budget; one alone always may.
  TaskPool pool(threads);
  auto start_jobs = [&]() {
    while (next < jobs.size() && next - head < kMaxFilesInFlight) {
      const FileJob* job = &jobs[next];
      FileSources sources = sources_of(*job);
      uint64_t est = WorkingSet(*job, sources, dopt);
      if (next > head && in_flight + est > budget) break;
      auto slot = std::make_shared<Slot>();
      slot->est = est;
      slots[next % kMaxFilesInFlight] = slot;
      in_flight += est;
      next++;
      DeltaOptions jopt = dopt;
      // A large file's search and checks run on every thread.
      uint64_t bytes = JobBytes(*job, sources);
      if (bytes >= kLargeJob) jopt.threads = threads;
      std::string path = job->path();
      pool.Submit([slot, job, sources, jopt, bytes, path, &rel_of,
                   spans_ptr]() mutable {
        jopt.progress = [slot, bytes](const char* stage, uint64_t d,
                                      uint64_t t) {
          double f = t ? (double)d / (double)t : 1.0;
          if (!strcmp(stage, "checking")) f = 0.5 + f / 2; else f = f / 2;
          slot->partial = (uint64_t)(f * (double)bytes);
        };
        FileResult& r = slot->result;
        try {
          r = RunJob(*job, sources, jopt, rel_of, spans_ptr);
        } catch (const MakeError& e) {
          r.error = e.what();
        } catch (const std::logic_error& e) {
          r.bug = e.what();
        } catch (const std::bad_alloc&) {
          r.error = path + ": not enough memory to encode it";
        } catch (const std::exception& e) {
          r.error = path + ": " + e.what();
        }
        slot->done = true;
      }, false);
    }
  };

  MakeReport rep;
  std::set<std::string> moved_from;
  // The patch file, front to back, beside its name; a failure anywhere
  // removes it, and only the finished file is moved into place.
  try {
    PatchFile file(o.out);
    file.Append(stub.data(), stub.size());
    writer::ContainerOptions co;
    co.notice_length = (uint16_t)notice.size();
    co.description_length = (uint16_t)description.size();
    writer::ContainerStream container(&file, !o.stored, co);
    RegionStream::Mode mode = o.stored ? RegionStream::kStored
                              : o.zopfli ? RegionStream::kZopfli
                              : o.level == 9 ? RegionStream::kSplitBlocks
                                             : RegionStream::kZlib;
    RegionStream region(mode,
                        o.zopfli ? 15
                        : mode == RegionStream::kSplitBlocks ? o.parse_rounds
                                                             : o.level,
                        &pool,
                        [&](const uint8_t* p, size_t n) {
                          container.Region(p, n);
                        });
    // The LZMA region goes to a file of its own beside the patch while the
    // deflate region goes into the patch; the smaller one stays.
    std::unique_ptr<PatchFile> lzma_spool;
    std::unique_ptr<LzmaStream> lzma;
    if (!o.classic && !o.stored) {
      lzma_spool.reset(new PatchFile(o.out + ".lzma"));
      PatchFile* spool = lzma_spool.get();
      lzma.reset(new LzmaStream(
          [spool](const uint8_t* p, size_t n) { spool->Append(p, n); }));
    }
    // LZMA is a second try: without the memory for it the patch is
    // deflated as ever.
    auto drop_lzma = [&]() {
      lzma.reset();
      lzma_spool.reset();
      if (o.warn)
        o.warn("not enough memory for the LZMA encoder: the payload is "
               "deflated only");
    };
    auto add = [&](const uint8_t* p, size_t n) {
      if (region.payload_size() + n > kMaxPayload)
        throw MakeError("the payload would be 4 GiB or more");
      region.Add(p, n);
      if (lzma) {
        try {
          lzma->Add(p, n);
        } catch (const std::bad_alloc&) {
          drop_lzma();
        }
      }
    };
    auto add_string = [&](const std::string& b) {
      add((const uint8_t*)b.data(), b.size());
    };
    add_string(notice + description);
    // The line is there from the start, whether or not the first file is
    // done by the time the writer first waits for one.
    show(true);
    for (const Item& it : items) {
      const GroupSpec& g = man.groups[it.group];
      if (it.kind == kHead) {
        const std::string& backup = g.backup_given ? g.backup : backup_default;
        uint8_t flags = it.group + 1 < man.groups.size() ? kGroupMoreGroups : 0;
        add_string(writer::EncodeGroupHead(
            (uint8_t)g.kind, flags,
            g.kind == kGroupRegistryValue
                ? writer::RegistryGroupTail(g.root, g.subkey, g.value_name)
                : std::string(),
            backup));
      } else if (it.kind == kEnd) {
        add_string(std::string(1, (char)kEntryEnd));
      } else if (it.kind == kRemovedItem) {
        add_string(writer::EncodeRemovedEntry(
            PayloadName(removed[it.group][it.index])));
        rep.removed++;
      } else if (it.kind == kRegistryItem) {
        const RegistrySpec& rs = g.registry[it.index];
        writer::RegistryScript s(rs.check_root, rs.check_subkey,
                                 rs.check_value);
        for (const RegistryOp& op : rs.ops) {
          if (op.open)
            s.OpenKey(op.root, op.subkey);
          else
            s.SetValue(op.name, op.type, op.data);
        }
        add_string(writer::EncodeRegistryEntry(s.Bytes()));
        rep.registry++;
      } else {
        for (;;) {
          uint64_t gen = pool.Generation();
          start_jobs();
          if (slots[it.index % kMaxFilesInFlight]->done) break;
          show(false);
          pool.WaitAfter(gen, 200);
        }
        std::shared_ptr<Slot> slot =
            std::move(slots[it.index % kMaxFilesInFlight]);
        FileResult& r = slot->result;
        if (!r.bug.empty()) throw std::logic_error(r.bug);
        if (!r.error.empty()) throw MakeError(r.error);
        const FileJob& job = jobs[it.index];
        const std::string name = PayloadName(job.rel());
        if (r.outcome == Outcome::kUnchanged) {
          rep.unchanged++;
        } else if (r.outcome == Outcome::kNew) {
          // Read again from the disk, with the same checks as the first
          // time: a file that changes in between is refused.
          add_string(writer::EncodeNewFileHead(name, job.now->size,
                                               r.added.stamp));
          ReadTreeFilePieces(*job.now, [&](const uint8_t* p, size_t n) {
            add(p, n);
            done_bytes += n;
            show(false);
          });
          done_bytes -= job.now->size;
          rep.added++;
        } else {
          r.patched.name = name;
          rep.sources += r.patched.sources.size();
          for (const writer::PatchedSource& src : r.patched.sources)
            rep.spanned += src.span.empty() ? 0 : 1;
          // The first file made from a path the new version lacks moved
          // there; any other made from it is a copy.
          if (!r.from.empty())
            (now.Find(r.from) || !moved_from.insert(r.from).second
                 ? rep.copied
                 : rep.moved)++;
          add_string(writer::EncodePatchedEntry(r.patched));
          rep.patched++;
        }
        done_bytes += JobBytes(job, sources_of(job));
        in_flight -= slot->est;
        head++;
        start_jobs();
        show(false);
      }
    }
    say(o.stored ? "writing" : o.zopfli ? "deflating with zopfli" : "deflating");
    region.Finish();
    rep.payload_size = region.payload_size();
    rep.deflate_region = container.size() - kContainerHeaderSize;
    if (lzma) {
      say("compressing with LZMA");
      try {
        lzma->Finish();
        rep.lzma_region = kLzmaHeadSize + lzma->data_size();
      } catch (const std::bad_alloc&) {
        drop_lzma();
      }
    }
    if (lzma && rep.lzma_region < rep.deflate_region) {
      // The patch again, with the LZMA region; the loader's own decoder
      // reads it back as it is copied in, against the payload's digest.
      file.Restart();
      file.Append(stub.data(), stub.size());
      writer::ContainerOptions lo = co;
      lo.extra_flags = kContainerFlagLzma;
      writer::ContainerStream lc(&file, false, lo);
      const std::vector<uint8_t> head = lzma->Head();
      size_t head_at = 0;
      uint64_t at = 0;
      const uint64_t data = lzma->data_size();
      CheckLzmaRegion(
          [&](uint8_t* p, size_t cap) -> size_t {
            size_t k;
            if (head_at < head.size()) {
              k = std::min(cap, head.size() - head_at);
              memcpy(p, head.data() + head_at, k);
              head_at += k;
            } else {
              k = (size_t)std::min<uint64_t>(cap, data - at);
              if (k) lzma_spool->ReadAt(at, p, k);
              at += k;
            }
            if (k) lc.Region(p, k);
            return k;
          },
          lzma->payload_sha256());
      // Data the decoder did not need (it cannot be: nothing follows the
      // last symbol) would still belong to the region.
      std::vector<uint8_t> rest;
      while (at < data) {
        rest.resize((size_t)std::min<uint64_t>(1 << 16, data - at));
        lzma_spool->ReadAt(at, rest.data(), rest.size());
        lc.Region(rest.data(), rest.size());
        at += rest.size();
      }
      lc.Finish();
      rep.lzma = true;
      rep.lzma_dictionary = LzmaDictionaryFor(rep.payload_size);
      rep.container_size = lc.size();
    } else {
      container.Finish();
      rep.container_size = container.size();
    }
    lzma.reset();
    lzma_spool.reset();
    rep.file_size = stub.size() + rep.container_size;
    if (rep.patched + rep.added + rep.removed + rep.registry == 0 && o.warn)
      o.warn("the patch changes nothing: every file is the same in the old "
             "and new versions");
    // A patch with its applier is a program: runnable as any other.
    file.Commit(!stub.empty());
  } catch (const std::length_error&) {
    throw MakeError("the payload would be 4 GiB or more");
  } catch (const std::bad_alloc&) {
    throw MakeError("not enough memory to make the patch");
  }
  return rep;
}

}  // namespace maker
