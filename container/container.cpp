#include "container/container.h"

#include <string.h>

#include "container/digest.h"
#include "container/inflate.h"
#include "container/lzma_region.h"
#include "container/payload_stream.h"
#include "container/pe_image.h"

namespace {

uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
         ((uint32_t)p[3] << 24);
}

// Reads of the executable: a short read is as good as a failed one, since
// the container lies wholly inside the file's size.
bool ReadExe(Session* s, void* buf, int32_t n) {
  int32_t done = 0;
  return s->os->read(s->exe, buf, n, &done) && done == n;
}

bool SeekExe(Session* s, uint32_t pos) {
  return pos <= 0x7FFFFFFFu && s->os->seek(s->exe, (int32_t)pos) == pos;
}

// The payload stream never grows past max bytes (see kPayloadMaxLength):
// the write that would take it there is not made, and the payload counts
// as broken.
MsgCode WritePayload(Session* s, const void* buf, int32_t n, uint32_t max,
                     ContainerFacts* f) {
  if ((uint32_t)n > max - f->payload_length) return kMsgBroken;
  int32_t done = 0;
  if (!s->os->write(s->payload, buf, n, &done) || done != n)
    return kMsgTempFull;
  f->payload_length += (uint32_t)n;
  return kOk;
}

// Stored region: copied to the payload stream in pieces of kIoPieceSize.
// One longer than the payload may be is refused before anything is copied.
MsgCode CopyRegion(Session* s, uint32_t remaining, uint32_t max,
                   ContainerFacts* f) {
  if (remaining > max) return kMsgBroken;
  uint8_t* piece = s->io_in;
  while (remaining > 0) {
    int32_t c = remaining < kIoPieceSize ? (int32_t)remaining
                                         : (int32_t)kIoPieceSize;
    if (!ReadExe(s, piece, c)) return kMsgBroken;
    RETURN_IF_ERR(WritePayload(s, piece, c, max, f));
    remaining -= (uint32_t)c;
  }
  return kOk;
}

// Deflated region: read ahead in pieces of kIoPieceSize (into io_in) and
// handed to the inflater as it asks; its output is gathered (in io_out) and
// written in pieces of kIoPieceSize, the rest once the inflater returns.
// The stream's end stops the inflater at once; a corrupt stream ends with
// 1, as does output past max bytes.
struct RegionReader {
  Session* s;
  uint32_t remaining;  // region bytes not read yet
  int32_t at, len;     // read ahead: io_in[at, len) not handed out yet
  int32_t gathered;    // output bytes waiting in io_out
  uint32_t accepted;   // output bytes taken, written or waiting
  uint32_t max;
  ContainerFacts* f;
};

int32_t ReadRegion(void* ctx, uint8_t* buf, int32_t cap) {
  RegionReader* r = (RegionReader*)ctx;
  if (r->at == r->len) {
    int32_t c = r->remaining < (uint32_t)kIoPieceSize ? (int32_t)r->remaining
                                                      : (int32_t)kIoPieceSize;
    if (c == 0) return 0;
    if (!ReadExe(r->s, r->s->io_in, c)) return -1;
    r->remaining -= (uint32_t)c;
    r->at = 0;
    r->len = c;
  }
  int32_t c = r->len - r->at < cap ? r->len - r->at : cap;
  memcpy(buf, r->s->io_in + r->at, (size_t)c);
  r->at += c;
  return c;
}

MsgCode WriteGathered(RegionReader* r) {
  int32_t n = r->gathered;
  r->gathered = 0;
  return n == 0 ? kOk : WritePayload(r->s, r->s->io_out, n, r->max, r->f);
}

MsgCode WriteInflated(void* ctx, const uint8_t* buf, int32_t n) {
  RegionReader* r = (RegionReader*)ctx;
  // Refused as the write that goes past max would be; what came before it
  // is written first, so a failing write still comes first.
  if ((uint32_t)n > r->max - r->accepted) {
    RETURN_IF_ERR(WriteGathered(r));
    return kMsgBroken;
  }
  if (n > kIoPieceSize - r->gathered) RETURN_IF_ERR(WriteGathered(r));
  memcpy(r->s->io_out + r->gathered, buf, (size_t)n);
  r->gathered += n;
  r->accepted += (uint32_t)n;
  return kOk;
}

