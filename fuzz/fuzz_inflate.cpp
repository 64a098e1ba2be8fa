// The loader's inflater against zlib's raw inflate, differentially: the
// same output, the same end and input used, or both refuse. A stream that
// runs out before its end is not a refusal for either.
//
// Input: one byte that picks how many bytes each read hands out (1 to 64,
// or whole 1024-byte pieces, as the loader reads), then the stream.
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "container/inflate.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Outcome {
  bool refused = false;
  bool ended = false;
  uint32_t used = 0;
  std::string out;
};

// Past this much output both stop comparing: a few kilobytes of stream can
// ask for megabytes, and that proves nothing more.
const size_t kOutputCap = 16 << 20;

Outcome Zlib(const uint8_t* in, size_t len) {
  Outcome o;
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) FuzzFail("inflateInit2", "");
  z.next_in = (Bytef*)in;
  z.avail_in = (uInt)len;
  for (;;) {
    unsigned char buf[1 << 16];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    o.out.append((const char*)buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      o.ended = true;
      o.used = (uint32_t)(len - z.avail_in);
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    if (rc != Z_OK) {
      o.refused = true;
      break;
    }
    if (o.out.size() > kOutputCap) break;
  }
  inflateEnd(&z);
  if (o.out.size() > kOutputCap) o.out.resize(kOutputCap);
  return o;
}

struct Feed {
  const uint8_t* in;
  size_t len;
  size_t pos;
  int32_t piece;
  std::string out;
};

int32_t Read(void* ctx, uint8_t* buf, int32_t cap) {
  Feed* f = (Feed*)ctx;
  size_t n = f->len - f->pos;
  if (n > (size_t)cap) n = (size_t)cap;
  if (n > (size_t)f->piece) n = (size_t)f->piece;
  memcpy(buf, f->in + f->pos, n);
  f->pos += n;
  return (int32_t)n;
}

// The cap stops ours with a code no stream gives.
const MsgCode kCapped = 1000;

MsgCode Write(void* ctx, const uint8_t* buf, int32_t n) {
  Feed* f = (Feed*)ctx;
  FUZZ_CHECK(n >= 1 && n <= kInflatePiece, std::to_string(n));
  f->out.append((const char*)buf, (size_t)n);
  return f->out.size() > kOutputCap ? kCapped : kOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static std::unique_ptr<Inflater> z(new Inflater);
  int32_t piece = data[0] & 0x80 ? kInflatePiece : 1 + (data[0] & 63);
  Feed f = {data + 1, size - 1, 0, piece, {}};
  InflateIo io = {&f, Read, Write};
  InflateResult r;
  MsgCode rc = Inflate(z.get(), &io, &r);
  Outcome zlib = Zlib(f.in, f.len);
  if (rc == kCapped || zlib.out.size() >= kOutputCap) {
    // Both made at least the cap's worth; the bytes up to it must agree.
    size_t n = f.out.size() < zlib.out.size() ? f.out.size() : zlib.out.size();
    FUZZ_CHECK(n >= kOutputCap || rc == kMsgBroken || zlib.refused,
               "only one of them reached the cap");
    FUZZ_CHECK(memcmp(f.out.data(), zlib.out.data(), n) == 0,
               "output differs before the cap");
    return 0;
  }
  FUZZ_CHECK(rc == kOk || rc == kMsgBroken, std::to_string(rc));
  FUZZ_CHECK((rc != kOk) == zlib.refused,
             zlib.refused ? "zlib refuses, ours accepts"
                          : "ours refuses, zlib accepts");
  if (zlib.refused) return 0;
  FUZZ_CHECK(r.ended == zlib.ended, "the stream's end");
  if (r.ended)
    FUZZ_CHECK(r.used == zlib.used,
               std::to_string(r.used) + " vs " + std::to_string(zlib.used));
  FUZZ_CHECK(f.out == zlib.out, "output differs: " +
                                    std::to_string(f.out.size()) + " vs " +
                                    std::to_string(zlib.out.size()));
  return 0;
}
