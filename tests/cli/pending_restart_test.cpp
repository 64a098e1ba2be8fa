// The Linux tool on a folder for which the Windows program, run under Wine,
// left replacements to the prefix's next start: a run now would be undone
// by them, so apply does not start (7, naming the file) and check says so;
// a schedule for another folder changes nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cli/cmd_apply.h"
#include "cli/cmd_check.h"
#include "support/cli_apply_fixture.h"
#include "support/cli_call.h"
#include "support/wine_prefix.h"

namespace {

TEST(PendingRestart, ApplyAndCheckWaitForTheRestartOfTheirFolder) {
  const struct Case {
    const char* what;
    const char* from;  // below the scratch folder; "" for none
    const char* to;
    int status;
  } cases[] = {
      {"a replacement of the folder's file", "target/PATCH0.TMP/a.dll",
       "target/a.dll", 7},
      {"a deletion below it", "target/lib/b.dll", "", 7},
      {"a move in another folder", "elsewhere/PATCH0.TMP/a.dll",
       "elsewhere/a.dll", 0},
      {"no schedule", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CliApplyFixture fx;
    MakeWinePrefix(fx.dir, "wine");
    // The schedule spells resolved paths; so does the folder given here.
    const std::string real =
        std::filesystem::canonical(fx.dir.path()).string() + "/";
    if (*c.from)
      fx.dir.Write("wine/system.reg",
                   PendingRenames(ZPath(real + c.from),
                                  *c.to ? ZPath(real + c.to) : ""));
    std::vector<std::string> args = fx.Args();
    args[1] = real + "target";
    setenv("WINEPREFIX", fx.dir.Path("wine").c_str(), 1);
    Outcome check = CallCli(CheckMain, args);
    Outcome apply = CallCli(ApplyMain, args);
    unsetenv("WINEPREFIX");

    EXPECT_EQ(check.status, c.status) << check.out << check.err;
    EXPECT_EQ(apply.status, c.status) << apply.out << apply.err;
    if (c.status == 0) {
      EXPECT_EQ(fx.Tree(), CliApplyFixture::kNew);
      continue;
    }
    EXPECT_EQ(fx.Tree(), CliApplyFixture::kOld);
    EXPECT_TRUE(fx.StagingFolders().empty());
    const std::string cause =
        "cause: '" + real + c.from +
        "' is still to be moved at the next start of Windows";
    EXPECT_NE(apply.err.find(cause), std::string::npos) << apply.err;
    EXPECT_NE(check.out.find("result: the run would fail with code 7"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find(cause), std::string::npos) << check.out;
    // Nothing was staged, so nothing is left for the restart.
    EXPECT_EQ(check.out.find("left for a restart"), std::string::npos)
        << check.out;
  }
}

}  // namespace
