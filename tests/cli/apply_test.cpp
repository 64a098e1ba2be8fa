// selfpatch apply and selfpatch check on real folders, with patches written
// by the container writer.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/cmd_check.h"
#include "cli/reg_file.h"
#include "maker/write/format/container_writer.h"
#include "maker/write/format/payload_builder.h"
#include "messages/codes.h"
#include "platform/posix_registry.h"
#include "support/apply_fixture.h"
#include "support/cli_call.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Each helper runs one command's entry point through CallCli with the given arguments. The Outcome
// it returns holds the exit status plus the captured output and error streams, which the tests
// below read.
Outcome Apply(std::vector<std::string> args) { return CallCli(ApplyMain, args); }
Outcome Check(std::vector<std::string> args) { return CallCli(CheckMain, args); }

// Writes the patch file (a stub and the container) into the scratch folder.
std::string WritePatch(const ScratchDir& dir, const writer::PayloadBuilder& b) {
  // The container is given the notice and description lengths that the builder recorded, next to
  // the payload bytes the builder produces.
  writer::ContainerOptions o;
  o.notice_length = b.notice_length();
  o.description_length = b.description_length();
  // The short stub goes in front of the container. The tests then pass the resulting file as the
  // patch argument.
  writer::Bytes file =
      writer::WritePatchFile(writer::ToBytes("MZ stub"), b.BuildBytes(), o);
  std::string path = dir.Path("patch.exe");
  // The stream is closed when f goes out of scope at the return, so the whole file is on disk
  // before a caller runs a command on it.
  std::ofstream f(path, std::ios::binary);
  f.write((const char*)file.data(), (std::streamsize)file.size());
  return path;
}

// Every name below the folder with its bytes (folders too) and its
// modification time: what "changes nothing" is held to.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Keys are paths relative to root with forward slashes. Folders get a trailing slash, so a
  // folder and a file of the same name would give different keys.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    // The raw tick count of the last write time is kept. A rewritten file then differs even when
    // its bytes are the same. The counts are only compared between two calls in the same run.
    auto when = fs::last_write_time(e.path()).time_since_epoch().count();
    std::string v = std::to_string(when);
    // A regular file's value is the time, a ':' and then all its bytes, for example "<ticks>:the
    // first version of the library". A folder's value is the time alone.
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      v += ":" + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      rel += "/";
    }
    out[rel] = v;
  }
  return out;
}

// Four distinct contents used as successive versions in chain entries. Because no two are equal, a
// file's bytes pick out exactly one version.
const std::string kV0 = "the very first version";
const std::string kV1 = "the first version of the library";
const std::string kV2 = "the second version of the library, better";
const std::string kV3 = "the third version of the library, the best one";

// UTF-8 forms of texts the applier writes in code page 950.
const std::string kDoneUtf8 = "\xe5\xae\x8c\xe7\x95\xa2";  // 完畢
const std::string kSuccessUtf8 =
    "\xe5\xa4\xaa\xe5\xa5\xbd\xe4\xba\x86!";  // 太好了!