MsgCode InflateRegion(Session* s, uint32_t max, ContainerFacts* f) {
  RegionReader reader = {s, f->region_length, 0, 0, 0, 0, max, f};
  InflateIo io = {&reader, ReadRegion, WriteInflated};
  Inflater z;  // about 36 KiB, for this one call
  InflateResult r;
  MsgCode rc = Inflate(&z, &io, &r);
  // Bytes the inflater handed over are written whatever stopped it; a
  // failure to write them came before anything that failed since.
  MsgCode written = WriteGathered(&reader);
  if (written != kOk) rc = written;
  f->stream_ended = r.ended;
  // A region that runs out before the stream's end is used up whole.
  f->region_used = r.ended ? r.used : f->region_length;
  return rc;
}

// LZMA region: the head is judged before the decoder takes any memory.
MsgCode LzmaRegion(Session* s, uint32_t max, ContainerFacts* f) {
  uint8_t bytes[kLzmaHeadSize];
  if (f->region_length < kLzmaHeadSize || !ReadExe(s, bytes, kLzmaHeadSize))
    return kMsgBroken;
  LzmaHead h;
  MsgCode rc = ReadLzmaHead(bytes, &h);
  f->lzma_lc = h.lc;
  f->lzma_lp = h.lp;
  f->lzma_pb = h.pb;
  f->lzma_dictionary = h.dictionary;
  f->lzma_payload_length = h.payload_length;
  if (rc != kOk) return rc;
  if (h.payload_length > max) return kMsgBroken;
  RegionReader reader = {s, f->region_length - kLzmaHeadSize, 0, 0, 0, 0, max, f};
  InflateIo io = {&reader, ReadRegion, WriteInflated};
  LzmaResult r;
  rc = LzmaDecode(&h, &io, &r);
  MsgCode written = WriteGathered(&reader);
  if (written != kOk) rc = written;
  f->stream_ended = r.ended;
  f->region_used = kLzmaHeadSize + r.used;
  return rc;
}

MsgCode BuildPayloadStream(Session* s, uint32_t max, ContainerFacts* f) {
  s->payload = s->os->create_temp_file();
  if (!s->payload) return kMsgTempFull;
  MsgCode rc;
  const uint8_t coder = f->flags & (kContainerFlagDeflated | kContainerFlagLzma);
  if (coder == (kContainerFlagDeflated | kContainerFlagLzma)) {
    rc = kMsgBroken;
  } else if (coder == kContainerFlagLzma) {
    rc = LzmaRegion(s, max, f);
  } else if (coder == kContainerFlagDeflated) {
    rc = InflateRegion(s, max, f);
  } else {
    rc = CopyRegion(s, f->region_length, max, f);
  }
  if (rc != kOk) return rc;
  // The temporary file failing to go back to its start is a temporary-file
  // failure like a failed write.
  if (s->os->seek(s->payload, 0) != 0) return kMsgTempFull;
  PayloadStreamAt(s, 0);
  return kOk;
}

// Reads a text of `len` stored bytes into buf (kContainerTextMax + 1 bytes):
// the first kContainerTextMax are kept, the rest read and dropped so the
// cursor ends after the whole text. Returns the kept length, or -1 when the
// payload is too short.
int32_t ReadText(Session* s, char* buf, uint16_t len) {
  int32_t keep = len;
  if (keep > kContainerTextMax) keep = kContainerTextMax;
  if (!PayloadRead(s, buf, keep)) return -1;
  buf[keep] = 0;
  int32_t rest = len - keep;
  char drop[256];
  while (rest > 0) {
    int32_t c = rest < (int32_t)sizeof drop ? rest : (int32_t)sizeof drop;
    if (!PayloadRead(s, drop, c)) return -1;
    rest -= c;
  }
  return keep;
}

// The notice ends at a '#' directly followed by '%' inside the kept text;
// NULs before that point become line feeds.
void PrepareNotice(char* t, int32_t len) {
  for (int32_t i = 0; i < len; i++) {
    if (t[i] == '#' && i + 1 < len && t[i + 1] == '%') {
      t[i] = 0;
      return;
    }
    if (t[i] == 0) t[i] = '\n';
  }
}

