// What only the host table does: settings that stand in for the Windows
// system, records of what would happen at a restart, the in-memory
// registry's own interface, and the Win32 rules it imitates where Linux
// differs (paths with '\', write-protected folders).
#ifndef _WIN32

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_hooks.h"
#include "platform/posix_registry.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::string_literals;

// Each test reaches the native table through this accessor, and the Posix* setters called below
// change what these same calls then answer.
const Platform* Os() { return PlatformNative(); }

class PosixTable : public testing::Test {
 protected:
  // Settings and the in-memory registry are reset both before and after each test, so a test
  // starts from the defaults and leaves nothing behind, even when an ASSERT ends it early.
  void SetUp() override {
    PosixResetSettings();
    PosixRegClear();
  }
  void TearDown() override {
    PosixResetSettings();
    PosixRegClear();
  }
};

// A getter result of zero or less becomes "", so a failed call and an empty answer compare alike.
std::string Get(int32_t (*getter)(char*, int32_t)) {
  char buf[4096];
  return getter(buf, sizeof buf) > 0 ? buf : "";
}

// With no folder set, the Windows folder is derived from WINEPREFIX (prefix + "/drive_c/windows",
// plus "/system32" for the system folder), or from $HOME/.wine when the variable is unset. An
// explicit setting overrides both, and setting nullptr returns to the derived path.
TEST_F(PosixTable, SystemFoldersFollowWineUnlessSet) {
  const char* old = getenv("WINEPREFIX");
  std::string saved = old ? old : "";
  setenv("WINEPREFIX", "/opt/prefix", 1);
  EXPECT_EQ(Get(Os()->windows_folder), "/opt/prefix/drive_c/windows");
  EXPECT_EQ(Get(Os()->system_folder), "/opt/prefix/drive_c/windows/system32");
  unsetenv("WINEPREFIX");
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  EXPECT_EQ(Get(Os()->windows_folder), home + "/.wine/drive_c/windows");

  PosixSetWindowsFolder("/srv/win");
  PosixSetSystemFolder("/srv/win/sys");
  EXPECT_EQ(Get(Os()->windows_folder), "/srv/win");
  EXPECT_EQ(Get(Os()->system_folder), "/srv/win/sys");
  PosixSetWindowsFolder(nullptr);
  EXPECT_EQ(Get(Os()->windows_folder), home + "/.wine/drive_c/windows");
  // Puts back the caller's WINEPREFIX. If it was unset at the start, it stays unset after the
  // unsetenv above.
  if (old) setenv("WINEPREFIX", saved.c_str(), 1);
}

// After a reset the version is kPosixVersionNt. The 9x value has bit 31 set, as GetVersion reports
// for the non-NT family.
TEST_F(PosixTable, OwnPathCommandLineAndVersionCanBeSet) {
  PosixSetOwnPath("/x/patch.exe");
  PosixSetCommandLine("patch.exe \"C:\\My App\"");
  EXPECT_EQ(Get(Os()->own_path), "/x/patch.exe");
  EXPECT_STREQ(Os()->command_line(), "patch.exe \"C:\\My App\"");
  EXPECT_EQ(Os()->version(), kPosixVersionNt);
  PosixSetVersion(kPosixVersion9x);
  EXPECT_NE(Os()->version() & 0x80000000u, 0u);
}