// The chosen folder's group names BAK as its backup folder. The run must leave kV2 in lib.dll and
// the replaced kV1 under app/BAK.
TEST(ApplyCommand, AppliesAPatchAndPrintsTheLogInUtf8) {
  ScratchDir dir;
  dir.Write("app/lib.dll", kV1);
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(ChainEntry("lib.dll", {kV1, kV2}));
  std::string patch = WritePatch(dir, b);

  // The arguments are the patch path and then the target folder. Status 0 means the run succeeded.
  Outcome r = Apply({patch, dir.Path("app")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.Read("app/lib.dll"), kV2);
  EXPECT_EQ(dir.Read("app/BAK/lib.dll"), kV1);
  // "目前正在做 「lib.dll」 檔案的更新 : 完畢", then the success line.
  std::string entry_line =
      "\xe7\x9b\xae\xe5\x89\x8d\xe6\xad\xa3\xe5\x9c\xa8\xe5\x81\x9a "
      "\xe3\x80\x8clib.dll\xe3\x80\x8d "
      "\xe6\xaa\x94\xe6\xa1\x88\xe7\x9a\x84\xe6\x9b\xb4\xe6\x96\xb0 : " +
      kDoneUtf8 + "\n";
  // The entry's line and the success line must both appear, and the entry's line must come first.
  EXPECT_NE(r.out.find(entry_line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kSuccessUtf8), std::string::npos) << r.out;
  EXPECT_LT(r.out.find(entry_line), r.out.find(kSuccessUtf8));
}

// other.dll matches its chain but lib.dll matches none. The failure therefore comes at the second
// entry, after the first one could already have been handled, and the folder must still end up as
// it was.
TEST(ApplyCommand, FailureExitsWithTheCodeAndChangesNothing) {
  ScratchDir dir;
  dir.Write("app/lib.dll", "a version the patch does not know");
  dir.Write("app/other.dll", kV1);
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(ChainEntry("other.dll", {kV1, kV2}));
  b.AddPatched(ChainEntry("lib.dll", {kV1, kV2}));
  std::string patch = WritePatch(dir, b);
  auto before = Tree(dir.Path("app"));
  Outcome r = Apply({patch, dir.Path("app")});
  // The exit status is the message code itself, not a generic failure value.
  EXPECT_EQ(r.status, kMsgRequiredMissing);
  // Code 33's text, "錯誤! 無法建立更新檔案，...", on the error stream only.
  const std::string text33 = "\xe9\x8c\xaf\xe8\xaa\xa4! \xe7\x84\xa1\xe6\xb3\x95";
  EXPECT_NE(r.err.find(text33), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(text33), std::string::npos) << r.out;
  auto after = Tree(dir.Path("app"));
  // Content and names as before (reading files may not change them).
  ASSERT_EQ(after.size(), before.size());
  // Only the part after the first ':' is compared, which drops a file's time. A folder's value has
  // no ':', so find gives npos, npos + 1 wraps to 0, and the folder's whole time string is
  // compared.
  for (auto& [name, v] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after[name].substr(after[name].find(':') + 1),
              v.substr(v.find(':') + 1));
  }
}

