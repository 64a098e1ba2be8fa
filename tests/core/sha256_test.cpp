#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const uint8_t* d) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < kSha256Size; i++) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

// The message fed in pieces of `piece` bytes (0: all at once), so block
// boundaries fall inside and between calls.
std::string Digest(const std::string& m, size_t piece = 0) {
  Sha256 c;
  Sha256Init(&c);
  if (piece == 0) piece = m.size() ? m.size() : 1;
  for (size_t at = 0; at < m.size(); at += piece) {
    size_t n = m.size() - at < piece ? m.size() - at : piece;
    Sha256Update(&c, m.data() + at, (uint32_t)n);
  }
  uint8_t d[kSha256Size];
  Sha256Final(&c, d);
  return Hex(d);
}

// FIPS 180-4 examples, and lengths around the padding's edges (55 bytes
// still fit the length in one block, 56 do not), checked against sha256sum.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'x'),
       "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'),
       "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'),
       "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(Digest(c.message), c.digest);
    EXPECT_EQ(Digest(c.message, 1), c.digest);
    EXPECT_EQ(Digest(c.message, 7), c.digest);
  }
}

TEST(Sha256, MillionAs) {
  EXPECT_EQ(Digest(std::string(1000000, 'a'), 4093),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
