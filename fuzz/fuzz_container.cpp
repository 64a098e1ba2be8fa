// Container loading over a whole patch file: the trailer, the header, the
// stored, deflated or LZMA region, the two texts.
//
// Beyond the sanitizers, each input checks that the result is one of the
// loader's codes, that a failed load leaves no payload stream and no open
// file, and that a successful one holds exactly the region's bytes (stored)
// or what an independent one-shot inflate of the region gives (deflated),
// or what liblzma's decoder makes of an LZMA region (a corrupt one it
// refuses is never accepted), with the group table right after the texts. A signed file's container
// must lie before its certificate table, only zeros between them; a
// container with a digest loads only when the digest matches.
#include <stdint.h>
#include <string.h>
#include <lzma.h>
#include <zlib.h>

#include <string>

#include "container/container.h"
#include "container/lzma_region.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Texts {
  bool notice_seen = false;
  bool description_seen = false;
  size_t notice_len = 0;
  size_t description_len = 0;
};

void KeepNotice(void* ctx, const char* text) {
  Texts* t = (Texts*)ctx;
  t->notice_seen = true;
  t->notice_len = strlen(text);
}

void ShowDescription(void* ctx, const char* text) {
  Texts* t = (Texts*)ctx;
  t->description_seen = true;
  t->description_len = strlen(text);
}

std::string ReadAll(Session* s) {
  std::string out;
  s->os->seek(s->payload, 0);
  char buf[4096];
  for (;;) {
    int32_t got = 0;
    if (!s->os->read(s->payload, buf, sizeof buf, &got) || got <= 0) break;
    out.append(buf, (size_t)got);
  }
  return out;
}

// The region inflated in one go; false when the stream is corrupt before it
// ends or before the region runs out.
bool InflateAll(const uint8_t* region, size_t len, std::string* out) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = (Bytef*)region;
  z.avail_in = (uInt)len;
  bool ok = true;
  for (;;) {
    unsigned char buf[4096];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out->append((const char*)buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // region used up
    if (rc != Z_OK) {
      ok = false;
      break;
    }
  }
  inflateEnd(&z);
  return ok;
}

// An LZMA region decoded by liblzma to exactly `length` bytes, an end mark
// allowed there; false when liblzma refuses the data or it runs out first.
bool LiblzmaDecode(const uint8_t* region, size_t len, std::string* out) {
  if (len < kLzmaHeadSize) return false;
  LzmaHead h;
  if (ReadLzmaHead(region, &h) != kOk) return false;
  lzma_options_lzma o;
  memset(&o, 0, sizeof o);
  o.dict_size = h.dictionary < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : h.dictionary;
  o.lc = h.lc;
  o.lp = h.lp;
  o.pb = h.pb;
  o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(o, h.payload_length);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, NULL}};
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&z, filters) != LZMA_OK) return false;
  z.next_in = region + kLzmaHeadSize;
  z.avail_in = len - kLzmaHeadSize;
  bool ok = false;
  for (;;) {
    uint8_t buf[4096];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    lzma_ret rc = lzma_code(&z, LZMA_FINISH);
    out->append((const char*)buf, sizeof buf - z.avail_out);
    if (rc == LZMA_STREAM_END) {
      ok = true;
      break;
    }
    if (rc != LZMA_OK || out->size() > (8u << 20)) break;
  }
  lzma_end(&z);
  return ok && out->size() == h.payload_length;
}

uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
         ((uint32_t)p[3] << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string exe_path;
  if (exe_path.empty()) {
    FuzzResetWorld();
    exe_path = FuzzPath("tmp/patch.exe");
  }
  FILE* f = fopen(exe_path.c_str(), "wb");
  if (!f) FuzzFail("cannot write the patch file", exe_path);
  if (size) fwrite(data, 1, size, f);
  fclose(f);

  const int fds = FuzzOpenDescriptors();
  Session* s = FuzzSession(FuzzGuardedPlatform());
  Texts texts;
  s->hooks.ctx = &texts;
  s->hooks.keep_notice = KeepNotice;
  s->hooks.show_description = ShowDescription;
  StrSetZ(&s->own_path, exe_path.c_str());
  s->own_path_set = true;
  // A deflate stream can grow a thousandfold; past this the temporary file
  // reports a full disk.
  FuzzSetWriteBudget(8 << 20);

  ContainerFacts facts;
  MsgCode rc = LoadContainerWithFacts(s, &facts);
  FUZZ_CHECK(rc == kOk || rc == kMsgBroken || rc == kMsgNoPatch ||
                 rc == kMsgCannotOpenSelf || rc == kMsgNotAPatch ||
                 rc == kMsgTempFull,
             std::to_string(rc));
  if (rc != kOk) {
    FUZZ_CHECK(s->payload == 0, "a failed load left its payload stream");
  } else {
    FUZZ_CHECK(s->payload != 0, "no payload stream");
    FUZZ_CHECK(s->group_table_pos ==
                   (uint32_t)facts.notice_length + facts.description_length,
               std::to_string(s->group_table_pos));
    FUZZ_CHECK(texts.notice_seen && texts.notice_len <= kContainerTextMax,
               std::to_string(texts.notice_len));
    FUZZ_CHECK(texts.description_seen == (facts.description_length > 0),
               "description pane");
    FUZZ_CHECK(texts.description_len <= kContainerTextMax,
               std::to_string(texts.description_len));

    // The container ends at the file's end or, signed, before the padding
    // of a certificate table that ends the file; the loader checked N
    // against that end, so the region lies inside.
    const uint32_t end = facts.container_end;
    if (facts.cert_size > 0) {
      FUZZ_CHECK((uint64_t)facts.cert_offset + facts.cert_size == size,
                 "a certificate table that does not end the file");
      FUZZ_CHECK(end <= facts.cert_offset &&
                     facts.cert_offset - end < 8,
                 std::to_string(end));
      for (uint32_t i = end; i < facts.cert_offset; i++)
        FUZZ_CHECK(data[i] == 0, "padding that is not zeros");
    } else {
      FUZZ_CHECK(end == size, std::to_string(end));
    }
    const uint32_t n = Le32(data + end - 8);
    FUZZ_CHECK(n == facts.container_length && n >= kContainerMinSize &&
                   n <= end,
               std::to_string(n));
    const uint8_t* region = data + (end - n) + kContainerHeaderSize;
    const size_t region_len = n - kContainerMinSize;
    std::string payload = ReadAll(s);
    FUZZ_CHECK(!facts.has_digest || facts.digest_matches,
               "a container whose digest does not match was loaded");
    FUZZ_CHECK(payload.size() == facts.payload_length,
               std::to_string(payload.size()));
    if (facts.flags & kContainerFlagLzma) {
      std::string expected;
      bool ok = LiblzmaDecode(region, region_len, &expected);
      FUZZ_CHECK(ok, "LZMA data liblzma refuses was accepted");
      FUZZ_CHECK(payload == expected,
                 "LZMA payload differs: " + std::to_string(payload.size()) +
                     " vs " + std::to_string(expected.size()));
    } else if (!(facts.flags & kContainerFlagDeflated)) {
      FUZZ_CHECK(payload == std::string((const char*)region, region_len),
                 "stored payload differs from the region");
    } else {
      std::string expected;
      bool ok = InflateAll(region, region_len, &expected);
      FUZZ_CHECK(ok, "a corrupt deflate stream was accepted");
      FUZZ_CHECK(payload == expected,
                 "inflated payload differs: " + std::to_string(payload.size()) +
                     " vs " + std::to_string(expected.size()));
    }
  }
  SessionClose(s);
  FuzzSetWriteBudget(-1);
  FUZZ_CHECK(FuzzOpenDescriptors() == fds, "a file handle was left open");
  return 0;
}