TEST(ApplyCommand, UsageAndLoadErrors) {
  ScratchDir dir;
  // 200 bytes of 'x' make a file that opens but holds no patch. That gives kMsgNotAPatch, unlike
  // missing.exe, which cannot be opened at all.
  dir.Write("not-a-patch", std::string(200, 'x'));
  dir.MakeFolder("app");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is expected for: no arguments, an option alone, a third positional argument, a folder
  // that does not exist, and --registry as the last argument. The missing-folder case gives 2
  // rather than kMsgNotAPatch. Every case must write something to the error stream.
  const Case cases[] = {
      {{}, 2},
      {{"--yes"}, 2},
      {{dir.Path("not-a-patch"), dir.Path("app"), "extra"}, 2},
      {{dir.Path("not-a-patch"), dir.Path("no-such-folder")}, 2},
      {{dir.Path("not-a-patch"), "--registry"}, 2},
      {{dir.Path("not-a-patch"), dir.Path("app")}, kMsgNotAPatch},
      {{dir.Path("missing.exe"), dir.Path("app")}, kMsgCannotOpenSelf},
  };
  for (const Case& c : cases) {
    Outcome r = Apply(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

// A registry group and a registry script, with the registry taken from a
// REGEDIT4 file and written back to it.
TEST(ApplyCommand, RegistryFromAndBackToARegFile) {
  ScratchDir dir;
  dir.Write("Program Files/App/app.dll", kV1);
  std::string folder = dir.Path("Program Files/App");
  std::string escaped;
  // A REGEDIT4 string value needs a backslash in front of every backslash and double quote. For
  // example, C:\App becomes C:\\App.
  for (char c : folder) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  // The key's InstallPath points at the folder that really holds app.dll. The lines end in CRLF.
  dir.Write("reg.reg",
            "REGEDIT4\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App]\r\n"
            "\"InstallPath\"=\"" +
                escaped +
                "\"\r\n"
                "\"Version\"=\"1.0\"\r\n");
  writer::PayloadBuilder b;
  // The target folder comes from the InstallPath value under this key, with BAK as the backup
  // folder. That is why the folder argument, elsewhere, is not where app.dll gets patched.
  b.RegistryGroup(kHkeyLocalMachine, "SOFTWARE\\Vendor\\App", "InstallPath",
                  "BAK");
  b.AddPatched(ChainEntry("app.dll", {kV1, kV2}));
  // The first three arguments name the check key and value. The script then opens the key, sets
  // Version to 2.0 and sets Patched to the dword 1.
  b.AddRegistry(writer::RegistryScript(kHkeyLocalMachine,
                                       "SOFTWARE\\Vendor\\App", "InstallPath")
                    .OpenKey(kHkeyLocalMachine, "SOFTWARE\\Vendor\\App")
                    .SetString("Version", "2.0")
                    .SetDword("Patched", 1));
  std::string patch = WritePatch(dir, b);
  dir.MakeFolder("elsewhere");

  Outcome r =
      Apply({patch, dir.Path("elsewhere"), "--registry", dir.Path("reg.reg")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dir.Read("Program Files/App/app.dll"), kV2);
  std::string reg = dir.Read("reg.reg");
  // The REGEDIT4 file is written back with the changed values, in CRLF lines. The dword appears as
  // eight hex digits, and InstallPath keeps its escaping.
  EXPECT_NE(reg.find("\"Version\"=\"2.0\"\r\n"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"Patched\"=dword:00000001\r\n"), std::string::npos);
  EXPECT_NE(reg.find("\"InstallPath\"=\"" + escaped + "\"\r\n"),
            std::string::npos);

  // Without the file the registry is empty: the group cannot be resolved.
  dir.Write("Program Files/App/app.dll", kV1);
  r = Apply({patch, dir.Path("elsewhere")});
  EXPECT_EQ(r.status, kMsgRegistryFolder);
  EXPECT_EQ(dir.Read("Program Files/App/app.dll"), kV1);
}

TEST(ApplyCommand, MalformedRegFileIsRefusedBeforeAnything) {
  ScratchDir dir;
  dir.Write("app/lib.dll", kV1);
  dir.Write("bad.reg", "REGEDIT4\n[HKEY_NOWHERE\\x]\n");
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(ChainEntry("lib.dll", {kV1, kV2}));
  std::string patch = WritePatch(dir, b);
  Outcome r =
      Apply({patch, dir.Path("app"), "--registry", dir.Path("bad.reg")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_EQ(dir.Read("app/lib.dll"), kV1);
}

// The dry run: the apply run's log, one line per entry, the code the run
// would end with, and not a single change in the folder.
TEST(CheckCommand, ReportsEveryEntryAndChangesNothing) {
  ScratchDir dir;
  dir.Write("app/done.dll", kV3);      // already updated
  dir.Write("app/mid.dll", kV1);       // middle of three
  dir.Write("app/bk.dll", "unknown");  // source in the backup
  dir.Write("app/BAK/bk.dll", kV1);
  dir.Write("app/opt.dll", "unknown");  // optional, no match
  dir.Write("app/gone.txt", "obsolete");
  dir.Write("app/sub/new.txt", "will be replaced");
  dir.Write("app/BAK/sub/new.txt", "an old backup");
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(ChainEntry("done.dll", {kV1, kV3}));
  // mid.dll holds kV1, the second of four versions in the chain. The expected line says it is
  // rebuilt to the last one.
  b.AddPatched(ChainEntry("mid.dll", {kV0, kV1, kV2, kV3}));
  // The working bk.dll matches no version, but BAK/bk.dll holds kV1, so the source is found in the
  // backup folder.
  b.AddPatched(ChainEntry("bk.dll", {kV1, kV3}));
  b.AddPatched(ChainEntry("opt.dll", {kV1, kV3}, kEntryOptional));
  writer::NewFile nf;
  // Patch names use backslashes. The file is expected at app/sub/new.txt.
  nf.name = "sub\\new.txt";
  nf.data = "new";
  b.AddNewFile(nf);
  b.AddRemoved("gone.txt");
  // A removal of a file that is not there is reported as already gone, not as a failure.
  b.AddRemoved("never-there.txt");
  std::string patch = WritePatch(dir, b);

  // The whole scratch folder is snapshotted, including the patch and the backup folder, times
  // included. Any write anywhere breaks the equality.
  auto before = Tree(dir.path());
  Outcome r = Check({patch, dir.Path("app")});
  EXPECT_EQ(Tree(dir.path()), before);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Seven entries: four patched, one new file and two removals.
  const char* want[] = {
      "done.dll: already updated\n",
      "mid.dll: rebuilt, committed\n",
      "bk.dll: rebuilt, committed\n",
      "opt.dll: no matching source; optional, skipped\n",
      "sub\\new.txt: created, committed\n",
      "gone.txt: moved into the backup folder\n",
      "never-there.txt: already gone\n",
      "result: the run would apply the patch (7 entries)",
  };
  for (const char* w : want)
    EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
}

TEST(CheckCommand, PredictsTheFailureCode) {
  struct Case {
    const char* what;
    bool with_file;
    uint8_t flags;
    bool registry;
    int status;
  };
  const Case cases[] = {
      {"required file without a source", false, 0, false, kMsgRequiredMissing},
      {"quiet optional file", false, kEntryOptional | kEntryQuiet, false, 0},
      {"registry value missing", true, 0, true, kMsgRegistryFolder},
      // Staging would fail first, before the registry pass.
      {"both", false, 0, true, kMsgRequiredMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // MakeFolder makes sure app exists even in the cases where no file is written.
    if (c.with_file) dir.Write("app/x.dll", kV1);
    dir.MakeFolder("app");
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    // Without --registry the registry is empty, so the check value under SOFTWARE\Nobody cannot be
    // found.
    if (c.registry)
      b.AddRegistry(
          writer::RegistryScript(kHkeyLocalMachine, "SOFTWARE\\Nobody", "Path")
              .SetString("x", "y"));
    // With kEntryOptional | kEntryQuiet, a missing x.dll is expected not to fail the run.
    b.AddPatched(ChainEntry("x.dll", {kV1, kV2}, c.flags));
    std::string patch = WritePatch(dir, b);
    auto before = Tree(dir.path());
    Outcome r = Check({patch, dir.Path("app")});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(Tree(dir.path()), before);
  }
}

// What check predicts for a registry script is what apply then does: the
// script runs with the check key open for reading only, so a value set
// before any key is opened fails like a key that is missing.
TEST(CheckCommand, PredictsTheRegistryPass) {
  const char* kKey = "SOFTWARE\\Vendor\\App";
  struct Case {
    const char* what;
    writer::RegistryScript script;
    int status;
  };
  // Each case expects the same code from check and from apply, run against the same REGEDIT4 file.
  const Case cases[] = {
      {"a value set in the check key",
       writer::RegistryScript(kHkeyLocalMachine, kKey, "Path")
           .SetString("Version", "2"),
       kMsgRegistryAccess},
      {"a key opened, then a value set",
       writer::RegistryScript(kHkeyLocalMachine, kKey, "Path")
           .OpenKey(kHkeyLocalMachine, kKey)
           .SetString("Version", "2"),
       0},
      {"a missing key",
       writer::RegistryScript(kHkeyLocalMachine, kKey, "Path")
           .OpenKey(kHkeyLocalMachine, "SOFTWARE\\Nobody")
           .SetString("Version", "2"),
       kMsgRegistryAccess},
      {"a missing check value",
       writer::RegistryScript(kHkeyLocalMachine, kKey, "Nothing")
           .OpenKey(kHkeyLocalMachine, kKey)
           .SetString("Version", "2"),
       kMsgRegistryFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.MakeFolder("app");
    // The file text "C:\\App" gives Path the value C:\App, so the check value exists in every case
    // except the one that asks for Nothing.
    dir.Write("reg.reg",
              "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App]\r\n"
              "\"Path\"=\"C:\\\\App\"\r\n");
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddRegistry(c.script);
    std::string patch = WritePatch(dir, b);
    Outcome checked =
        Check({patch, dir.Path("app"), "--registry", dir.Path("reg.reg")});
    EXPECT_EQ(checked.status, c.status) << checked.out << checked.err;
    Outcome applied =
        Apply({patch, dir.Path("app"), "--registry", dir.Path("reg.reg")});
    EXPECT_EQ(applied.status, c.status) << applied.out << applied.err;
  }
}

}  // namespace
