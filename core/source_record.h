// The 32-byte source record that precedes each source's delta streams.
//
//   offset  width  field
//   0       u32    old checksum (CRC register, source hole left out)
//   4       u32    old size
//   8       u32    command stream length
//   12      u32    flag stream length
//   16      u32    sign stream length
//   20      u32    insert stream length
//   24      u32    trailer stream length
//   28      u16    trailer group size
//   30      u8     source flags: 0x01 self-reference, 0x02 raw trailers,
//                  0x04 spanned
//   31      u8     insert block size (1..255)
//
// All little-endian. A source of a large file (entry kind 6) adds the high
// 32 bits of the old size after the record; its size fields are 64-bit
// throughout and its packed numbers may take up to eight bytes.
//
// A spanned source (0x04) reads several old files of its group as one old
// file: their bytes one after another, in the order of the span list that
// follows the record (core/payload_state.h). Old size and old checksum are
// then those of the joined bytes: the size the sum of the files' sizes, the
// checksum the register over all of them. Each file is checked by its own
// size and checksum from the list too, so a run can tell which one is
// wrong.
#ifndef SELFPATCH_CORE_SOURCE_RECORD_H
#define SELFPATCH_CORE_SOURCE_RECORD_H

#include <stdint.h>

enum { kSourceRecordSize = 32, kStreamCount = 5 };

// Stream order within the payload and within stream_len.
enum { kCommandStream = 0, kFlagStream, kSignStream, kInsertStream,
       kTrailerStream };

enum : uint8_t {
  kSourceSelfReference = 0x01,
  kSourceRawTrailers = 0x02,
  kSourceSpanned = 0x04,
};

// Files in one span list: at least two (one is an ordinary source), and few
// enough that a hostile list costs little to refuse or to read.
enum { kMinSpanFiles = 2, kMaxSpanFiles = 16, kSpanFileTailSize = 8 };

// The largest file a large-file entry may describe (2^56 bytes, beyond any
// file system Windows runs on): every sum of a few sizes or positions then
// fits a signed 64-bit value.
const uint64_t kLargeSizeMax = 1ull << 56;

struct SourceRecord {
  uint32_t old_checksum;
  uint64_t old_size;  // the record's 32 bits, and kind 6's high part
  uint32_t stream_len[kStreamCount];
  uint16_t trailer_group_size;
  uint8_t flags;
  uint8_t insert_block_size;
  // Read from a large-file entry: 64-bit sizes and positions (not a byte
  // of the record).
  bool large;
};

inline uint32_t LoadLe32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
         ((uint32_t)p[3] << 24);
}

inline uint16_t LoadLe16(const uint8_t* p) {
  return (uint16_t)(p[0] | (p[1] << 8));
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

inline void SourceRecordDecode(const uint8_t raw[kSourceRecordSize],
                               SourceRecord* r) {
  r->old_checksum = LoadLe32(raw + 0);
  r->old_size = LoadLe32(raw + 4);
  for (int i = 0; i < kStreamCount; i++)
    r->stream_len[i] = LoadLe32(raw + 8 + 4 * i);
  r->trailer_group_size = LoadLe16(raw + 28);
  r->flags = raw[30];
  r->insert_block_size = raw[31];
  r->large = false;
}

inline void SourceRecordEncode(const SourceRecord* r,
                               uint8_t raw[kSourceRecordSize]) {
  StoreLe32(raw + 0, r->old_checksum);
  StoreLe32(raw + 4, (uint32_t)r->old_size);
  for (int i = 0; i < kStreamCount; i++)
    StoreLe32(raw + 8 + 4 * i, r->stream_len[i]);
  StoreLe16(raw + 28, r->trailer_group_size);
  raw[30] = r->flags;
  raw[31] = r->insert_block_size;
}

#endif
