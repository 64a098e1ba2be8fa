/*
 * Makes the patch entry of a file too large for the in-memory encoder, reading files through the
 * applier's platform calls instead of holding them. EncodeLargeFile reduces each version's first
 * pick to a chain of distinct sources by CRC. For each link, StreamStep runs the bounded encoder
 * between two files, then replays the applier's Rebuild through StreamCheck, comparing its output
 * with the target file as it comes. FileCrc guards against files that change during the work: the
 * new file's CRC is taken before and after the encoding, and a large file's facts are compared
 * with the scan's.
 */
#include "maker/encode/large_file.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/str.h"
#include "delta/crc32.h"
#include "delta/rebuild.h"
#include "maker/encode/stream_delta.h"
#include "maker/walk/payload_name.h"
#include "payload/payload_state.h"
#include "platform/tool_os.h"

namespace maker {

namespace {

// A tree file read at any position through the applier's own file calls.
class FileAt {
 public:
  // Opens by the core path that CorePathFromArgument derives from the tree path; a failure of
  // either step is a MakeError naming the tree path.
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
  // Reads up to n bytes at pos, clamped to the size recorded at the scan, so 0 means pos is at or
  // past that size. The read goes in pieces of at most 1 GiB because the platform's read takes an
  // int32_t count; a read that returns nothing ends the loop early, so a file that shrank gives
  // fewer bytes rather than an error.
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
  // The function captures this, so the FileAt must outlive every use of it, as StreamStep's locals
  // do.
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
  // Larger files are read here through FileAt, 1 MiB at a time, against the facts recorded at the
  // scan.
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
  // Fresh facts must match the scan's in identity, size and modification time; failing to fetch
  // them counts as a change too.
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
  // at[i] and end[i] bound stream i within *streams, the streams joined back to back; ReadStream
  // moves at[i] toward end[i].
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
    // Gives what is left of stream `which`, at most n bytes; at its end got is 0 and the call
    // still succeeds.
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
    // Near the end of the old file the window holds less than 1 MiB, so fewer than n bytes may be
    // given; got tells Rebuild how many.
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
  // Compares each appended byte with the file it must equal, loading that file 1 MiB at a time;
  // with piece empty at the start, the first byte loads the piece at 0. An empty load means the
  // output runs past that file's end. Once differs is set the rest is not compared, but written
  // still counts it for progress.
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
    // Progress is reported at most once per 16 MiB of output.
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
  // EncodeStreamDelta reads both files through their Reader functions as it needs them; the
  // offsets below take JoinStreams' result as the streams back to back in index order, each
  // stream_len[i] long.
  EncodedDelta d = EncodeStreamDelta(old_file.Reader(), from.size,
                                     new_file.Reader(), to.size, so);
  std::vector<uint8_t> streams = JoinStreams(d);

  StreamCheck c;
  c.streams = &streams;
  uint64_t at = 0;
  // For lengths 5 then 7, stream 0 spans [0, 5) and stream 1 spans [5, 12) of the joined buffer.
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
  // The rebuild passes only with kOk, no differing byte, and a byte count equal to the new file's
  // size, so a short output fails too; a failure here is the encoder's own, hence logic_error.
  MsgCode code = Rebuild(&d.record, (int64_t)to.size, &io, &res);
  if (code != kOk || c.differs || (uint64_t)res.byte_count != to.size)
    throw std::logic_error("the delta made for " + path +
                           " does not rebuild it (rebuild result " +
                           std::to_string(code) + "); this is a bug");
  writer::PatchedSource src;
  src.record = d.record;
  src.record.old_size = from.size;
  at = 0;
  // Each stream is copied out of the joined buffer by the same offsets the check used.
  for (int i = 0; i < kStreamCount; i++) {
    src.streams[i].assign(streams.begin() + (ptrdiff_t)at,
                          streams.begin() + (ptrdiff_t)(at + d.record.stream_len[i]));
    at += d.record.stream_len[i];
  }
  return src;
}

}  // namespace

bool Streamed(const FileJob& job, const FileSources& sources,
              const DeltaOptions& dopt) {
  // True when the new file or any file ForEachOld visits reaches dopt.stream_file bytes.
  bool big = job.now->size >= dopt.stream_file;
  ForEachOld(sources, [&](const TreeFile& f) {
    big = big || f.size >= dopt.stream_file;
  });
  return big;
}

FileResult EncodeLargeFile(const FileJob& job, const FileSources& sources,
                           const DeltaOptions& dopt, const RelOf& rel_of,
                           uint32_t stamp) {
  const FileRule& rule = *job.rule;
  const std::string path = job.path();
  if (rule.has_hole || rule.has_source_holes)
    throw MakeError(path + ": holes are not offered for a file this large");
  FileResult r;
  std::vector<const TreeFile*> olds;
  // Only each version's first pick is a source; versions with no pick are skipped.
  for (const VersionSources& vs : sources)
    if (!vs.empty()) olds.push_back(vs.picks[0]);
  // With no source, the file is added whole, which is refused past kMaxFileSize.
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
  // A source equal to the new file is dropped, and a source equal to the previous link replaces
  // it. For sources A, B, C with CRCs 1, 1, 2, the new file's 3 and equal sizes, the chain is B,
  // C; only neighbours merge, so A, C, B stays three links.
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
  // The outcome stays at its default kUnchanged.
  if (chain.empty()) return r;  // unchanged
  r.outcome = Outcome::kPatched;
  writer::PatchedFile& p = r.patched;
  p.new_checksum = now_crc;
  p.new_size = job.now->size;
  p.new_stamp = stamp;
  p.flags = (uint8_t)((rule.optional ? kEntryOptional : 0) |
                      (rule.quiet ? kEntryQuiet : 0));
  // If the new file or any chain file is past kMaxFileSize, every record is marked large, not only
  // the links that touch it.
  p.large = job.now->size > kMaxFileSize;
  for (const TreeFile* f : chain) p.large = p.large || f->size > kMaxFileSize;
  // Each link patches chain[k] into the next chain file, and the last into the new file;
  // old_checksum is the CRC taken above.
  for (size_t k = 0; k < chain.size(); k++) {
    const TreeFile& to = k + 1 < chain.size() ? *chain[k + 1] : *job.now;
    p.sources.push_back(StreamStep(*chain[k], to, dopt, path));
    writer::PatchedSource& src = p.sources.back();
    src.record.old_checksum = crcs[k];
    src.record.large = p.large;
    std::string from(chain[k]->rel());
    // A source at another path gets a payload name from rel_of; one at the file's own path gets
    // none.
    if (from != path) src.name = PayloadName(rel_of(from));
  }
  // Read once more, so that a file changed while the patch was made from
  // it is refused rather than described by bytes it no longer holds.
  if (FileCrc(*job.now) != now_crc)
    throw MakeError(path + " changed while it was read; make the patch from "
                    "folders that nothing writes to");
  // r.from names the last link's source, the one the new file is made from directly, only when its
  // path differs.
  std::string last(chain.back()->rel());
  if (last != path) r.from = last;
  return r;
}

}  // namespace maker