// Delayed moves, profile writes and restart requests are only recorded, in call order. Paths are
// not checked, so "C:\\x" is accepted. request_restart answers false once acceptance is turned
// off, yet both requests are counted. PosixClearRecords empties all three records.
TEST_F(PosixTable, RestartServicesAreRecordedNotPerformed) {
  ScratchDir dir;
  dir.Write("a.bin", "a");
  const std::string from = dir.Path("a.bin"), to = dir.Path("b.bin");
  EXPECT_TRUE(Os()->move_at_restart(from.c_str(), to.c_str()));
  EXPECT_TRUE(Os()->move_at_restart("C:\\x", "C:\\y"));
  EXPECT_TRUE(Os()->write_profile_string("rename", "C:\\y", "C:\\X~1",
                                         "WININIT.INI"));
  EXPECT_TRUE(Os()->request_restart());
  PosixSetRestartAccepted(false);
  EXPECT_FALSE(Os()->request_restart());

  EXPECT_TRUE(dir.IsFile("a.bin"));  // nothing moved
  EXPECT_FALSE(dir.Exists("b.bin"));
  ASSERT_EQ(PosixDelayedMoveCount(), 2);
  const char *f, *t;
  ASSERT_TRUE(PosixDelayedMove(0, &f, &t));
  EXPECT_EQ(std::string(f), from);
  EXPECT_EQ(std::string(t), to);
  ASSERT_TRUE(PosixDelayedMove(1, &f, &t));
  EXPECT_STREQ(f, "C:\\x");
  EXPECT_STREQ(t, "C:\\y");
  // Index 2 is one past the two recorded moves, so the lookup fails instead of reading beyond
  // them.
  EXPECT_FALSE(PosixDelayedMove(2, &f, &t));
  ASSERT_EQ(PosixProfileWriteCount(), 1);
  PosixProfileWrite w;
  ASSERT_TRUE(PosixProfileWriteAt(0, &w));
  EXPECT_STREQ(w.section, "rename");
  EXPECT_STREQ(w.key, "C:\\y");
  EXPECT_STREQ(w.value, "C:\\X~1");
  EXPECT_STREQ(w.file, "WININIT.INI");
  EXPECT_EQ(PosixRestartRequests(), 2);

  PosixClearRecords();
  EXPECT_EQ(PosixDelayedMoveCount(), 0);
  EXPECT_EQ(PosixProfileWriteCount(), 0);
  EXPECT_EQ(PosixRestartRequests(), 0);
}

// The read-only attribute on a folder is carried by the owner write bit. Setting it clears
// S_IWUSR, get_attributes reports it alongside kAttrDirectory, and kAttrNormal gives the bit back.
TEST_F(PosixTable, WriteProtectedFolderIsReadOnly) {
  ScratchDir dir;
  dir.MakeFolder("locked");
  const std::string p = dir.Path("locked");
  ASSERT_TRUE(Os()->set_attributes(p.c_str(), kAttrReadOnly));
  EXPECT_EQ(Os()->get_attributes(p.c_str()), kAttrDirectory | kAttrReadOnly);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
  ASSERT_TRUE(Os()->set_attributes(p.c_str(), kAttrNormal));
  EXPECT_EQ(Os()->get_attributes(p.c_str()), kAttrDirectory);
}

// Run as root, open(2) would ignore a cleared write bit. The test expects the refusal whatever
// user runs it, and update to work again once the attribute is cleared.
TEST_F(PosixTable, ReadOnlyFileRefusesUpdateEvenForRoot) {
  ScratchDir dir;
  dir.Write("ro.bin", "keep");
  const std::string file = dir.Path("ro.bin");
  ASSERT_TRUE(Os()->set_attributes(file.c_str(), kAttrReadOnly));
  EXPECT_EQ(Os()->open_file(file.c_str(), kOpenForUpdate), nullptr);
  ASSERT_TRUE(Os()->set_attributes(file.c_str(), kAttrNormal));
  PlatformFile f = Os()->open_file(file.c_str(), kOpenForUpdate);
  EXPECT_NE(f, nullptr);
  Os()->close(f);
}

TEST_F(PosixTable, StampOfAMissingDayIsRefused) {
  ScratchDir dir;
  dir.Write("f.bin", "x");
  PlatformFile f = Os()->open_file(dir.Path("f.bin").c_str(), kOpenForUpdate);
  ASSERT_NE(f, nullptr);
  // DOS date packing: years since 1980 in bits 25 and up, month in bits 21-24, day in bits 16-20.
  // 2024 gives 44 << 25 and February 29 exists. In 2023 it does not, so the second stamp is
  // dropped and the leap-day time stays.
  const uint32_t leap = (2024u - 1980) << 25 | 2u << 21 | 29u << 16;
  const uint32_t common = (2023u - 1980) << 25 | 2u << 21 | 29u << 16;
  Os()->set_file_stamp(f, leap);
  Os()->set_file_stamp(f, common);  // no such day: ignored
  Os()->close(f);
  struct stat st;
  ASSERT_EQ(stat(dir.Path("f.bin").c_str(), &st), 0);
  struct tm t;
  localtime_r(&st.st_mtime, &t);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 1 mean February 2024, read back in
  // local time.
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
}

