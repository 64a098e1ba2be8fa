// State of the payload model: the resolved target groups, the entry whose
// header was read last, and the staging folder of each group.
//
// The payload after the two texts, little-endian; a "string" is one length
// byte L and L bytes (its value ends at the first NUL among them):
//
//   group record      u8 kind (0 chosen folder, 1 registry value,
//                     2 Windows folder, 3 System folder; others refused)
//                     u8 flags (0x02: another group follows this group's
//                     body; other bits ignored)
//                     kind 1 only: u32 root key, string subkey,
//                     string value name
//   group body        string backup folder name, then entries up to kind 0.
//                     Each body directly follows its own record: record 0,
//                     body 0, record 1, body 1, ... (at most 20 groups)
//
//   entry             u8 kind, then by kind:
//     0 end of group  nothing
//     1 patched file  u32 new checksum, u32 new size, u32 new stamp,
//                     u16 unused, u16 source count (at most 20),
//                     u8 entry flags (0x01 holes, 0x02 optional, 0x04 quiet),
//                     u8 unused; [u32 hole offset, u32 hole length] with
//                     0x01; string entry name; per source: string source
//                     name ("" = the entry name), 32-byte source record
//                     (delta/source_record.h), [hole pair] with 0x01,
//                     [span list] with source flag 0x04, the five delta
//                     streams (command, flag, sign, insert, trailer) of the
//                     lengths in the record
//     2 new file      string entry name, u32 data length, u32 new stamp,
//                     u16 unused, the data
//     3 removed file  string entry name
//     5 registry      u32 script length, the script (apply/registry pass)
//     6 large file    a patched file of 2 GiB or more, which the passes
//                     see as kind 1 with `large` set: as kind 1 with
//                     64-bit sizes, offsets and positions. The header is
//                     u32 new checksum, u64 new size, u32 new stamp, u16
//                     unused, u16 source count, u8 entry flags, u8 unused;
//                     hole pairs are u64 offset, u64 length; each source
//                     record is followed by u32, the high 32 bits of its old
//                     size. Sizes past kLargeSizeMax and holes that reach
//                     past their file are refused.
//     4, 7..255       refused
//
//   span list         u8 count (2..16), then per file, in the order their
//                     bytes are joined: string name, u32 size, u32 checksum
//                     (CRC register of the whole file). The source's own
//                     name is not read from the disk (the maker writes "");
//                     its old size must be the sum of the sizes (so at most
//                     2^32 - 1, and the rebuild takes no more than 2^31 - 1).
//                     Refused when read, like any malformed entry (37): a
//                     count out of bounds, a name that could leave the
//                     folder, a sum that differs, a spanned source in an
//                     entry with holes. A name may repeat, the entry's own
//                     among them: the bytes are read again, no more. Each
//                     file is looked for as a source is (the target folder,
//                     then the backup folder) and must match its size and
//                     checksum, or the source counts as absent.
//
// Entry kinds are the one place where the layout grows: a later kind (4 or
// 6..255, refused by this reader) may carry 64-bit sizes for files of 2 GiB
// and more, keeping the source flags and the span list of kind 1 with their
// sizes widened, so the kinds above are never read differently.
//
// Entry and source names are paths relative to the target folder and the
// backup folder name a folder inside it; names that could leave it (a drive,
// a leading separator, a ".." component) are refused when read.
#ifndef SELFPATCH_CORE_PAYLOAD_STATE_H
#define SELFPATCH_CORE_PAYLOAD_STATE_H

#include <stdint.h>

#include "core/str.h"
#include "core/source_record.h"

enum { kMaxGroups = 20, kMaxSources = 20 };

enum EntryKind : uint8_t {
  kEntryEnd = 0,
  kEntryPatched = 1,
  kEntryNew = 2,
  kEntryRemoved = 3,
  kEntryRegistry = 5,
  kEntryLarge = 6,
};

enum GroupKind : uint8_t {
  kGroupChosenFolder = 0,
  kGroupRegistryValue = 1,
  kGroupWindowsFolder = 2,
  kGroupSystemFolder = 3,
};

enum : uint8_t {
  kGroupMoreGroups = 0x02,
  kEntryHasHoles = 0x01,
  kEntryOptional = 0x02,
  kEntryQuiet = 0x04,
};

// Sizes of the fixed parts of entries, as read in one piece.
enum {
  kPatchedHeaderSize = 18,
  kLargeHeaderSize = 22,
  kNewFileHeaderSize = 10,
  kHolePairSize = 8,
  kFolderBufferSize = 1024,  // registry value, Windows and System folder
};

struct TargetGroups {
  int32_t last;  // index of the last group resolved; -1 when none
  uint32_t body_pos[kMaxGroups];
  Str folder[kMaxGroups];
  // Index, across the whole pass, of each group's first entry: a group's
  // entries keep their numbers even when a walk of an earlier group stops
  // part way. Counted while the reader steps over the bodies.
  int32_t first_ordinal[kMaxGroups];
};

struct SourceSlot {
  Str name;  // relative to the target folder; the entry name when empty
  SourceRecord record;
  uint64_t hole_offset, hole_length;
  uint32_t data_pos;  // payload position of the command stream
  // Spanned sources: the files in the list, and the payload position of
  // the first one's name; 0 for an ordinary source.
  uint8_t span_count;
  uint32_t span_pos;
};

// Fields a kind does not carry keep the values of an earlier entry.
struct CurrentEntry {
  uint8_t kind;
  Str name;  // also what "%m" shows
  // kinds 1 and 6 (kind 6 as kind 1 with the wider fields)
  uint32_t new_checksum;
  uint64_t new_size;
  uint32_t new_stamp;
  uint16_t source_count;
  uint8_t flags;
  uint64_t hole_offset, hole_length;
  bool optional;
  bool large;  // read from kind 6; the entry then counts as kind 1
  SourceSlot source[kMaxSources];
  // kind 2; data_length is also set to the script length for kind 5
  uint32_t data_length, new_file_stamp;
  // kinds 2 and 5: new-file data or registry script position
  uint32_t data_pos;
  // where the header reader left the payload: the next entry's kind byte
  uint32_t end_pos;
};

#endif
