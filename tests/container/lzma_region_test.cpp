// LZMA payload regions through the loader: what the SDK's encoder makes
// comes out as it went in, and every damaged region gives its code with
// nothing written past the payload's stated length.
#include "container/lzma_region.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "container/container.h"
#include "container/load_fixture.h"
#include "maker/write/format/container_writer.h"
#include "support/fault_platform.h"
#include "support/measured_platform.h"
#include "support/scratch_dir.h"
#include "support/sdk_lzma_encoder.h"

using writer::Bytes;
using writer::ContainerOptions;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)(rng() & 0xFF);
  return s;
}

// Entries that repeat far apart: one random block of `block` bytes, each
// copy with a few bytes of its own, further apart than deflate's 32 KiB.
std::string RepeatedAcross(size_t block, int copies, unsigned seed) {
  std::string one = RandomBytes(block, seed);
  std::string s;
  for (int k = 0; k < copies; k++) {
    std::string copy = one;
    copy[(size_t)k * 97 % block] ^= 0x5A;
    s += "entry " + std::to_string(k) + "\n" + copy;
  }
  return s;
}

ContainerOptions LzmaOptions(uint16_t notice, uint16_t description) {
  ContainerOptions o;
  o.extra_flags = kContainerFlagLzma;
  o.notice_length = notice;
  o.description_length = description;
  return o;
}

struct Outcome {
  MsgCode code;
  ContainerFacts facts;
  std::string payload;
};

Outcome LoadRegion(const ScratchDir& dir, const Bytes& region,
                   const ContainerOptions& o,
                   uint32_t limit = kPayloadMaxLength) {
  // extra_flags' bit 0 is WrapRegion's `deflated`.
  dir.Write("patch.exe", writer::ToString(writer::WrapRegion(
                             region, (o.extra_flags & 1) != 0, o)));
  SessionBox s(MeasuredPlatform());
  StrSetZ(&s->own_path, dir.Path("patch.exe").c_str());
  Outcome out;
  out.code = LoadContainerWithLimit(s.get(), &out.facts, limit);
  EXPECT_EQ(s->payload != 0, out.code == kOk);
  EXPECT_LE(g_io.temps, 1);
  // The loader's own reads and writes, not the test's read-back below.
  const IoMeasure load = g_io;
  if (out.code == kOk) out.payload = ReadWholePayload(s.get());
  g_io = load;
  return out;
}

// --- The payload comes out as it went in -------------------------------------

TEST(LzmaRegion, PayloadEqualsWhatWasEncoded) {
  struct Case {
    const char* what;
    std::string rest;
    uint32_t dictionary;
    bool end_mark;
    size_t trailing;  // region bytes after the data
  };
  const Case cases[] = {
      {"small, no end mark", "hello, hello, hello", 1u << 16, false, 0},
      {"small, end mark", "hello, hello, hello", 1u << 16, true, 0},
      {"nothing after the texts", "", 1u << 12, false, 0},
      {"random, several input pieces", RandomBytes(20000, 1), 1u << 16, false, 0},
      {"repeats across entries, many output pieces",
       RepeatedAcross(60000, 6, 2), 1u << 20, true, 0},
      // A dictionary shorter than the payload: the buffer wraps.
      {"dictionary shorter than the payload", RepeatedAcross(3000, 200, 3),
       1u << 12, false, 0},
      {"the largest dictionary", RepeatedAcross(5000, 4, 4), 16u << 20, true, 0},
      {"bytes after the data are ignored", RandomBytes(3000, 5), 1u << 16,
       false, 5000},
      {"bytes after the end mark are ignored", RandomBytes(3000, 6), 1u << 16,
       true, 10},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string payload = "note" + std::string("descr") + c.rest;
    Bytes region = SdkLzmaRegion(payload, c.dictionary, c.end_mark);
    const size_t data_end = region.size();
    region.insert(region.end(), c.trailing, 0xFF);
    Outcome l = LoadRegion(dir, region, LzmaOptions(4, 5));
    ASSERT_EQ(l.code, kOk);
    EXPECT_TRUE(l.payload == payload)
        << l.payload.size() << " bytes against " << payload.size();
    EXPECT_EQ(l.facts.payload_length, payload.size());
    EXPECT_EQ(l.facts.lzma_payload_length, payload.size());
    EXPECT_EQ(l.facts.lzma_dictionary, c.dictionary);
    EXPECT_EQ(l.facts.lzma_lc, 3);
    EXPECT_EQ(l.facts.lzma_lp, 0);
    EXPECT_EQ(l.facts.lzma_pb, 2);
    EXPECT_TRUE(l.facts.stream_ended);
    EXPECT_EQ(l.facts.region_length, region.size());
    if (c.trailing > 0) {
      // The decoder reads a piece at a time: it has used no more than the
      // data and the rest of its last piece.
      EXPECT_GE(l.facts.region_used, data_end - 5);
      EXPECT_LE(l.facts.region_used, data_end);
    }
    // The loader reads the region ahead in its own pieces, as for deflate.
    EXPECT_LE(g_io.max_read, (int32_t)kIoPieceSize);
    EXPECT_LE(g_io.max_write, (int32_t)kLzmaOutPiece);
    EXPECT_EQ(g_io.written, (int64_t)payload.size());
  }
}