// The description pane shows 0x01 as a line break.
void PrepareDescription(char* t, int32_t len) {
  for (int32_t i = 0; i < len; i++)
    if (t[i] == 0) t[i] = 0x01;
}

// A signed file: the container ends before the padding that precedes the
// certificate table, at the last trailer magic among the 8 bytes before the
// table with only zeros after it. Returns the end, or 0 when there is none.
uint32_t SignedContainerEnd(Session* s, uint32_t cert_offset) {
  uint8_t tail[kPeSignAlignment + 4];
  uint32_t from = cert_offset < sizeof tail ? 0 : cert_offset - sizeof tail;
  int32_t got = (int32_t)(cert_offset - from);
  if (!SeekExe(s, from) || !ReadExe(s, tail, got)) return 0;
  for (int32_t pad = 0; pad < kPeSignAlignment && pad + 4 <= got; pad++) {
    if (pad > 0 && tail[got - pad] != 0) break;
    if (Le32(tail + got - pad - 4) == kContainerMagic)
      return cert_offset - (uint32_t)pad;
  }
  return 0;
}

// SHA-256 of the container's n bytes from start, its digest bytes taken as
// zeros, against the digest the header holds.
MsgCode CheckDigest(Session* s, uint32_t start, uint32_t n,
                    const uint8_t* header, ContainerFacts* f) {
  f->has_digest = true;
  memcpy(f->digest, header + kDigestOffset, kSha256Size);
  if (header[kDigestLengthOffset] != kSha256Size ||
      Le32(header + kDigestCoveredOffset) != n)
    return kMsgNotAPatch;
  Sha256 c;
  Sha256Init(&c);
  uint8_t* piece = s->io_in;
  memcpy(piece, header, kContainerHeaderSize);
  memset(piece + kDigestOffset, 0, kSha256Size);
  Sha256Update(&c, piece, kContainerHeaderSize);
  uint32_t remaining = n - kContainerHeaderSize;
  if (!SeekExe(s, start + kContainerHeaderSize)) return kMsgNotAPatch;
  while (remaining > 0) {
    int32_t k = remaining < kIoPieceSize ? (int32_t)remaining
                                         : (int32_t)kIoPieceSize;
    if (!ReadExe(s, piece, k)) return kMsgNotAPatch;
    Sha256Update(&c, piece, (uint32_t)k);
    remaining -= (uint32_t)k;
  }
  uint8_t sum[kSha256Size];
  Sha256Final(&c, sum);
  f->digest_matches = memcmp(sum, f->digest, kSha256Size) == 0;
  return f->digest_matches ? kOk : kMsgNotAPatch;
}

