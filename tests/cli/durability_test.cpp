// selfpatch apply on a disk whose writeback fails: the built program run
// with a shim (support/flush_eio_shim.c) that makes fsync and syncfs report
// EIO. No such run ends with 0. Before the commit point the run fails and
// every old file is back; after it (the registry file, the one thing
// written once the files are in place) the program says what may not be on
// the disk.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "maker/writer/container_writer.h"
#include "maker/writer/payload_builder.h"
#include "messages/codes.h"
#include "support/apply_fixture.h"
#include "support/cli_call.h"
#include "support/scratch_dir.h"

namespace {

const std::string kOld = "the old library, as the user has it";
const std::string kNew = "the new library, as the patch brings it";

struct Fixture {
  ScratchDir dir;
  std::string patch;

  Fixture() {
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(ChainEntry("lib.dll", {kOld, kNew}));
    writer::NewFile nf;
    nf.name = "sub\\new.txt";
    nf.data = "a new file";
    b.AddNewFile(nf);
    b.AddRemoved("gone.txt");
    b.AddRegistry(
        writer::RegistryScript(kHkeyCurrentUser, "Software\\SelfpatchTest",
                               "Path")
            .OpenKey(kHkeyCurrentUser, "Software\\SelfpatchTest")
            .SetString("Version", "2"));
    writer::Bytes file = writer::WritePatchFile(
        writer::ToBytes("MZ stub"), b.BuildBytes(), writer::ContainerOptions());
    patch = dir.Path("patch.exe");
    std::ofstream(patch, std::ios::binary)
        .write((const char*)file.data(), (std::streamsize)file.size());
    dir.Write("app/lib.dll", kOld);
    dir.Write("app/gone.txt", "obsolete");
    dir.Write("values.reg",
              "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\SelfpatchTest]\r\n"
              "\"Path\"=\"x\"\r\n");
  }

  Outcome Apply(const std::vector<std::string>& env) {
    return RunTool({"apply", patch, dir.Path("app"), "--registry",
                    dir.Path("values.reg"), "--lang", "en"},
                   env);
  }
};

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
    Fixture fx;
    auto before = fx.dir.Snapshot();
    Outcome r = fx.Apply(c.env);
    EXPECT_EQ(r.status, kMsgDiskFull) << r.out << r.err;
    EXPECT_NE(r.err.find("cause: flush '"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    // The registry file is written back as the run left the registry: the
    // script never ran.
    auto after = fx.dir.Snapshot();
    EXPECT_EQ(after["values.reg"].find("Version"), std::string::npos);
    after.erase("values.reg");
    before.erase("values.reg");
    EXPECT_EQ(after, before);
  }
  // The same folder without the fault: the shim itself changes nothing.
  Fixture fx;
  Outcome r = fx.Apply({kShim});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(fx.dir.Read("app/lib.dll"), kNew);
}

// Past the commit point: the files are in place and the registry file's
// flush fails. The values are written, maybe not durably; the program says
// so and ends with 41 instead of 0.
TEST(Durability, AFailedFlushOfTheRegistryFileIsNoSuccess) {
  Fixture fx;
  Outcome r = fx.Apply({kShim, "SP_EIO_FSYNC=values.reg"});
  EXPECT_EQ(r.status, kMsgRegistryAccess) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot be flushed to the disk: Input/output error"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the files are updated, but the registry values may "
                       "not be on the disk"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(fx.dir.Read("app/lib.dll"), kNew);
  EXPECT_EQ(fx.dir.Read("values.reg").find("Version"), std::string::npos)
      << "the file keeps what it held";
}

}  // namespace