// Files stamped in turn, a stamp coming back after another: each gets the
// time of its own stamp, as a file stamped alone does.
TEST_F(PosixTable, StampsInTurnEachGiveTheirOwnTime) {
  ScratchDir dir;
  // Hours sit in bits 11-15 and minutes in bits 5-10. a is 3 June 2019 14:00 and b is 20 November
  // 2021 00:05. The order a, b, a, a, b makes any value carried over from the previous stamp show
  // up as a wrong field.
  const uint32_t a = (2019u - 1980) << 25 | 6u << 21 | 3u << 16 | 14u << 11;
  const uint32_t b = (2021u - 1980) << 25 | 11u << 21 | 20u << 16 | 5u << 5;
  const std::vector<std::pair<std::string, uint32_t>> order = {
      {"1", a}, {"2", b}, {"3", a}, {"4", a}, {"5", b}};
  auto stamp = [&](const std::string& name, uint32_t when) {
    dir.Write(name, "x");
    PlatformFile f = Os()->open_file(dir.Path(name).c_str(), kOpenForUpdate);
    // An ASSERT inside the lambda leaves only that call, not the test, so the loop goes on to the
    // next file.
    ASSERT_NE(f, nullptr);
    Os()->set_file_stamp(f, when);
    Os()->close(f);
  };
  for (const auto& [name, when] : order) stamp(name, when);
  auto mtime = [&](const std::string& name) {
    struct stat st;
    EXPECT_EQ(stat(dir.Path(name).c_str(), &st), 0);
    return st.st_mtime;
  };
  for (const auto& [name, when] : order) {
    SCOPED_TRACE(name);
    struct tm t;
    time_t m = mtime(name);
    localtime_r(&m, &t);
    // Each field is decoded from the packed stamp with the same shifts and masks used to build it.
    EXPECT_EQ(t.tm_year + 1900, (int)(1980 + (when >> 25)));
    EXPECT_EQ(t.tm_mon + 1, (int)(when >> 21 & 15));
    EXPECT_EQ(t.tm_mday, (int)(when >> 16 & 31));
    EXPECT_EQ(t.tm_hour, (int)(when >> 11 & 31));
    EXPECT_EQ(t.tm_min, (int)(when >> 5 & 63));
  }
}

// A handle answers for its own file: one closed before it, whose number the
// system hands out again, lends it neither its size nor its identity.
TEST_F(PosixTable, SizeAndIdentityFollowTheHandleNotItsNumber) {
  ScratchDir dir;
  dir.Write("old.bin", "0123456789");
  dir.Write("two.bin", "ab");
  auto identity = [](PlatformFile f) {
    FileIdentity id = {0, 0, 0};
    EXPECT_TRUE(Os()->file_identity(f, &id));
    return std::vector<uint32_t>{id.volume, id.index_high, id.index_low};
  };
  // The first handle is closed after reading its size and identity, so its number may come back
  // for one of the cases below.
  PlatformFile f = Os()->open_file(dir.Path("old.bin").c_str(), kOpenForReading);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Os()->file_size(f), 10u);
  const auto old_id = identity(f);
  Os()->close(f);

  struct Case {
    const char* what;
    const char* name;
    OpenMode mode;
    const char* write;
    uint32_t size;
  };
  // Updating two.bin writes at its start: "12345" overwrites "ab" and runs past it, so the size
  // grows from 2 to 5. A new file written with "xyz" has size 3.
  const Case cases[] = {
      {"a new file, written", "new.bin", kCreateNewFile, "xyz", 3},
      {"another file for reading", "two.bin", kOpenForReading, "", 2},
      {"a file for update, written past its end", "two.bin", kOpenForUpdate,
       "12345", 5},
      {"the first file again", "old.bin", kOpenForReading, "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlatformFile g = Os()->open_file(dir.Path(c.name).c_str(), c.mode);
    ASSERT_NE(g, nullptr);
    int32_t n = (int32_t)strlen(c.write), done = 0;
    if (n > 0) {
      EXPECT_TRUE(Os()->write(g, c.write, n, &done));
    }
    EXPECT_EQ(Os()->file_size(g), c.size);
    // Identity must match the first file's exactly when the case reopens old.bin, and differ for
    // every other file.
    EXPECT_EQ(identity(g) == old_id, std::string(c.name) == "old.bin");
    Os()->close(g);
  }
  PlatformFile t = Os()->create_temp_file();
  ASSERT_NE(t, nullptr);
  int32_t done = 0;
  EXPECT_TRUE(Os()->write(t, "four", 4, &done));
  EXPECT_EQ(Os()->file_size(t), 4u);
  EXPECT_NE(identity(t), old_id);
  Os()->close(t);
}