// Finds the container (its end, trailer and header) and checks its digest,
// leaving header in hand and the executable positioned just after it.
MsgCode FindAndCheck(Session* s, ContainerFacts* f, uint8_t* header) {
  if (s->own_path.overflow || s->own_path.len == 0) return kMsgCannotOpenSelf;
  s->exe = s->os->open_file(s->own_path.s, kOpenForReading);
  if (!s->exe) return kMsgCannotOpenSelf;

  uint32_t size = s->os->file_size(s->exe);
  if (size == kInvalidSize || size < kContainerTrailerSize) return kMsgNotAPatch;
  f->file_size = size;
  PeImage pe;
  if (!ReadPeImage(s->os, s->exe, size, &pe)) return kMsgNotAPatch;
  uint32_t end = size;
  if (pe.cert_size > 0) {
    f->cert_offset = pe.cert_offset;
    f->cert_size = pe.cert_size;
    end = SignedContainerEnd(s, pe.cert_offset);
    if (end == 0) return kMsgNotAPatch;
  }
  f->container_end = end;
  uint8_t trailer[kContainerTrailerSize];
  if (!SeekExe(s, end - kContainerTrailerSize) ||
      !ReadExe(s, trailer, kContainerTrailerSize))
    return kMsgNotAPatch;
  uint32_t n = Le32(trailer);
  f->container_length = n;
  f->trailer_magic = Le32(trailer + 4);
  // Refused here rather than left to fail at a later read or to yield a
  // meaningless payload: a length that does not fit the file.
  if (n < kContainerMinSize || n > end) return kMsgNotAPatch;

  uint32_t start = end - n;
  if (!SeekExe(s, start) || !ReadExe(s, header, kContainerHeaderSize))
    return kMsgNotAPatch;
  f->header_magic = Le32(header);
  f->flags = header[kHeaderOffsetFlags];
  f->notice_length = Le16(header + kHeaderOffsetNoticeLength);
  f->description_length = Le16(header + kHeaderOffsetDescriptionLength);
  f->region_length = n - kContainerMinSize;

  if (HasDigestRecord(header, n)) {
    RETURN_IF_ERR(CheckDigest(s, start, n, header, f));
  } else if (pe.image_end != start && pe.image_end <= end - kContainerMinSize) {
    // The maker puts the container right after the program. A digest there
    // that covers everything up to the end, where the trailer's length does
    // not lead, means that length is damaged; without this look a damaged
    // length would pass the container off as one made without a digest. (A
    // digest there that covers less belongs to an earlier, whole container
    // that someone appended another one to.)
    uint8_t other[kContainerHeaderSize];
    if (SeekExe(s, pe.image_end) && ReadExe(s, other, kContainerHeaderSize) &&
        Le32(other + kDigestCoveredOffset) == end - pe.image_end &&
        HasDigestRecord(other, 0)) {
      f->has_digest = true;
      return kMsgNotAPatch;
    }
  }
  if (!SeekExe(s, start + kContainerHeaderSize)) return kMsgNotAPatch;
  return kOk;
}

MsgCode Load(Session* s, uint32_t payload_max, ContainerFacts* f) {
  uint8_t header[kContainerHeaderSize];
  RETURN_IF_ERR(FindAndCheck(s, f, header));

  RETURN_IF_ERR(BuildPayloadStream(s, payload_max, f));

  char notice[kContainerTextMax + 1];
  char description[kContainerTextMax + 1];
  int32_t notice_len = ReadText(s, notice, f->notice_length);
  if (notice_len < 0) return kMsgNoPatch;
  int32_t description_len = ReadText(s, description, f->description_length);
  if (description_len < 0) return kMsgNoPatch;

  PrepareNotice(notice, notice_len);
  // The cursor now stands just after the texts: both were read in full,
  // every read delivering all it was asked for. Taken from the lengths, the
  // position does not depend on one more system call succeeding.
  s->group_table_pos =
      (uint32_t)f->notice_length + (uint32_t)f->description_length;
  if (s->hooks.keep_notice) s->hooks.keep_notice(s->hooks.ctx, notice);

  if (f->description_length > 0) {
    PrepareDescription(description, description_len);
    if (s->hooks.show_description)
      s->hooks.show_description(s->hooks.ctx, description);
  }
  return kOk;
}

}  // namespace

MsgCode LoadContainerWithLimit(Session* s, ContainerFacts* facts,
                               uint32_t payload_max) {
  ContainerFacts local;
  // The memset below fills whichever struct f points at before anything
  // reads it; cppcheck takes taking the address for a read.
  // cppcheck-suppress uninitvar
  ContainerFacts* f = facts ? facts : &local;
  memset(f, 0, sizeof *f);
  if (payload_max > kPayloadMaxLength) payload_max = kPayloadMaxLength;
  MsgCode rc = Load(s, payload_max, f);
  if (rc != kOk && s->payload) {
    // No half-built payload stream is left for anyone to read.
    s->os->close(s->payload);
    s->payload = 0;
  }
  return rc;
}

MsgCode LoadContainerWithFacts(Session* s, ContainerFacts* facts) {
  return LoadContainerWithLimit(s, facts, kPayloadMaxLength);
}

MsgCode LoadContainer(Session* s) { return LoadContainerWithFacts(s, 0); }

MsgCode VerifyContainer(Session* s, ContainerFacts* facts) {
  memset(facts, 0, sizeof *facts);
  uint8_t header[kContainerHeaderSize];
  return FindAndCheck(s, facts, header);
}
