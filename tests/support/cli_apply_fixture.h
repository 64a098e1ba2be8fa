// A patch for the command-line tool's apply tests and the folder it is
// made for, in a scratch folder: two patched files (one in a subfolder), a
// new file, a removed file and a registry script, with the .reg file the
// script needs. A run ends with the folder old (kOld) or new (kNew), and
// the tests about interrupts, pipes and flushes check that it never ends
// otherwise.
//
//   CliApplyFixture fx;
//   Outcome r = CallCli(ApplyMain, fx.Args());
//   EXPECT_EQ(fx.Tree(), CliApplyFixture::kNew);
#ifndef SELFPATCH_TESTS_SUPPORT_CLI_APPLY_FIXTURE_H
#define SELFPATCH_TESTS_SUPPORT_CLI_APPLY_FIXTURE_H

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "maker/write/format/container_writer.h"
#include "maker/write/format/payload_builder.h"
#include "support/apply_fixture.h"
#include "support/scratch_dir.h"

struct CliApplyFixture {
  static inline const std::string kV1 = "the first version of the library";
  static inline const std::string kV2 =
      "the second version of the library, better";
  static inline const std::map<std::string, std::string> kOld = {
      {"a.dll", kV1}, {"lib/b.dll", kV1}, {"old.txt", "obsolete"}};
  static inline const std::map<std::string, std::string> kNew = {
      {"a.dll", kV2},      {"lib/b.dll", kV2},
      {"n.txt", "a new file"},
      {"BAK/a.dll", kV1},  {"BAK/lib/b.dll", kV1},
      {"BAK/old.txt", "obsolete"}};

  ScratchDir dir;
  std::string patch, reg;

  CliApplyFixture() {
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(ChainEntry("a.dll", {kV1, kV2}));
    b.AddPatched(ChainEntry("lib\\b.dll", {kV1, kV2}));
    writer::NewFile nf;
    nf.name = "n.txt";
    nf.data = "a new file";
    b.AddNewFile(nf);
    b.AddRemoved("old.txt");
    b.AddRegistry(
        writer::RegistryScript(kHkeyCurrentUser, "Software\\SelfpatchTest",
                               "Path")
            .OpenKey(kHkeyCurrentUser, "Software\\SelfpatchTest")
            .SetString("Version", "2"));
    writer::Bytes file = writer::WritePatchFile(
        writer::ToBytes("MZ stub"), b.BuildBytes(), writer::ContainerOptions());
    patch = dir.Path("patch.exe");
    std::ofstream f(patch, std::ios::binary);
    f.write((const char*)file.data(), (std::streamsize)file.size());
    reg = dir.Path("reg.reg");
    dir.Write("reg.reg",
              "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\SelfpatchTest]\r\n"
              "\"Path\"=\"x\"\r\n");
    dir.Write("target/a.dll", kV1);
    dir.Write("target/lib/b.dll", kV1);
    dir.Write("target/old.txt", "obsolete");
  }

  // apply's arguments: the patch, the folder, the registry file.
  std::vector<std::string> Args() const {
    return {patch, dir.Path("target"), "--registry", reg};
  }

  // The files below the folder, by relative name with '/'.
  std::map<std::string, std::string> Tree() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir.Path("target"))) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out[fs::relative(e.path(), dir.Path("target")).generic_string()] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  // The staging folders (PATCHn.TMP) left in the folder.
  std::vector<std::string> StagingFolders() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir.Path("target")))
      if (e.path().filename().string().rfind("PATCH", 0) == 0)
        out.push_back(e.path().filename().string());
    return out;
  }
};

#endif
