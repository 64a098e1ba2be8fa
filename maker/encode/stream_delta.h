// A delta encoder for files too large to hold in memory: the old file is
// read where a match needs it, the new file once from start to end, and
// what it keeps does not grow with either file.
//
// The old file is indexed by a hash of one kBlock-byte block every `step`
// bytes, in a table of a fixed number of slots (the step grows with the old
// file so the table stays half full). The new file is scanned with a
// rolling hash of the same width; a block found in the table is checked
// against the old bytes and grown forward as far as the files agree and
// back over the new bytes not yet covered. Where the new file stops
// agreeing, the old position right after the last copy is tried first, so
// a file whose bytes changed in place keeps its alignment. Bytes no copy
// covers become inserts, each piece stored as its differences against the
// aligned old bytes when those are mostly zero, else raw.
//
// The commands and streams are those of delta/rebuild.h, with one trailer
// length (0) for the whole file and no copies from the new file's own
// bytes; a source past 2^31 - 1 bytes on either side gets the large form's
// numbers. Any run of agreeing bytes at least step + kBlock - 1 long is
// found; shorter ones may be. The result depends only on the two files and
// the options.
#ifndef SELFPATCH_MAKER_ENCODE_STREAM_DELTA_H
#define SELFPATCH_MAKER_ENCODE_STREAM_DELTA_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "maker/encode/delta_encoder.h"

namespace maker {

// Reads n bytes at pos into buf; returns how many came (short only at the
// end of the file). Throws on a failed read.
using ReadAt = std::function<size_t(uint64_t pos, uint8_t* buf, size_t n)>;

struct StreamDeltaOptions {
  // Bytes of the hash table; with the buffers (a few MiB) the most the
  // encoder holds, whatever the files' sizes.
  uint64_t table_bytes = 64ull << 20;
  uint8_t block = 64;  // insert block size
  // How far the scan has come; may be empty.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

EncodedDelta EncodeStreamDelta(const ReadAt& old_file, uint64_t old_size,
                               const ReadAt& new_file, uint64_t new_size,
                               const StreamDeltaOptions& options);

}  // namespace maker

#endif
