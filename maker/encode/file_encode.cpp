#include "maker/encode/file_encode.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "maker/encode/delta_step.h"
#include "maker/encode/large_file.h"
#include "maker/encode/raw_deflate.h"
#include "maker/encode/rebuild_check.h"
#include "maker/sources/source_bytes.h"
#include "maker/walk/payload_name.h"
#include "payload/payload_state.h"

namespace maker {

namespace {

// The file's hole in an old version, as the manifest names it.
HoleSpec SourceHole(const FileJob& job, size_t version) {
  if (job.rule->has_source_holes) return job.rule->source_holes[version];
  return job.rule->has_hole ? job.rule->hole : HoleSpec();
}

}  // namespace

FileResult EncodeFile(const FileJob& job, const FileSources& sources,
                      const DeltaOptions& dopt, const RelOf& rel_of,
                      const SpanContext* spans) {
  FileResult r;
  const FileRule& rule = *job.rule;
  const std::string path = job.path();
  const std::string rel = job.rel();
  uint32_t stamp = rule.stamp_given ? rule.stamp : DosStampOf(job.now->mtime());
  if (Streamed(job, sources, dopt))
    return EncodeLargeFile(job, sources, dopt, rel_of, stamp);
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
    p.new_checksum = CrcOutsideHole(now, entry_hole);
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
      p.sources.push_back(DeltaStep(chain[k].bytes, to,
                                    SourceHole(job, chain[k].version), to_hole,
                                    dopt, path));
      writer::PatchedSource& src = p.sources.back();
      if (!chain[k].span.empty()) {
        src.record.flags |= kSourceSpanned;
        for (const TreeFile* f : chain[k].span) {
          std::vector<uint8_t> b = ReadTreeFile(*f);
          src.span.push_back(writer::SpanFile{
              PayloadName(rel_of(std::string(f->rel()))), (uint32_t)b.size(),
              CrcOutsideHole(b, HoleSpec())});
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
      chain.push_back(JoinedSource(v, picks));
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
      joined.push_back(JoinedSource(s.version, picks));
      any_span = true;
    } else {
      joined.push_back(s);
    }
  }
  if (!any_span) return r;
  FileResult alt = encode(joined, now);
  return entry_cost(alt.patched) < entry_cost(r.patched) ? alt : r;
}

}  // namespace maker
