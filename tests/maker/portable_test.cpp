// What the maker does itself so that the Linux and the Windows tool agree:
// its code page 950 table against glibc's converter, and its glob matcher
// against fnmatch(3).
#include <errno.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "maker/cp950.h"
#include "maker/walk/tree.h"

namespace {

// iconv's reading of a whole text; false when it refuses some of it.
bool Iconv(const char* to, const char* from, const std::string& in,
           std::string* out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) return false;
  std::string src = in;
  char buf[64];
  char* s = &src[0];
  char* d = buf;
  size_t left = src.size(), room = sizeof buf;
  size_t r = iconv(cd, &s, &left, &d, &room);
  iconv_close(cd);
  out->assign(buf, sizeof buf - room);
  return r != (size_t)-1 && left == 0;
}

// Every byte pair and single byte: the table reads what iconv reads, and
// writes back what iconv writes (where two pairs read alike, iconv's pick).
TEST(Cp950Table, AgreesWithIconvEverywhere) {
  int readable = 0;
  for (int lead = 0x80; lead <= 0xFF; lead++) {
    for (int trail = -1; trail <= 0xFF; trail++) {
      std::string code(1, (char)lead);
      if (trail >= 0) code.push_back((char)trail);
      std::string want;
      bool ok = Iconv("UTF-8", "CP950", code, &want);
      std::string got = maker::Cp950ToUtf8(code);
      if (ok) {
        readable++;
        ASSERT_EQ(got, want) << std::hex << lead << " " << trail;
        std::string back;
        ASSERT_TRUE(Iconv("CP950", "UTF-8", want, &back));
        ASSERT_EQ(maker::Utf8ToCp950(want), back) << want;
      } else if (trail < 0 || trail < 0x40) {
        // Not a character: each byte that starts none is U+FFFD.
        EXPECT_EQ(got.compare(0, 3, "\xEF\xBF\xBD"), 0) << std::hex << lead;
      }
    }
  }
  EXPECT_GT(readable, 13000);
  EXPECT_THROW(maker::Utf8ToCp950("na\xC3\xAFve"), maker::TextError);  // ï
  EXPECT_EQ(maker::Cp950ToUtf8("a\xFF" "b\xA4"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(GlobMatch, AgreesWithFnmatch) {
  const char* globs[] = {
      "*",       "*.dll",    "a?c",    "[ab]*",   "[!a]*",  "[^a]*",
      "[a-c]x",  "[]]",      "[!]]",   "\\*",     "a\\?",   "*/*.txt",
      "sub/*",   "s*/x",     "[",      "a[",      "[[:digit:]]*",
      "[[:upper:]]?",        "**",     "*a*b*",   "",       "x*y",
      "\xE8\xAA\xAA*",       "?",      "[a-]",    "[-a]",   "a/b",
  };
  const char* names[] = {
      "",          "a",       "abc",       "app.dll",    "b.DLL",  "]",
      "*",         "a?",      "ax",        "dx",         "sub/x.txt",
      "sub/deep/x.txt",       "s1/x",      "[",          "a[",    "7z",
      "Ab",        "aXbYb",   "xy",        "x/y",        "\xE8\xAA\xAA\xE6\x98\x8E",
      "-",         "a/b",
  };
  for (const char* g : globs)
    for (const char* n : names)
      for (bool path : {false, true}) {
        bool want = fnmatch(g, n, path ? FNM_PATHNAME : 0) == 0;
        EXPECT_EQ(maker::GlobMatch(g, n, path), want)
            << "'" << g << "' on '" << n << "'" << (path ? " (path)" : "");
      }
}

}  // namespace
