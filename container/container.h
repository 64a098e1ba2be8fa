// Finding the container at the end of the executable and loading it.
//
// A patch executable is the applier stub with the container appended; the
// container's last byte is the file's last byte. Little-endian throughout.
//
//   offset   size    field
//   0        4       header magic 0x3E7F8443 (43 84 7F 3E); read, not compared
//   4        4       not interpreted (the writer puts zeros)
//   8        1       not interpreted (the writer puts zero)
//   9        1       flags: bit 0 set = the payload region is a raw deflate
//                    stream (RFC 1951, 32 KiB window, no zlib header or
//                    Adler-32); bit 1 set = the region is LZMA
//                    (container/lzma_region.h: 5 properties bytes, the
//                    payload's length as 8 bytes, raw LZMA data); both
//                    clear = stored as is; both set = refused. Other bits
//                    ignored.
//   10       64      the digest of the whole container, or zeros
//                    (container/digest.h)
//   74       2       notice length (bytes of the notice text)
//   76       2       description length (bytes of the description text)
//   78       N - 86  payload region, deflated, LZMA or stored
//   N - 8    4       container length N (header, region and trailer)
//   N - 4    4       trailer magic 0x3E7F8443; read, not compared
//
// The payload (the region inflated or copied) is the payload stream:
//
//   position              size                 content
//   0                     notice length        notice text (Big5)
//   notice length         description length   description text (Big5)
//   notice + description  to the end           target-group table and on
//
// A signed patch executable ends in a certificate table after the container
// and a few bytes of padding (container/pe_image.h); the container then ends
// where the padding starts, and "the end" below means that point. Its
// trailer magic is what tells the container's end from the padding, so a
// signed file's trailer magic must be right.
//
// Loading, in order, with the code each step can give:
//   open the own path for reading ............................ 15
//   the end: a certificate table whose padding holds no
//   trailer ................................................... 16
//   trailer at end - 8; refuse N outside 86 .. end ............ 16
//   header at end - N ......................................... 16
//   the digest, when the header has one: its fields and the
//   container's N bytes checked (container/digest.h) .......... 16
//   no digest there, but one that covers everything from the end
//   of the program (or from offset 0 in a file that is no
//   program) to the end: the trailer's length is damaged ...... 16
//   payload stream into a new temporary file .................. 39
//   flags with bits 0 and 1 both set .......................... 1
//   LZMA region: shorter than its 13-byte head; properties
//   other than lc + lp <= 4, pb <= 4; a dictionary over 16 MiB;
//   a payload length over 2^31 - 1 (all before any memory is
//   taken) .................................................... 1
//   LZMA region: its dictionary's memory not to be had ........ 39
//   read the region (stored copy, raw inflate or LZMA, in
//   pieces of kIoPieceSize); a corrupt deflate stream; LZMA
//   data that is corrupt, ends before the payload length or
//   goes on past it ........................................... 1
//   a payload longer than 2^31 - 1 bytes ...................... 1
//   writes to the temporary file .............................. 39
//   the two texts from the payload stream ..................... 14
//
// The texts pass through 1001-byte buffers. A text longer than 1000 bytes
// keeps its first 1000; the rest is still read (and dropped), so the
// group-table position is always notice length + description length, as the
// payload's writer meant it, and a payload too short for the stated lengths
// still fails with 14.
//
// Payload positions are seeked to as signed 32-bit offsets, so no byte past
// 2^31 - 1 could ever be read. A region that inflates to more than that (a
// few megabytes of deflate stream suffice) is refused with 1 as soon as the
// inflated bytes would pass it, rather than filling the temporary folder on
// the way; a stored region that long is refused before any byte is copied.
// The payload stream never holds more than 2^31 - 1 bytes.
//
// An LZMA region states its payload's length, so a stream that ends short of
// it, or a region cut short, fails here with 1 rather than later; the
// region's bytes after the data are ignored, as after a deflate stream.
//
// A deflate stream may end before its region does; the bytes after its end
// are ignored. A region that runs out before the deflate stream ends is
// accepted with what it inflated to: every payload structure carries its own
// end and reads past the payload fail, so such a payload fails later with
// the reader's code rather than here.
#ifndef SELFPATCH_CONTAINER_CONTAINER_H
#define SELFPATCH_CONTAINER_CONTAINER_H

#include <stdint.h>

#include "core/session.h"
#include "core/sha256.h"

enum : uint32_t {
  kContainerMagic = 0x3E7F8443u,
  kContainerHeaderSize = 78,
  kContainerTrailerSize = 8,
  kContainerMinSize = kContainerHeaderSize + kContainerTrailerSize,  // 86
  kContainerFlagDeflated = 0x01,
  kContainerFlagLzma = 0x02,
  kPayloadMaxLength = 0x7FFFFFFFu,  // the most payload positions can address
};

enum {
  kHeaderOffsetFlags = 9,
  kHeaderOffsetNoticeLength = 74,
  kHeaderOffsetDescriptionLength = 76,
  kContainerTextMax = 1000,  // bytes of a text kept, before its NUL
};

// What the loader found, for tools that describe a container. Filled as far
// as loading got.
struct ContainerFacts {
  uint32_t file_size;
  uint32_t container_length;  // N
  uint32_t header_magic;
  uint32_t trailer_magic;
  uint8_t flags;
  uint16_t notice_length;
  uint16_t description_length;
  uint32_t region_length;   // N - 86
  uint32_t payload_length;  // bytes written to the payload stream
  // Deflated and LZMA regions: whether the stream reached its end, and how
  // many region bytes it used up to there (an LZMA region's head included).
  bool stream_ended;
  uint32_t region_used;
  // LZMA regions: the head as read (filled before it is judged).
  uint8_t lzma_lc, lzma_lp, lzma_pb;
  uint32_t lzma_dictionary;
  uint64_t lzma_payload_length;
  // Where the container ends: the file size, or for a signed file the start
  // of the padding before the certificate table.
  uint32_t container_end;
  uint32_t cert_offset;  // the certificate table; both 0 when unsigned
  uint32_t cert_size;
  // Whether the container carries a digest, and which; checked whenever
  // loading got past the header (a mismatch fails the load with 16).
  bool has_digest;
  bool digest_matches;
  uint8_t digest[kSha256Size];
};

// Opens s->own_path, inflates or copies the payload into a temporary file,
// reads and hands over the two texts and records the group-table position.
// Returns 0, 1, 14, 15, 16 or 39. On success s->exe stays open for the
// program's life and s->payload is the payload stream; on failure the
// payload stream is closed (its file deleted) and s->payload is 0.
MsgCode LoadContainer(Session* s);

// LoadContainer, also reporting what it found; facts may be null.
MsgCode LoadContainerWithFacts(Session* s, ContainerFacts* facts);

// LoadContainerWithFacts with the payload held to payload_max bytes (at
// most kPayloadMaxLength, which the other two use), so tests can show the
// refusal without writing gigabytes.
MsgCode LoadContainerWithLimit(Session* s, ContainerFacts* facts,
                               uint32_t payload_max);

// Finds the container and checks its digest without building the payload
// stream: LoadContainer's steps up to the digest. Returns 0, 15 or 16; a
// container without a digest passes (facts->has_digest tells). s->exe stays
// open until the session closes.
MsgCode VerifyContainer(Session* s, ContainerFacts* facts);

#endif