// Every '/' of the scratch path is turned into '\'. Folder creation, file creation, attributes and
// moves must all still reach the same places on disk.
TEST_F(PosixTable, BackslashesSeparateInEveryPathCall) {
  ScratchDir dir;
  std::string win = dir.path();
  for (char& c : win)
    if (c == '/') c = '\\';
  ASSERT_TRUE(Os()->create_folder((win + "\\sub").c_str()));
  PlatformFile f = Os()->open_file((win + "\\sub\\f.bin").c_str(),
                                   kCreateNewFile);
  ASSERT_NE(f, nullptr);
  Os()->close(f);
  EXPECT_TRUE(dir.IsFile("sub/f.bin"));
  EXPECT_EQ(Os()->get_attributes((win + "\\sub").c_str()), kAttrDirectory);
  EXPECT_TRUE(Os()->move_file((win + "\\sub\\f.bin").c_str(),
                              (win + "\\sub\\g.bin").c_str()));
  EXPECT_TRUE(dir.IsFile("sub/g.bin"));
}

// The temp folder does not exist, yet create_temp_file still returns a file that takes a write. A
// null count pointer is accepted by write.
TEST_F(PosixTable, TemporaryFilesFallBackWhenTheFolderTakesNoName) {
  PosixSetTempFolder("/nonexistent/selfpatch");
  PlatformFile f = Os()->create_temp_file();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(Os()->write(f, "x", 1, nullptr));
  Os()->close(f);

  ScratchDir dir;
  PosixSetTempFolder(dir.path().c_str());
  f = Os()->create_temp_file();
  ASSERT_NE(f, nullptr);
  // The file is unlinked as soon as it is made, so the folder looks empty while the handle stays
  // open.
  EXPECT_TRUE(dir.Snapshot().empty());  // unlinked at once
  Os()->close(f);
}

// Everything the visitor reports, one line per key or value.
void Collect(void* ctx, RegKey root, const char* key_path,
             const PosixRegValue* value) {
  // Roots are numbered from kHkeyClassesRoot, so in the listing below 1 is current user and 2 is
  // local machine. A value adds [name]=type:raw bytes, and the default value shows an empty name.
  auto* out = static_cast<std::vector<std::string>*>(ctx);
  std::string line = std::to_string(root - kHkeyClassesRoot) + " " + key_path;
  if (value)
    line += " [" + std::string(value->name) + "]=" + std::to_string(value->type) +
            ":" + std::string((const char*)value->data, value->size);
  out->push_back(line);
}

