// selfpatch clean: which staging folders it lists, which it removes, and
// which it keeps because something still needs them (an apply run holding
// the folder, moves scheduled for the next Windows restart under Wine).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "cli/cmd_apply.h"
#include "cli/cmd_clean.h"
#include "support/cli_call.h"
#include "support/scratch_dir.h"
#include "support/wine_prefix.h"

namespace {

namespace fs = std::filesystem;

TEST(CleanCommand, ListsRemovesAndKeepsWhatIsStillNeeded) {
  const struct Case {
    const char* what;
    std::function<void(ScratchDir&, const std::string& prefix)> setup;
    bool remove;
    int status;
    const char* says;
    bool patch0_stays;
  } cases[] = {
      {"listing only", [](ScratchDir&, const std::string&) {}, false, 1,
       "PATCH0.TMP  1 files, 5 bytes\n", true},
      {"removing", [](ScratchDir&, const std::string&) {}, true, 0,
       "PATCH0.TMP  1 files, 5 bytes  removed\n", false},
      {"a move scheduled in system.reg",
       [](ScratchDir& d, const std::string& prefix) {
         d.Write(prefix + "/system.reg",
                 PendingRenames(ZPath(d.Path("app/PATCH0.TMP/a.dll")),
                                ZPath(d.Path("app/a.dll"))));
       },
       true, 1, "kept: 1 scheduled moves", true},
      {"a move scheduled in WININIT.INI",
       [](ScratchDir& d, const std::string& prefix) {
         d.Write(prefix + "/drive_c/windows/WININIT.INI",
                 "[rename]\r\n" + ZPath(d.Path("app/a.dll")) + "=" +
                     ZPath(d.Path("app/PATCH0.TMP/a.dll")) + "\r\n");
       },
       true, 1, "kept: 1 scheduled moves", true},
      {"a schedule for another folder",
       [](ScratchDir& d, const std::string& prefix) {
         d.Write(prefix + "/system.reg",
                 PendingRenames(ZPath(d.Path("other/PATCH0.TMP/a.dll")), ""));
       },
       true, 0, "removed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.Write("app/PATCH0.TMP/a.dll", "12345");
    dir.MakeFolder("app/PATCH12.TMP");
    // Not staging folders: other names, a file, a link to a folder.
    dir.Write("app/PATCH1.TMP", "a file");
    dir.MakeFolder("app/PATCHX.TMP");
    dir.MakeFolder("elsewhere");
    dir.Write("elsewhere/keep", "k");
    fs::create_directory_symlink(dir.Path("elsewhere"), dir.Path("app/PATCH2.TMP"));
    std::string prefix = "wine";
    MakeWinePrefix(dir, prefix);
    c.setup(dir, prefix);
    setenv("WINEPREFIX", dir.Path(prefix).c_str(), 1);
    std::vector<std::string> args = {dir.Path("app")};
    if (c.remove) args.push_back("--remove");
    Outcome r = CallCli(CleanMain, args);
    unsetenv("WINEPREFIX");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(dir.IsFolder("app/PATCH0.TMP"), c.patch0_stays);
    EXPECT_EQ(dir.IsFolder("app/PATCH12.TMP"), !c.remove);
    EXPECT_EQ(r.out.find("PATCH1.TMP"), std::string::npos);
    EXPECT_EQ(r.out.find("PATCH2.TMP"), std::string::npos);
    EXPECT_EQ(r.out.find("PATCHX.TMP"), std::string::npos);
    EXPECT_TRUE(dir.IsFile("app/PATCH1.TMP"));
    EXPECT_EQ(dir.Read("elsewhere/keep"), "k");
  }
}

// While a run holds the folder, nothing goes, and a second apply on the
// same folder is refused.
TEST(CleanCommand, AFolderAnApplyRunHoldsIsLeftAlone) {
  ScratchDir dir;
  dir.Write("app/PATCH0.TMP/a.dll", "12345");
  dir.Write("patch.exe", "not even a patch");
  int held = open(dir.Path("app").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // flock locks belong to the open file, so a second open in this same
  // process meets the lock as another process would.
  Outcome clean = CallCli(CleanMain, {dir.Path("app"), "--remove"});
  Outcome apply = CallCli(ApplyMain, {dir.Path("patch.exe"), dir.Path("app")});
  close(held);
  EXPECT_EQ(clean.status, 2);
  EXPECT_NE(clean.err.find("an apply run is working on this folder"),
            std::string::npos)
      << clean.err;
  EXPECT_TRUE(dir.IsFolder("app/PATCH0.TMP"));
  EXPECT_EQ(apply.status, 2);
  EXPECT_NE(apply.err.find("another selfpatch run is working on this folder"),
            std::string::npos)
      << apply.err;
}

}  // namespace