// --- Damaged regions -----------------------------------------------------------

// A region with its head's fields replaced.
Bytes WithHead(const Bytes& region, int props, int64_t dictionary,
               int64_t length) {
  Bytes r = region;
  if (props >= 0) r[0] = (uint8_t)props;
  if (dictionary >= 0)
    for (int i = 0; i < 4; i++) r[1 + i] = (uint8_t)(dictionary >> (8 * i));
  if (length >= 0)
    for (int i = 0; i < 8; i++) r[5 + i] = (uint8_t)((uint64_t)length >> (8 * i));
  return r;
}

Bytes Cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

TEST(LzmaRegion, DamagedRegionsGiveTheirCode) {
  const std::string payload = "nd" + RepeatedAcross(4000, 8, 7);
  const Bytes good = SdkLzmaRegion(payload, 1u << 16, false);
  const Bytes marked = SdkLzmaRegion(payload, 1u << 16, true);
  const int64_t n = (int64_t)payload.size();
  Bytes garbage = writer::LzmaRegionHead(good.data(), payload.size());
  for (char c : RandomBytes(3000, 8)) garbage.push_back((uint8_t)c);
  Bytes zero_then_garbage = garbage;
  zero_then_garbage[13] = 0;
  Bytes bad_tail = good;
  for (size_t i = good.size() / 2; i < good.size(); i++) bad_tail[i] ^= 0xA5;
  // lc 4, lp 1, pb 2: a properties byte that names real values, but more
  // literal context than any decoder since takes.
  const int lc4_lp1 = (2 * 5 + 1) * 9 + 4;
  struct Case {
    const char* what;
    Bytes region;
    uint8_t flags;
    MsgCode code;
  };
  const Case cases[] = {
      {"the good region", good, kContainerFlagLzma, kOk},
      {"deflate and LZMA flags both set", good,
       kContainerFlagLzma | kContainerFlagDeflated, kMsgBroken},
      {"region shorter than its head", Cut(good, 12), kContainerFlagLzma, kMsgBroken},
      {"head alone", Cut(good, 13), kContainerFlagLzma, kMsgBroken},
      {"empty region", Bytes(), kContainerFlagLzma, kMsgBroken},
      {"properties byte 225", WithHead(good, 225, -1, -1), kContainerFlagLzma, kMsgBroken},
      {"properties byte 255", WithHead(good, 255, -1, -1), kContainerFlagLzma, kMsgBroken},
      {"lc + lp above 4", WithHead(good, lc4_lp1, -1, -1), kContainerFlagLzma, kMsgBroken},
      {"dictionary one byte over 16 MiB", WithHead(good, -1, (16 << 20) + 1, -1),
       kContainerFlagLzma, kMsgBroken},
      {"dictionary of 4 GiB - 1", WithHead(good, -1, 0xFFFFFFFFll, -1),
       kContainerFlagLzma, kMsgBroken},
      {"dictionary of exactly 16 MiB", WithHead(good, -1, 16 << 20, -1),
       kContainerFlagLzma, kOk},
      {"payload length 2^31", WithHead(good, -1, -1, 1ll << 31), kContainerFlagLzma,
       kMsgBroken},
      {"payload length with high bits", WithHead(good, -1, -1, (1ll << 40) + n),
       kContainerFlagLzma, kMsgBroken},
      {"payload length one over the data", WithHead(good, -1, -1, n + 1),
       kContainerFlagLzma, kMsgBroken},
      {"payload length one over the data, end mark",
       WithHead(marked, -1, -1, n + 1), kContainerFlagLzma, kMsgBroken},
      {"payload length one under the data", WithHead(good, -1, -1, n - 1),
       kContainerFlagLzma, kMsgBroken},
      {"payload length one under the data, end mark",
       WithHead(marked, -1, -1, n - 1), kContainerFlagLzma, kMsgBroken},
      {"payload length far under the data", WithHead(good, -1, -1, 100),
       kContainerFlagLzma, kMsgBroken},
      {"payload length 0", WithHead(good, -1, -1, 0), kContainerFlagLzma, kMsgBroken},
      {"data cut to half", Cut(good, good.size() / 2), kContainerFlagLzma, kMsgBroken},
      {"data cut by one byte", Cut(good, good.size() - 1), kContainerFlagLzma,
       kMsgBroken},
      {"end mark cut by one byte", Cut(marked, marked.size() - 1),
       kContainerFlagLzma, kMsgBroken},
      {"data cut to its first 5 bytes", Cut(good, 18), kContainerFlagLzma, kMsgBroken},
      {"garbage data", garbage, kContainerFlagLzma, kMsgBroken},
      {"garbage data after a zero byte", zero_then_garbage, kContainerFlagLzma,
       kMsgBroken},
      {"second half of the data damaged", bad_tail, kContainerFlagLzma, kMsgBroken},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContainerOptions o = LzmaOptions(1, 1);
    o.extra_flags = c.flags;
    Outcome l = LoadRegion(dir, c.region, o);
    EXPECT_EQ(l.code, c.code);
    if (c.code == kOk) {
      EXPECT_TRUE(l.payload == payload);
    }
    // Nothing past what the head states (nor past the true payload) is
    // ever written.
    uint64_t stated = c.region.size() >= 13 ? l.facts.lzma_payload_length : 0;
    EXPECT_LE((uint64_t)g_io.written, stated);
    EXPECT_LE(g_io.written, n);
    // A head that is refused takes no memory and writes nothing.
    if (c.code != kOk && (c.region.size() < 13 || c.flags != kContainerFlagLzma ||
                          c.region[0] >= 225 ||
                          l.facts.lzma_dictionary > kLzmaDictionaryMax ||
                          l.facts.lzma_payload_length > kPayloadMaxLength)) {
      EXPECT_EQ(g_io.written, 0);
    }
  }
}