// Key paths match without regard to case, so the second call writes the default value into the
// first key and keeps its spelling. Missing parents are created, which is why Software and
// Software\\Vendor are listed. A root the table does not know is refused.
TEST_F(PosixTable, RegistryCanBeSeededListedAndEmptied) {
  ASSERT_TRUE(PosixRegSetValue(kHkeyLocalMachine, "Software\\Vendor\\App",
                               "InstallDir", kRegSz, "C:\\App", 7));
  ASSERT_TRUE(PosixRegSetValue(kHkeyLocalMachine, "software\\vendor\\app",
                               nullptr, kRegSz, "d", 2));
  ASSERT_TRUE(PosixRegCreateKey(kHkeyLocalMachine, "Software\\Vendor\\Empty"));
  ASSERT_TRUE(PosixRegSetValue(kHkeyCurrentUser, "A", "x", kRegBinary, "\0\1",
                               2));
  EXPECT_FALSE(PosixRegCreateKey(0x12345678, "Software"));

  std::vector<std::string> seen;
  PosixRegVisit(Collect, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1 A",
                      "1 A [x]=3:\0\1"s,
                      "2 Software",
                      "2 Software\\Vendor",
                      "2 Software\\Vendor\\App",
                      "2 Software\\Vendor\\App [InstallDir]=1:C:\\App\0"s,
                      "2 Software\\Vendor\\App []=1:d\0"s,
                      "2 Software\\Vendor\\Empty",
                  }));

  char buf[16];
  uint32_t type = 0, size = sizeof buf;
  // Path and value name both match without case. The size comes back as 7, six characters plus the
  // NUL stored with them.
  ASSERT_TRUE(PosixRegGetValue(kHkeyLocalMachine, "SOFTWARE\\Vendor\\App",
                               "installdir", &type, buf, &size));
  EXPECT_EQ(std::string(buf, size), std::string("C:\\App", 7));

  // Handles into a removed key stop working; the rest stays.
  RegKey k = 0;
  ASSERT_TRUE(Os()->reg_open(kHkeyLocalMachine, "Software\\Vendor\\App",
                             kKeyAllAccess, &k));
  EXPECT_EQ(PosixRegOpenHandles(), 1);
  EXPECT_TRUE(PosixRegDeleteValue(kHkeyLocalMachine, "Software\\Vendor\\App",
                                  ""));
  // Deleting Software\\Vendor takes App with it and leaves Software. The handle to App then fails
  // both set and query, and it no longer counts as open even before reg_close.
  EXPECT_TRUE(PosixRegDeleteKey(kHkeyLocalMachine, "Software\\Vendor"));
  EXPECT_FALSE(PosixRegKeyExists(kHkeyLocalMachine, "Software\\Vendor\\App"));
  EXPECT_TRUE(PosixRegKeyExists(kHkeyLocalMachine, "Software"));
  EXPECT_FALSE(Os()->reg_set(k, "v", kRegSz, "a", 2));
  size = sizeof buf;
  EXPECT_FALSE(Os()->reg_query(k, "InstallDir", &type, buf, &size));
  EXPECT_EQ(PosixRegOpenHandles(), 0);
  Os()->reg_close(k);

  PosixRegClear();
  seen.clear();
  PosixRegVisit(Collect, &seen);
  EXPECT_TRUE(seen.empty());
}

// A hold keeps an interrupt from ending the process between two steps. With
// nobody to hand the stop to, the signal waits blocked and its default
// action comes at the release; handed to the tool's handler, the hold is a
// word in memory, the handler's stop is kept and done at the outermost
// release, and outside a hold the handler stops by itself.
TEST(PosixHold, AStopWaitsForTheOutermostRelease) {
  const Platform* os = Os();
  // The child holds interrupts and raises SIGINT. Nothing is handed a stop, so the signal waits
  // blocked: the line is printed, and the release lets the default action kill the child.
  EXPECT_EXIT(
      {
        os->hold_interrupts(true);
        raise(SIGINT);
        fprintf(stderr, "still here\n");
        os->hold_interrupts(false);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "still here");
  // PosixStopHeld is false outside a hold and true inside the nested one. Releasing the inner hold
  // does nothing. The outermost release calls the handler with 15 (SIGTERM), which exits with 3
  // after the message, so the final _exit(0) is never reached.
  EXPECT_EXIT(
      {
        PosixHoldStopsAtRelease([](int sig) {
          fprintf(stderr, "stopped by %d\n", sig);
          _exit(3);
        });
        if (PosixStopHeld(SIGTERM)) _exit(1);
        os->hold_interrupts(true);
        os->hold_interrupts(true);
        if (!PosixStopHeld(SIGTERM)) _exit(1);
        os->hold_interrupts(false);
        fprintf(stderr, "inner released\n");
        os->hold_interrupts(false);
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "inner released\nstopped by 15");
}

}  // namespace

#endif
