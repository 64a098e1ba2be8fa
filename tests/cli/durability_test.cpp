// selfpatch apply on a disk whose writeback fails: the built program run
// with a shim (support/flush_eio_shim.c) that makes fsync and syncfs report
// EIO. No such run ends with 0. Before the commit point the run fails and
// every old file is back; after it (the registry file, the one thing
// written once the files are in place) the program says what may not be on
// the disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/codes.h"
#include "support/cli_apply_fixture.h"
#include "support/cli_call.h"

namespace {

// apply as the built program, its environment changed by env.
Outcome Apply(const CliApplyFixture& fx, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"apply"};
  for (const std::string& a : fx.Args()) args.push_back(a);
  args.push_back("--lang");
  args.push_back("en");
  return RunTool(args, env);
}

const std::string kShim = std::string("LD_PRELOAD=") + SP_EIO_SHIM;

TEST(Durability, FailingFlushesFailTheRunAndEveryOldFileIsBack) {
  const struct {
    const char* what;
    std::vector<std::string> env;
  } cases[] = {
      {"fsync and syncfs fail", {kShim, "SP_EIO_FSYNC=", "SP_EIO_SYNCFS=1"}},
      {"syncfs fails", {kShim, "SP_EIO_SYNCFS=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CliApplyFixture fx;
    Outcome r = Apply(fx, c.env);
    EXPECT_EQ(r.status, kMsgDiskFull) << r.out << r.err;
    EXPECT_NE(r.err.find("cause: flush '"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_EQ(fx.Tree(), CliApplyFixture::kOld);
    EXPECT_TRUE(fx.StagingFolders().empty());
    // The registry file is written back as the run left the registry: the
    // script never ran.
    EXPECT_EQ(fx.dir.Read("reg.reg").find("Version"), std::string::npos);
  }
  // The same folder without the fault: the shim itself changes nothing.
  CliApplyFixture fx;
  Outcome r = Apply(fx, {kShim});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(fx.Tree(), CliApplyFixture::kNew);
}

// Past the commit point: the files are in place and the registry file's
// flush fails. The values are written, maybe not durably; the program says
// so and ends with 41 instead of 0.
TEST(Durability, AFailedFlushOfTheRegistryFileIsNoSuccess) {
  CliApplyFixture fx;
  Outcome r = Apply(fx, {kShim, "SP_EIO_FSYNC=reg.reg"});
  EXPECT_EQ(r.status, kMsgRegistryAccess) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot be flushed to the disk: Input/output error"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the files are updated, but the registry values may "
                       "not be on the disk"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(fx.Tree(), CliApplyFixture::kNew);
  EXPECT_EQ(fx.dir.Read("reg.reg").find("Version"), std::string::npos)
      << "the file keeps what it held";
}

}  // namespace
