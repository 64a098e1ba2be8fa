// The container's digest and signed patch files, as the loader sees them.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "container/container.h"
#include "container/digest.h"
#include "container/load_fixture.h"
#include "core/sha256.h"
#include "maker/write/format/container_writer.h"
#include "support/pe_fixture.h"
#include "support/scratch_dir.h"

using writer::Bytes;

namespace {

const Platform* Native() { return PlatformNative(); }

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)(rng() & 0xFF);
  return s;
}

Bytes Container(const std::string& rest, bool deflate, bool digest = true) {
  writer::ContainerOptions o;
  o.deflate = deflate;
  o.digest = digest;
  o.notice_length = 6;
  o.description_length = 4;
  return writer::WriteContainer(writer::ToBytes("notice" + std::string("desc") + rest), o);
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Puts the SHA-256 of the container (its digest bytes as zeros) into it,
// whatever its digest fields say.
void Rehash(Bytes* c) {
  for (int i = 0; i < kSha256Size; i++) (*c)[kDigestOffset + i] = 0;
  Sha256 h;
  Sha256Init(&h);
  Sha256Update(&h, c->data(), (uint32_t)c->size());
  Sha256Final(&h, c->data() + kDigestOffset);
}

// Every byte of a container, changed in turn, in front of a program and
// alone, stored and deflated: the load is refused as not a patch, with no
// payload stream. The trailer's length is among them: a changed length
// moves the header the loader reads away from the digest.
TEST(ContainerDigest, EveryChangedByteIsRefused) {
  ScratchDir dir;
  for (bool deflate : {false, true}) {
    for (bool program : {false, true}) {
      SCOPED_TRACE(std::string(deflate ? "deflated" : "stored") +
                   (program ? ", after a program" : ", alone"));
      const Bytes stub = program ? TinyPe(false) : Bytes();
      const Bytes container = Container(Noise(90, 1), deflate);
      const Bytes file = Join(stub, container);
      ASSERT_EQ(LoadFile(dir, file, Native()).code, kOk);
      for (size_t i = 0; i < container.size(); i++) {
        // The trailer's length moves the header by 1, 128 or 255 bytes
        // (times its byte's weight); any change will do elsewhere.
        const bool trailer = i + kContainerTrailerSize >= container.size();
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
          if (mask != 0x01 && !trailer) continue;
          Bytes bad = file;
          bad[stub.size() + i] ^= mask;
          Loaded l = LoadFile(dir, bad, Native(), false);
          ASSERT_EQ(l.code, kMsgNotAPatch)
              << "byte " << i << " of " << container.size() << " ^ "
              << (int)mask;
          ASSERT_FALSE(l.payload_open);
        }
      }
    }
  }
}

TEST(ContainerDigest, WholeContainersLoadAndSaySo) {
  ScratchDir dir;
  const std::string rest = Noise(5000, 2);
  for (bool deflate : {false, true}) {
    Bytes c = Container(rest, deflate);
    Loaded l = LoadFile(dir, Join(TinyPe(true), c), Native());
    ASSERT_EQ(l.code, kOk);
    EXPECT_TRUE(l.facts.has_digest);
    EXPECT_TRUE(l.facts.digest_matches);
    EXPECT_EQ(0, memcmp(l.facts.digest, &c[kDigestOffset], kSha256Size));
    EXPECT_EQ(l.payload, "noticedesc" + rest);
    EXPECT_EQ(l.facts.cert_size, 0u);
    EXPECT_EQ(l.facts.container_end, l.facts.file_size);
  }
}

