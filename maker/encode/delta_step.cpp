/*
 * Makes one checked step of a file's chain: the delta is encoded with both holes set into the
 * options, its five streams are joined, and the applier's rebuild is run against `to` with the new
 * hole left out. A failed rebuild throws std::logic_error carrying the rebuild code. On success
 * the step becomes a PatchedSource whose record carries the old file's size and its CRC outside
 * the hole, and the joined streams are cut back into one vector per stream.
 */
#include "maker/encode/delta_step.h"

#include <algorithm>
#include <stdexcept>

#include "delta/crc32.h"
#include "maker/encode/rebuild_check.h"

namespace maker {

uint32_t CrcOutsideHole(const std::vector<uint8_t>& d, HoleSpec hole) {
  if (hole.length == 0)
    return CrcUpdate(d.data(), (int32_t)d.size(), kCrcPreset);
  // Both ends are clamped to the data, so a hole running past the end ends there: a hole at 10 of
  // length 8 in 14 bytes gives a=10, b=14.
  uint64_t a = std::min<uint64_t>(hole.offset, d.size());
  uint64_t b = std::min<uint64_t>((uint64_t)hole.offset + hole.length, d.size());
  uint32_t r = CrcUpdate(d.data(), (int32_t)a, kCrcPreset);
  // The register from the bytes before the hole is carried on past it, so the result is the CRC of
  // the bytes with the hole removed.
  return CrcUpdate(d.data() + b, (int32_t)(d.size() - b), r);
}

writer::PatchedSource DeltaStep(const std::vector<uint8_t>& from,
                                const std::vector<uint8_t>& to,
                                HoleSpec from_hole, HoleSpec to_hole,
                                const DeltaOptions& base,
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
  // EncodeDelta leaves old_checksum 0, so it is set here from the source's own hole.
  src.record.old_checksum = CrcOutsideHole(from, from_hole);
  src.record.old_size = (uint32_t)from.size();
  src.hole = writer::HolePair{from_hole.offset, from_hole.length};
  size_t at = 0;
  // Cutting by stream_len in index order assumes JoinStreams laid the streams back to back in that
  // order.
  for (int i = 0; i < kStreamCount; i++) {
    src.streams[i].assign(streams.begin() + at,
                          streams.begin() + at + d.record.stream_len[i]);
    at += d.record.stream_len[i];
  }
  return src;
}

}  // namespace maker
