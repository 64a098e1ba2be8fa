// Code page 950 <-> UTF-16 at the Windows seam, whatever the process's own
// ANSI code page: the conversions themselves, the paths the system hands
// back, and registry text. Run under Wine with LANG=en_US.UTF-8 these show
// that nothing goes through the system's code page.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32_wide.h"
#include "shell/command_line.h"
#include "support/scratch_dir.h"

namespace {

const Platform* Os() { return PlatformNative(); }

// 許功蓋 (trail bytes 0x5C) and 備份.
const char kBig5[] = "\xB3\x5C\xA5\x5C\xBB\x5C\xB3\xC6\xA5\xF7";
const wchar_t kUtf16[] = L"\x8A31\x529F\x84CB\x5099\x4EFD";

std::string To950(const std::wstring& w, int32_t cap = 256) {
  char buf[256];
  int32_t n = WideTo950(w.c_str(), (int32_t)w.size(), buf, cap);
  return n < 0 ? std::string("<none>") : std::string(buf, (size_t)n);
}

TEST(Wide, ConversionIsExactOrRefused) {
  ASSERT_TRUE(Os());
  EXPECT_TRUE(WideCalls());
  const struct {
    const wchar_t* what;
    std::wstring in;
    std::string out;
  } cases[] = {
      {L"ascii", L"C:\\App\\a.txt", "C:\\App\\a.txt"},
      {L"Big5", kUtf16, kBig5},
      {L"embedded NUL", std::wstring(L"a\0\x8A31", 3), std::string("a\0\xB3\x5C", 4)},
      {L"empty", L"", ""},
      // No code page 950 form: refused, not replaced by '?' or by a
      // look-alike ("best fit" e for é would name another file).
      {L"e acute", L"caf\xE9", "<none>"},
      {L"Cyrillic", L"\x0416", "<none>"},
      {L"supplementary", L"\xD840\xDC00", "<none>"},
      {L"lone surrogate", L"\xD840", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(To950(c.in), c.out);
  }
  // A text that does not fit, NUL included, is refused whole.
  EXPECT_EQ(To950(kUtf16, 10), "<none>");
  EXPECT_EQ(To950(kUtf16, 11), kBig5);

  wchar_t back[16];
  ASSERT_TRUE(WideFrom950(kBig5, back, 16));
  EXPECT_EQ(std::wstring(back), kUtf16);
  EXPECT_FALSE(WideFrom950(kBig5, back, 5));
}

TEST(Wide, MarkedConversionStandsInWithQuestionMarks) {
  char buf[64];
  const std::wstring in = std::wstring(L"D:\\caf\xE9\\") + kUtf16 + L"\xD840\xDC00";
  ASSERT_GT(WideTo950Marked(in.c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), std::string("D:\\caf?\\") + kBig5 + "?");
  EXPECT_EQ(WideTo950Marked(in.c_str(), buf, 8), -1);
}

// A folder whose name has no code page 950 form is reached by its short
// name; one that does not exist has no form at all, unless the user typed
// it, when it becomes a name that no file can have.
TEST(Wide, SystemPathsFallBackToTheirShortForm) {
  ScratchDir dir;
  std::wstring root(dir.path().begin(), dir.path().end());
  const std::wstring cafe = root + L"\\caf\xE9 \x0416";
  ASSERT_TRUE(CreateDirectoryW(cafe.c_str(), NULL));
  char buf[512];
  int32_t n = WidePathTo950(cafe.c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Os()->get_attributes(buf), (uint32_t)kAttrDirectory) << buf;
  EXPECT_EQ(std::string(buf).find('?'), std::string::npos) << buf;
  EXPECT_EQ(WideUserPathTo950(cafe.c_str(), buf, sizeof buf), n);

  const std::wstring missing = root + L"\\caf\xE9-missing";
  EXPECT_EQ(WidePathTo950(missing.c_str(), buf, sizeof buf), -1);
  ASSERT_GT(WideUserPathTo950(missing.c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), dir.path() + "\\caf?-missing");
  EXPECT_EQ(Os()->get_attributes(buf), kInvalidAttributes);
  RemoveDirectoryW(cafe.c_str());
}

// The folder argument on the NT family: split out of the wide command line
// first and converted on its own, like a path the user types. Größe has no
// code page 950 form and is reached by its short name; a folder that has
// neither form keeps '?' marks, which name nothing (and which the window
// refuses, naming the folder); the other tokens are read as they always
// were.
TEST(Wide, TheFolderArgumentIsAPathOfItsOwn) {
  ScratchDir dir;
  std::wstring root(dir.path().begin(), dir.path().end());
  const std::wstring grosse = root + L"\\Gr\xF6\xDF" L"e dir";
  ASSERT_TRUE(CreateDirectoryW(grosse.c_str(), NULL));
  wchar_t short_w[512];
  DWORD k = GetShortPathNameW(grosse.c_str(), short_w, 512);
  ASSERT_GT(k, 0u) << "no short names on this system";
  char short950[512];
  ASSERT_GT(WideTo950(short_w, (int32_t)k, short950, sizeof short950), 0);
  const std::wstring big5 = root + L"\\" + kUtf16;
  const struct {
    const char* what;
    std::wstring line;
    bool read;           // ReadCommandLine's answer
    std::string chosen;  // the chosen folder it leaves
  } cases[] = {
      {"a folder without a code page 950 form",
       L"\"C:\\prog dir\\p.exe\" \"" + grosse + L"\"", true, short950},
      {"a Big5 folder, not quoted", L"p.exe " + big5, true,
       dir.path() + "\\" + kBig5},
      {"a missing folder without a form",
       L"p.exe \"" + root + L"\\caf\xE9 missing\"", true,
       dir.path() + "\\caf? missing"},
      {"quotes inside a token", L"p.exe C:\\a\" b\"c", true, "C:\\a bc"},
      {"a program name without a form", L"\"C:\\\x0416\\p.exe\"  x", true,
       "x"},
      {"-h", L"p.exe -h", false, "."},
      {"two arguments", L"p.exe a b", false, "a"},
      {"an open quote at the end", L"p.exe \"C:\\open", true, "."},
      {"no argument", L"p.exe", true, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char line[4096];
    ASSERT_GE(WideCommandLineTo950(c.line.c_str(), line, sizeof line), 0);
    Str chosen;
    EXPECT_EQ(ReadCommandLine(line, true, &chosen), c.read) << line;
    EXPECT_EQ(std::string(chosen.s, (size_t)chosen.len), c.chosen) << line;
  }
  // The short name reaches the folder through the platform.
  EXPECT_EQ(Os()->get_attributes(short950), (uint32_t)kAttrDirectory);
  char small[8];
  EXPECT_EQ(WideCommandLineTo950(L"p.exe C:\\long", small, sizeof small), -1);
  RemoveDirectoryW(grosse.c_str());
}

// Registry text is code page 950 in the program and UTF-16 in the registry,
// with sizes counted in bytes of each; binary data passes unchanged.
TEST(Wide, RegistryTextIsConvertedBothWays) {
  const wchar_t kKey[] = L"Software\\selfpatch-wide-test";
  HKEY h;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, NULL, 0,
                            KEY_ALL_ACCESS, NULL, &h, NULL),
            ERROR_SUCCESS);
  RegKey k = 0;
  ASSERT_TRUE(Os()->reg_open(kHkeyCurrentUser, "Software\\selfpatch-wide-test",
                             kKeyAllAccess, &k));

  // Set in code page 950 under a Big5 value name: stored as UTF-16.
  const std::string folder = std::string("C:\\") + kBig5;
  ASSERT_TRUE(Os()->reg_set(k, kBig5, kRegSz, folder.c_str(),
                            (uint32_t)folder.size() + 1));
  wchar_t wbuf[64];
  DWORD type = 0, size = sizeof wbuf;
  ASSERT_EQ(RegQueryValueExW(h, kUtf16, NULL, &type, (BYTE*)wbuf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, (DWORD)REG_SZ);
  EXPECT_EQ(size, (DWORD)(3 + 5 + 1) * 2);
  EXPECT_EQ(std::wstring(wbuf), std::wstring(L"C:\\") + kUtf16);

  // Read back in code page 950; the size counts its bytes.
  char buf[64];
  uint32_t t = 0, n = sizeof buf;
  ASSERT_TRUE(Os()->reg_query(k, kBig5, &t, buf, &n));
  EXPECT_EQ(t, kRegSz);
  EXPECT_EQ(n, (uint32_t)folder.size() + 1);
  EXPECT_EQ(std::string(buf), folder);
  n = (uint32_t)folder.size();  // one byte short
  EXPECT_FALSE(Os()->reg_query(k, kBig5, &t, buf, &n));

  // A multi-string keeps its inner NULs.
  const char multi[] = "a\0\xB3\x5C\0";
  ASSERT_TRUE(Os()->reg_set(k, "multi", kRegMultiSz, multi, sizeof multi));
  n = sizeof buf;
  ASSERT_TRUE(Os()->reg_query(k, "multi", &t, buf, &n));
  EXPECT_EQ(std::string(buf, n), std::string(multi, sizeof multi));

  // Binary data is not text.
  const char raw[] = {'\xB3', '\x5C', 0, 1};
  ASSERT_TRUE(Os()->reg_set(k, "raw", kRegBinary, raw, sizeof raw));
  n = sizeof buf;
  ASSERT_TRUE(Os()->reg_query(k, "raw", &t, buf, &n));
  EXPECT_EQ(std::string(buf, n), std::string(raw, sizeof raw));

  // A folder with no code page 950 form cannot be read as one.
  const wchar_t kCafe[] = L"C:\\caf\xE9";
  ASSERT_EQ(RegSetValueExW(h, L"cafe", 0, REG_SZ, (const BYTE*)kCafe,
                           sizeof kCafe),
            ERROR_SUCCESS);
  n = sizeof buf;
  EXPECT_FALSE(Os()->reg_query(k, "cafe", &t, buf, &n));

  Os()->reg_close(k);
  RegCloseKey(h);
  RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
}

// The core joins a folder and a name with a '\' whatever the folder ends
// with, and the path walks spell a prefix with '/'. The system collapses
// such separators in every form of a path but "\\?\", which it takes as
// spelled: there a folder given with its trailing '\' would name none of
// its files. The table hands such a path over as the other forms are read.
TEST(Wide, LongPathsTakeSeparatorsAsTheOtherFormsDo) {
  ScratchDir dir;
  dir.Write("app/a.dll", "old");
  const std::string app = "\\\\?\\" + dir.Path("app") + "\\";
  const uint32_t a = Os()->get_attributes((app + "\\a.dll").c_str());
  EXPECT_TRUE(a != kInvalidAttributes && !(a & kAttrDirectory)) << a;
  EXPECT_TRUE(Os()->create_folder((app + "\\PATCH0.TMP").c_str()));
  EXPECT_TRUE(dir.IsFolder("app/PATCH0.TMP"));
  PlatformFile f =
      Os()->open_file((app + "\\PATCH0.TMP//b.dll").c_str(), kCreateNewFile);
  ASSERT_NE(f, nullptr);
  Os()->close(f);
  EXPECT_TRUE(dir.IsFile("app/PATCH0.TMP/b.dll"));
  EXPECT_TRUE(Os()->move_file((app + "\\a.dll").c_str(),
                              ("//?/" + dir.Path("app") + "/PATCH0.TMP/a.dll")
                                  .c_str()));
  EXPECT_EQ(dir.Read("app/PATCH0.TMP/a.dll"), "old");
  EXPECT_TRUE(Os()->delete_file((app + "PATCH0.TMP\\\\a.dll").c_str()));
  EXPECT_FALSE(dir.IsFile("app/PATCH0.TMP/a.dll"));
}

}  // namespace
#endif