// The header's 64 bytes hold a digest record, whole or damaged, or
// something else. Damage counts as a damaged record (16) as long as one of
// its three marks is left: the tag within two changed bytes, the length
// block 20 00 00 00, or the digested length equal to the container's own.
// Zeros, and other makers' bytes, are a container made without a digest.
TEST(ContainerDigest, WhatCountsAsARecord) {
  ScratchDir dir;
  const Bytes whole = Container("payload bytes", true);
  auto wipe = [](Bytes* b, int from, int n) {
    for (int i = 0; i < n; i++) (*b)[from + i] = 0;
  };
  struct Case {
    const char* what;
    std::function<void(Bytes*)> damage;
    MsgCode rc;
  } cases[] = {
      {"one tag byte changed",
       [](Bytes* b) { (*b)[kDigestTagOffset] ^= 0x20; }, kMsgNotAPatch},
      {"the tag wiped", [&](Bytes* b) { wipe(b, kDigestTagOffset, 8); },
       kMsgNotAPatch},
      {"the tag and the length block wiped",
       [&](Bytes* b) { wipe(b, kDigestTagOffset, 12); }, kMsgNotAPatch},
      {"the tag and the digested length wiped",
       [&](Bytes* b) {
         wipe(b, kDigestTagOffset, 8);
         wipe(b, kDigestCoveredOffset, 4);
       },
       kMsgNotAPatch},
      {"everything but the digest wiped",
       [&](Bytes* b) {
         wipe(b, kDigestTagOffset, 16);
         wipe(b, kDigestOffset + kSha256Size, 16);
       },
       kOk},
      {"three places hit: three tag bytes, the length block, the length",
       [](Bytes* b) {
         for (int i = 0; i < 3; i++) (*b)[kDigestTagOffset + i] ^= 0x20;
         (*b)[kDigestLengthOffset + 2] = 1;
         (*b)[kDigestCoveredOffset + 3] ^= 0x40;
       },
       kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = whole;
    c.damage(&b);
    Loaded l = LoadFile(dir, b, Native());
    EXPECT_EQ(l.code, c.rc);
    EXPECT_EQ(l.facts.has_digest, c.rc != kOk);
  }
  // Another maker's bytes, and the zeros of containers made before digests.
  for (bool zeros : {true, false}) {
    SCOPED_TRACE(zeros ? "zeros" : "other bytes");
    Bytes b = Container("payload bytes", true, false);
    if (!zeros)
      for (int i = 0; i < 64; i++) b[kDigestTagOffset + i] = (uint8_t)(i * 37 + 5);
    Loaded l = LoadFile(dir, b, Native());
    EXPECT_EQ(l.code, kOk);
    EXPECT_FALSE(l.facts.has_digest);
    EXPECT_EQ(l.payload, "noticedescpayload bytes");
  }
}

// The file under test in memory, read through a table of its own: the
// sweep below makes thirty thousand checks, and costs no file system call.
std::string g_memory_file;

struct MemoryHandle {
  uint32_t pos;
};

PlatformFile MemoryOpen(const char*, OpenMode mode) {
  return mode == kOpenForReading ? (PlatformFile) new MemoryHandle{0} : 0;
}
bool MemoryRead(PlatformFile f, void* buf, int32_t n, int32_t* done) {
  MemoryHandle* h = (MemoryHandle*)f;
  uint32_t left = (uint32_t)g_memory_file.size() - h->pos;
  uint32_t k = (uint32_t)n < left ? (uint32_t)n : left;
  memcpy(buf, g_memory_file.data() + h->pos, k);
  h->pos += k;
  if (done) *done = (int32_t)k;
  return true;
}
uint32_t MemorySize(PlatformFile) { return (uint32_t)g_memory_file.size(); }
uint32_t MemorySeek(PlatformFile f, int32_t pos) {
  if (pos < 0) return kInvalidSize;
  ((MemoryHandle*)f)->pos = (uint32_t)pos;
  return (uint32_t)pos;
}
uint32_t MemoryTell(PlatformFile f) { return ((MemoryHandle*)f)->pos; }
void MemoryClose(PlatformFile f) { delete (MemoryHandle*)f; }

// Every value of every byte of the record, with the tag whole and with it
// wiped: never a container without a digest, always not a patch.
TEST(ContainerDigest, EverySingleByteChangeToTheRecordIsRefused) {
  Platform memory = *Native();
  memory.open_file = MemoryOpen;
  memory.read = MemoryRead;
  memory.file_size = MemorySize;
  memory.seek = MemorySeek;
  memory.tell = MemoryTell;
  memory.close = MemoryClose;
  const Bytes container = Container(Noise(200, 5), false);
  const Bytes whole = Join(TinyPe(false), container);
  const size_t record = whole.size() - container.size() + kDigestTagOffset;
  for (bool wiped : {false, true}) {
    g_memory_file = writer::ToString(whole);
    if (wiped)
      for (int i = 0; i < kDigestTagSize; i++) g_memory_file[record + i] = 0;
    const std::string file = g_memory_file;
    SessionBox s(&memory);
    StrSetZ(&s->own_path, "p.exe");
    int refused = 0, changes = 0;
    for (size_t at = record; at < record + 64; at++) {
      // With the tag wiped its bytes are part of the damage already.
      if (wiped && at < record + kDigestTagSize) continue;
      for (int v = 0; v < 256; v++) {
        if (v == (uint8_t)file[at]) continue;
        g_memory_file[at] = (char)v;
        ContainerFacts facts;
        MsgCode rc = VerifyContainer(s.get(), &facts);
        if (s->exe) {
          s->os->close(s->exe);
          s->exe = 0;
        }
        changes++;
        if (rc == kMsgNotAPatch && facts.has_digest) {
          refused++;
        } else {
          ADD_FAILURE() << (wiped ? "tag wiped, " : "") << "record byte "
                        << at - record << " = " << v << ": " << rc;
        }
      }
      g_memory_file[at] = file[at];
    }
    EXPECT_EQ(refused, changes);
    EXPECT_EQ(changes, (wiped ? 56 : 64) * 255);
  }
  // The whole file in memory loads, so the sweep checks what it means to.
  g_memory_file = writer::ToString(whole);
  SessionBox s(&memory);
  StrSetZ(&s->own_path, "p.exe");
  ContainerFacts facts;
  EXPECT_EQ(VerifyContainer(s.get(), &facts), kOk);
  EXPECT_TRUE(facts.digest_matches);
}

// Fields that do not describe this container refuse it even when the
// digest is right over the bytes as they stand.
TEST(ContainerDigest, FieldsThatDoNotFitAreRefused) {
  ScratchDir dir;
  const Bytes whole = Container(Noise(300, 3), false);
  const uint32_t n = (uint32_t)whole.size();
  struct Case {
    const char* what;
    uint8_t digest_length;
    uint32_t covered;
  } cases[] = {
      {"digest length 0", 0, n},       {"digest length 20", 20, n},
      {"digest length 64", 64, n},     {"covers one byte less", 32, n - 1},
      {"covers one byte more", 32, n + 1}, {"covers nothing", 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = whole;
    b[kDigestLengthOffset] = c.digest_length;
    for (int i = 0; i < 4; i++)
      b[kDigestCoveredOffset + i] = (uint8_t)(c.covered >> (8 * i));
    Rehash(&b);
    Loaded l = LoadFile(dir, b, Native());
    EXPECT_EQ(l.code, kMsgNotAPatch);
    EXPECT_FALSE(l.payload_open);
  }
  Bytes b = whole;
  Rehash(&b);
  EXPECT_EQ(LoadFile(dir, b, Native()).code, kOk);
}

// VerifyContainer checks without a payload stream.
TEST(ContainerDigest, VerifyWithoutLoading) {
  ScratchDir dir;
  const Bytes whole = Join(TinyPe(false), Container(Noise(3000, 4), true));
  Bytes damaged = whole;
  damaged[whole.size() - 100] ^= 4;
  struct Case {
    const char* what;
    Bytes file;
    MsgCode rc;
    bool has_digest;
  } cases[] = {
      {"whole", whole, kOk, true},
      {"damaged", damaged, kMsgNotAPatch, true},
      {"no digest", Container("x", false, false), kOk, false},
      {"no container", TinyPe(false), kMsgNotAPatch, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("p.exe", writer::ToString(c.file));
    SessionBox s(Native());
    StrSetZ(&s->own_path, dir.Path("p.exe").c_str());
    ContainerFacts f;
    EXPECT_EQ(VerifyContainer(s.get(), &f), c.rc);
    EXPECT_EQ(f.has_digest, c.has_digest);
    EXPECT_EQ(s->payload, (PlatformFile)0);
  }
}

// --- Signed patch files -------------------------------------------------

// Every padding signing can add (0 to 7 bytes), PE32 and PE32+: the
// container before the certificate table loads as it does unsigned.
TEST(SignedPatch, LoadsWhateverThePadding) {
  ScratchDir dir;
  for (bool pe32plus : {false, true}) {
    for (bool deflate : {false, true}) {
      for (size_t extra = 0; extra < 8; extra++) {
        SCOPED_TRACE(std::to_string(extra) + (pe32plus ? " PE32+" : " PE32") +
                     (deflate ? " deflated" : " stored"));
        const std::string rest = std::string(500 + extra, 'r');
        const Bytes unsigned_file =
            Join(TinyPe(pe32plus), Container(rest, deflate));
        Bytes file = unsigned_file;
        uint32_t table = AppendCertTable(&file, pe32plus);
        Loaded l = LoadFile(dir, file, Native());
        ASSERT_EQ(l.code, kOk);
        EXPECT_EQ(l.payload, "noticedesc" + rest);
        EXPECT_EQ(l.facts.cert_offset, table);
        EXPECT_EQ(l.facts.cert_size, file.size() - table);
        EXPECT_EQ(l.facts.container_end, unsigned_file.size());
        EXPECT_TRUE(l.facts.digest_matches);
      }
    }
  }
}

// Security directories that do not describe a certificate table ending the
// file are not taken for one: the file loads as unsigned, which for a file
// that does end in a table means it is not a patch. None reads outside the
// file.
TEST(SignedPatch, DirectoriesThatDoNotFit) {
  ScratchDir dir;
  const Bytes plain = Join(TinyPe(false), Container(Noise(700, 5), true));
  Bytes signed_file = plain;
  const uint32_t table = AppendCertTable(&signed_file, false, 300);
  const uint32_t size = (uint32_t)signed_file.size();
  const uint32_t dir_at = SecurityDirectoryAt(false);
  auto with_dir = [&](Bytes b, uint32_t offset, uint32_t len) {
    for (int i = 0; i < 4; i++) {
      b[dir_at + i] = (uint8_t)(offset >> (8 * i));
      b[dir_at + 4 + i] = (uint8_t)(len >> (8 * i));
    }
    return b;
  };
  auto with_byte = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const uint32_t psize = (uint32_t)plain.size();
  struct Case {
    const char* what;
    Bytes file;
    MsgCode rc;
  } cases[] = {
      // Unsigned files whose directory holds something else: they load.
      {"unsigned, directory past the end", with_dir(plain, psize + 8, 64), kOk},
      {"unsigned, size wraps around", with_dir(plain, 0x400, 0xFFFFFFF8u), kOk},
      {"unsigned, directory in the headers", with_dir(plain, 0x100, psize - 0x100), kOk},
      {"unsigned, directory short of the end", with_dir(plain, 0x400, 64), kOk},
      // Files that end in a table the directory does not describe.
      {"signed, size one short", with_dir(signed_file, table, size - table - 8),
       kMsgNotAPatch},
      {"signed, offset unaligned", with_dir(signed_file, table + 4, size - table - 4),
       kMsgNotAPatch},
      {"signed, offset past the end", with_dir(signed_file, size, 8), kMsgNotAPatch},
      {"signed, certificate length 0", with_byte(with_byte(signed_file, table, 0), table + 1, 0),
       kMsgNotAPatch},
      {"signed, certificate longer than the table",
       with_byte(signed_file, table + 3, 0x7F), kMsgNotAPatch},
      {"signed, no directories past the third",
       with_byte(signed_file, 0x40 + 24 + 92, 4), kMsgNotAPatch},
      // The table is found, but no trailer lies before it.
      {"signed, padding not zero", with_byte(signed_file, table - 1, 1),
       plain.size() % 8 ? kMsgNotAPatch : kOk},
      {"signed, nothing before the table but the program",
       [&] {
         Bytes b = TinyPe(false);
         AppendCertTable(&b, false);
         return b;
       }(),
       kMsgNotAPatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l = LoadFile(dir, c.file, Native());
    EXPECT_EQ(l.code, c.rc);
    EXPECT_EQ(l.payload_open, c.rc == kOk);
  }
  // A directory into the container itself, ending the file: whatever the
  // container's bytes there make of it, either refused or the container
  // loads whole.
  for (uint32_t at = 0x400; at + 8 <= psize; at += 8) {
    Loaded l = LoadFile(dir, with_dir(plain, at, psize - at), Native(), false);
    ASSERT_TRUE(l.code == kOk || l.code == kMsgNotAPatch) << at;
    if (l.code == kOk) {
      ASSERT_EQ(l.facts.cert_size, 0u) << at;
      ASSERT_EQ(l.payload.size(), 710u);
    }
  }
}

}  // namespace