// The loader's limit applies to the stated length before any byte is
// decoded; the loader uses 2^31 - 1, lowered here.
TEST(LzmaRegion, StatedLengthOverTheLimitGives1) {
  ScratchDir dir;
  const std::string payload = "nd" + RandomBytes(5000, 9);
  const Bytes region = SdkLzmaRegion(payload);
  for (uint32_t limit : {4999u, 5001u, 5002u, 100000u}) {
    SCOPED_TRACE(limit);
    Outcome l = LoadRegion(dir, region, LzmaOptions(1, 1), limit);
    EXPECT_EQ(l.code, limit >= payload.size() ? kOk : kMsgBroken);
    if (l.code != kOk) {
      EXPECT_EQ(g_io.written, 0);
    }
  }
}

MsgCode LoadThrough(const ScratchDir& dir, const Bytes& file, FaultPlatform* fault,
                    bool* payload_open) {
  dir.Write("patch.exe", writer::ToString(file));
  SessionBox s(fault->os());
  StrSetZ(&s->own_path, dir.Path("patch.exe").c_str());
  MsgCode rc = LoadContainer(s.get());
  *payload_open = s->payload != 0;
  return rc;
}

TEST(LzmaRegion, FailedCallsGiveTheirCode) {
  ScratchDir dir;
  const std::string payload = "nd" + RepeatedAcross(70000, 3, 10);
  const Bytes file =
      writer::WrapRegion(SdkLzmaRegion(payload), false, LzmaOptions(1, 1));
  bool open = true;
  for (int64_t room : {0, 1, 65535, 65536, 100000}) {
    SCOPED_TRACE(room);
    FaultPlatform fault;
    fault.LimitWrites(room);
    EXPECT_EQ(LoadThrough(dir, file, &fault, &open), kMsgTempFull);
    EXPECT_FALSE(open);
  }
  int writes;
  {
    FaultPlatform fault;
    ASSERT_EQ(LoadThrough(dir, file, &fault, &open), kOk);
    writes = fault.Calls(kFaultWrite);
    ASSERT_GE(writes, 3);
  }
  for (int k = 1; k <= writes; k++) {
    SCOPED_TRACE(k);
    FaultPlatform fault;
    fault.FailCall(kFaultWrite, k);
    EXPECT_EQ(LoadThrough(dir, file, &fault, &open), kMsgTempFull);
    EXPECT_FALSE(open);
  }
  // Each read failing in turn, the region's among them: a code, and no
  // payload stream.
  int reads;
  {
    FaultPlatform fault;
    ASSERT_EQ(LoadThrough(dir, file, &fault, &open), kOk);
    reads = fault.Calls(kFaultRead);
  }
  for (int k = 1; k <= reads; k++) {
    SCOPED_TRACE(k);
    FaultPlatform fault;
    fault.FailCall(kFaultRead, k);
    MsgCode rc = LoadThrough(dir, file, &fault, &open);
    EXPECT_TRUE(rc == kMsgBroken || rc == kMsgNotAPatch || rc == kMsgNoPatch) << rc;
    EXPECT_FALSE(open);
  }
}

// Every cut and every flipped byte of a small LZMA region (the container
// sealed around it again, so that the digest passes): a code or success,
// never a crash, and never more written than the head states.
TEST(LzmaRegion, CorruptRegionSweep) {
  ScratchDir dir;
  const std::string payload = "nd" + RepeatedAcross(300, 3, 11);
  for (bool end_mark : {false, true}) {
    SCOPED_TRACE(end_mark ? "end mark" : "no end mark");
    const Bytes region = SdkLzmaRegion(payload, 1u << 12, end_mark);
    auto check = [&](const Bytes& r) {
      Outcome l = LoadRegion(dir, r, LzmaOptions(1, 1));
      EXPECT_TRUE(l.code == kOk || l.code == kMsgBroken || l.code == kMsgNoPatch)
          << l.code;
      uint64_t stated = r.size() >= 13 ? l.facts.lzma_payload_length : 0;
      EXPECT_LE((uint64_t)g_io.written, stated);
      if (l.code == kOk) {
        EXPECT_EQ(l.payload.size(), stated);
      }
    };
    for (size_t n = 0; n < region.size(); n++) {
      SCOPED_TRACE("cut to " + std::to_string(n));
      check(Cut(region, n));
    }
    for (size_t i = 0; i < region.size(); i++) {
      SCOPED_TRACE("flipped byte " + std::to_string(i));
      for (uint8_t mask : {0xFF, 0x01, 0x80}) {
        Bytes r = region;
        r[i] ^= mask;
        check(r);
      }
    }
  }
}

}  // namespace
