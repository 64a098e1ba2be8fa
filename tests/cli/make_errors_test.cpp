// selfpatch make refuses what it cannot turn into a working patch, with a
// message that says why, and writes nothing then.
#include <gtest/gtest.h>
#include <string.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/cmd_make.h"
#include "maker/walk/tree.h"
#include "maker/write/stub_manifest.h"
#include "support/cli_call.h"
#include "support/cli_make.h"
#include "support/fake_stub.h"
#include "support/scratch_dir.h"

namespace {

// Runs the make command through CallCli with MakeQuietly and hands back the exit status and the
// captured out and err text the tests check.
Outcome Make(std::vector<std::string> args) {
  return CallCli(MakeQuietly, std::move(args));
}

// One refusal to provoke: what labels the failure messages, setup builds the scratch folder and
// the arguments, and status and says give what make must answer.
struct Case {
  const char* what;
  // Prepares the scratch folder; returns the arguments (with "@" + name
  // standing for the scratch path of name).
  std::function<std::vector<std::string>(const ScratchDir&)> setup;
  // In this table 2 goes with mistakes in the arguments themselves, 1 with problems in the files,
  // folders or values they point at.
  int status;
  // Only a substring of err, so the checks pin the reason and leave the rest of the wording free.
  const char* says;
};

// Builds the smallest command make accepts: old/a.txt and new/a.txt with differing bytes, output
// at p.bin, then extra appended after "-o @p.bin", so a trailing option such as "--notice" is left
// with no value. files set to false lets the caller write a.txt itself.
std::vector<std::string> Plain(const ScratchDir& d,
                               std::vector<std::string> extra = {},
                               bool files = true) {
  if (files) {
    d.Write("old/a.txt", "old");
    d.Write("new/a.txt", "new");
  }
  // Cases that move the output overwrite a[5], which is "@p.bin" at this position.
  std::vector<std::string> args = {"--old", "@old", "--new", "@new", "-o",
                                   "@p.bin"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(MakeErrors, EachIsRefusedWithItsReason) {
  // Two folders of 64 times 中: 257 bytes in code page 950 (and well
  // within what Linux allows a name, in UTF-8).
  std::string half;
  // Each half is 64 three-byte sequences, 192 bytes in UTF-8, below Linux's 255-byte limit on one
  // name; in code page 950 each character takes 2 bytes, so the joined path is 128 + 1 + 128 =
  // 257.
  for (int i = 0; i < 64; i++) half += "\xE4\xB8\xAD";
  // The slash makes a folder inside a folder, so each part alone stays short and only the whole
  // relative path goes past the applier's 255.
  std::string long_name = half + "/" + half;
  std::vector<Case> cases = {
      {"no arguments", [](const ScratchDir&) { return std::vector<std::string>{}; },
       2, "no --old folder"},
      {"no new", [](const ScratchDir&) {
         // Neither old nor p exists, yet the message is about --new, so missing arguments are
         // reported before any path is looked at.
         return std::vector<std::string>{"--old", "@old", "-o", "@p"}; },
       2, "no --new folder"},
      {"no output", [](const ScratchDir& d) {
         d.MakeFolder("old");
         // --old and --new name the same folder here; with no -o, only the missing output is
         // reported, although the same pair is otherwise a warning.
         return std::vector<std::string>{"--old", "@old", "--new", "@old"}; },
       2, "no output"},
      {"unknown option", [](const ScratchDir& d) { return Plain(d, {"--fast"}); },
       2, "unknown argument '--fast'"},
      {"missing value", [](const ScratchDir& d) { return Plain(d, {"--notice"}); },
       2, "--notice needs one file"},
      {"--stub without a file: none beside the program",
       [](const ScratchDir& d) { return Plain(d, {"--stub"}); }, 1,
       "/patch-stub.exe: No such file or directory"},
      {"level out of range", [](const ScratchDir& d) { return Plain(d, {"--level", "10"}); },
       2, "--level takes one number from 0 to 9"},
      {"level and zopfli", [](const ScratchDir& d) {
         // Choosing a level and zopfli together is refused as a usage mistake.
         return Plain(d, {"--level=3", "--zopfli"}); },
       2, "exclude each other"},
      {"stored and zopfli", [](const ScratchDir& d) {
         return Plain(d, {"--stored", "--zopfli"}); },
       2, "--stored excludes"},
      {"jobs zero", [](const ScratchDir& d) { return Plain(d, {"--jobs", "0"}); },
       2, "--jobs takes"},
      {"two news", [](const ScratchDir& d) { return Plain(d, {"--new", "@old"}); },
       2, "--new needs one folder"},
      {"missing old folder", [](const ScratchDir& d) {
         // Only new/ exists; the message must carry the missing folder's name.
         d.MakeFolder("new");
         return std::vector<std::string>{"--old", "@nowhere", "--new", "@new",
                                         "-o", "@p.bin"}; },
       1, "nowhere"},
      {"old is a file", [](const ScratchDir& d) {
         d.Write("file", "x");
         d.MakeFolder("new");
         return std::vector<std::string>{"--old", "@file", "--new", "@new",
                                         "-o", "@p.bin"}; },
       1, "not a folder"},
      {"output inside an input", [](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d);
         // The output is moved into new/, one of the folders being read.
         a[5] = "@new/p.bin";
         return a; },
       1, "lies inside the input folder"},
      {"output is the stub", [](const ScratchDir& d) {
         d.Write("stub.exe", "MZ");
         std::vector<std::string> a = Plain(d, {"--stub", "@stub.exe"});
         // The output path is the same file given as --stub.
         a[5] = "@stub.exe";
         return a; },
       1, "is the input"},
      {"output folder missing", [](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d);
         // The output's parent folders do not exist and make does not create them.
         a[5] = "@no/such/p.bin";
         return a; },
       1, "does not exist"},
      {"21 versions", [](const ScratchDir& d) {
         std::vector<std::string> a;
         // 21 old versions, one more than the limit in the message; each gets its own content.
         for (int i = 0; i < 21; i++) {
           d.Write("v" + std::to_string(i) + "/a", std::to_string(i));
           a.push_back("--old");
           a.push_back("@v" + std::to_string(i));
         }
         d.Write("new/a", "n");
         a.insert(a.end(), {"--new", "@new", "-o", "@p.bin"});
         return a; },
       1, "at most 20 old versions"},
      {"name too long", [long_name](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d);
         // Written after Plain, so only new/ holds the long path.
         d.Write("new/" + long_name, "x");
         return a; },
       1, "the applier takes at most 255"},
      {"name without Big5", [](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d);
         // The message names the character by its code point, U+00E9, which the case name says
         // Big5 lacks.
         d.Write("new/caf\xC3\xA9.txt", "x");
         return a; },
       1, "U+00E9"},
      {"name Windows does not allow", [](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d);
         // A colon is a legal name on Linux, so the file exists here, but it is refused for
         // Windows.
         d.Write("new/a:b.txt", "x");
         return a; },
       1, "(:) that Windows does not allow"},
      {"names differing in case", [](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d);
         // Linux keeps A.TXT beside a.txt; the two would be one file on Windows.
         d.Write("new/A.TXT", "x");
         return a; },
       1, "differ only in case"},
      {"names differing in case: the first pair in path order is named",
       [](const ScratchDir& d) {
         // In byte order A.dat, B.DAT, B.dat, a.dat: the B pair is met
         // first, though the A pair comes first with case folded.
         std::vector<std::string> a = Plain(d);
         // The colliding names sit in different versions, so names from all versions are checked
         // together.
         d.Write("old/A.dat", "x");
         d.Write("old/B.dat", "x");
         d.Write("new/a.dat", "x");
         d.Write("new/B.DAT", "x");
         return a; },
       1, "the names B.DAT and B.dat differ only in case"},
      {"notice without Big5", [](const ScratchDir& d) {
         // The bad character is on the second line, and the message gives the file and the line
         // number.
         d.Write("notice.txt", "line one\nline two \xC3\xA9\n");
         return Plain(d, {"--notice", "@notice.txt"}); },
       1, "notice.txt: line 2: U+00E9"},
      {"notice with the end mark", [](const ScratchDir& d) {
         // The mark is refused in the middle of the text, not only at its end.
         d.Write("notice.txt", "50#% off");
         return Plain(d, {"--notice", "@notice.txt"}); },
       1, "\"#%\""},
      {"description too long", [](const ScratchDir& d) {
         // 600 + 1 + 600 = 1201 characters, beyond the 1000 the message allows.
         d.Write("d.txt", std::string(600, 'x') + "\n" + std::string(600, 'y'));
         return Plain(d, {"--description", "@d.txt"}); },
       1, "at most 1000"},
      {"missing notice file", [](const ScratchDir& d) {
         return Plain(d, {"--notice", "@nothing.txt"}); },
       1, "nothing.txt"},
      {"backup name leaves the folder", [](const ScratchDir& d) {
         // The parent step is written with a Windows backslash and is still refused.
         return Plain(d, {"--backup", "..\\up"}); },
       1, "plain relative folder name"},
      {"manifest not JSON", [](const ScratchDir& d) {
         // The JSON breaks on its second line, and the message must give the file, the line and
         // the column.
         d.Write("m.json", "{\"groups\": [\n  {\"folder\": }]}");
         return Plain(d, {"--manifest", "@m.json"}); },
       1, "m.json: line 2, column"},
      {"manifest names no file", [](const ScratchDir& d) {
         // b.txt is in no version, since Plain writes only a.txt.
         d.Write("m.json", "{\"groups\": [{\"files\": {\"b.txt\": {}}}]}");
         return Plain(d, {"--manifest", "@m.json"}); },
       1, "names b.txt, which no version holds"},
      {"file outside every group", [](const ScratchDir& d) {
         // The only group covers app/, but a.txt lies at the top of the folder.
         d.Write("m.json", "{\"groups\": [{\"folder\": \"app\"}]}");
         return Plain(d, {"--manifest", "@m.json"}); },
       1, "a.txt lies in no group's folder"},
      {"source holes for the wrong count", [](const ScratchDir& d) {
         // Two holes are listed with only one --old given; the message compares the two counts.
         d.Write("m.json", "{\"groups\": [{\"files\": {\"a.txt\": "
                           "{\"source_holes\": [[0, 1], [0, 1]]}}}]}");
         return Plain(d, {"--manifest", "@m.json"}); },
       1, "2 holes for 1 old versions"},
      {"exclude without a glob", [](const ScratchDir& d) {
         // --exclude is the last argument and so has no value.
         return Plain(d, {"--exclude"}); },
       2, "--exclude needs a glob"},
      // Names Windows refuses, at any depth and in any case.
      {"device name with an extension", [](const ScratchDir& d) {
         // An extension does not save a device name; the message spells the device in capitals.
         d.Write("new/con.txt", "x");
         return Plain(d); },
       1, "con.txt, a name Windows keeps for the device CON"},
      {"device name as a folder", [](const ScratchDir& d) {
         // A folder part in mixed case is caught too and reported as LPT9.
         d.Write("new/Lpt9/a.txt", "x");
         return Plain(d); },
       1, "device LPT9"},
      {"device name before two dots", [](const ScratchDir& d) {
         // The check also runs over old versions and at depth, and takes the part before the first
         // dot.
         d.Write("old/sub/cOm1.tar.gz", "x");
         return Plain(d); },
       1, "device COM1"},
      {"name ending in a dot", [](const ScratchDir& d) {
         d.Write("new/readme.", "x");
         return Plain(d); },
       1, "ends in a dot"},
      {"folder ending in a space", [](const ScratchDir& d) {
         // The trailing space is on a folder part, not the file name.
         d.Write("new/dir /a.txt", "x");
         return Plain(d); },
       1, "ends in a space"},
      {"backup name with a star", [](const ScratchDir& d) {
         // Backup names go through the same character checks as file names.
         return Plain(d, {"--backup", "x*"}); },
       1, "\"x*\" holds a character (*)"},
      {"backup name of a device", [](const ScratchDir& d) {
         // Each backslash-separated part of the backup name is checked, here the last one.
         return Plain(d, {"--backup", "old\\aux"}); },
       1, "device AUX"},
      {"backup name ending in a dot", [](const ScratchDir& d) {
         return Plain(d, {"--backup", "BACKUP."}); },
       1, "ends in a dot"},
      {"name without Big5 says how to leave it out", [](const ScratchDir& d) {
         // The same refusal as above, checked here for the hint that points to --exclude.
         d.Write("new/caf\xC3\xA9.txt", "x");
         return Plain(d); },
       1, "leave it out with --exclude"},
      // What the format cannot carry.
      {"symbolic link in the new version", [](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d);
         // The link is made after Plain and points at an existing file, yet it is refused all the
         // same.
         EXPECT_EQ(symlink("a.txt", d.Path("new/link.txt").c_str()), 0);
         return a; },
       1, "link.txt: a symbolic link; the patch format carries regular files only"},
      {"symbolic link to a folder in an old version", [](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d);
         d.MakeFolder("old/bin");
         // The link points at a folder and sits in the old version; the message suggests the
         // option that leaves such links out.
         EXPECT_EQ(symlink("bin", d.Path("old/binlink").c_str()), 0);
         return a; },
       1, "--skip-symlinks"},
      {"empty folder the applier cannot create", [](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d);
         // Both logs and logs/2026 end up with no files, so the message names one and counts the
         // other.
         d.MakeFolder("new/logs/2026");
         return a; },
       1, "logs/2026 (and 1 more): an empty folder"},
      // --stub must be the applier.
      {"stub that is a text file", [](const ScratchDir& d) {
         // The first check fails: the file does not start with the MZ bytes.
         d.Write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
         return Plain(d, {"--stub", "@passwd"}); },
       1, "is not a Windows program (no MZ header)"},
      {"stub with an MZ header only", [](const ScratchDir& d) {
         // Passes the MZ check, but the 100 zero bytes after it give no PE header.
         d.Write("dos.exe", "MZ" + std::string(100, '\0'));
         return Plain(d, {"--stub", "@dos.exe"}); },
       1, "no PE header"},
      {"stub for another processor", [](const ScratchDir& d) {
         // A fake image with a machine value other than the default one.
         d.Write("arm.exe", FakeStubImage(0x1C4));
         return Plain(d, {"--stub", "@arm.exe"}); },
       1, "another processor"},
      {"stub that is another program", [](const ScratchDir& d) {
         // A fake image that looks right but carries another name, refused as not the applier.
         d.Write("notepad.exe", FakeStubImage(0x14C, "Notepad"));
         return Plain(d, {"--stub", "@notepad.exe"}); },
       1, "not the selfpatch applier"},
      // --elevate rewrites the stub's manifest, which must be there once.
      {"--elevate without a stub", [](const ScratchDir& d) {
         // --elevate rewrites the stub, so without --stub it is a usage mistake.
         return Plain(d, {"--elevate"}); },
       2, "--elevate needs --stub"},
      {"--elevate, stub without a manifest", [](const ScratchDir& d) {
         // The default fake image has no execution level to raise.
         d.Write("stub.exe", FakeStubImage());
         return Plain(d, {"--stub", "@stub.exe", "--elevate"}); },
       1, "has no manifest whose execution level can be raised"},
      {"--elevate, stub already elevated", [](const ScratchDir& d) {
         // A level that is already requireAdministrator counts as nothing to raise and gets the
         // same message.
         d.Write("stub.exe", FakeStubImage() + maker::kLevelRequireAdministrator);
         return Plain(d, {"--stub", "@stub.exe", "--elevate"}); },
       1, "has no manifest whose execution level can be raised"},
      {"--elevate, the level twice", [](const ScratchDir& d) {
         // Two asInvoker levels are refused rather than rewriting either of them.
         d.Write("stub.exe", FakeStubImage() + maker::kLevelAsInvoker +
                                 maker::kLevelAsInvoker);
         return Plain(d, {"--stub", "@stub.exe", "--elevate"}); },
       1, "more than once"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::vector<std::string> args = c.setup(dir);
    for (std::string& a : args)
      if (!a.empty() && a[0] == '@') a = dir.Path(a.substr(1));
    // The snapshot is taken after setup, so the comparison catches only what make itself wrote.
    auto before = dir.Snapshot();
    Outcome r = Make(args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos)
        << c.what << ": " << r.err;
    // A refusal writes only to err.
    EXPECT_EQ(r.out, "") << c.what;
    // Any partial output or leftover temporary file makes the snapshots differ.
    EXPECT_EQ(dir.Snapshot(), before) << c.what << ": something was written";
  }
}

// --elevate changes the stub's level in place and nothing else.
TEST(MakeErrors, ElevateRewritesOnlyTheLevel) {
  ScratchDir dir;
  // The level constant sits inside a requestedExecutionLevel tag followed by uiAccess, as in a
  // real manifest.
  const std::string stub = FakeStubImage() + "<requestedExecutionLevel " +
                           maker::kLevelAsInvoker + "uiAccess=\"false\"/>";
  dir.Write("stub.exe", stub);
  std::vector<std::string> args = Plain(dir, {"--stub", "@stub.exe"});
  for (std::string& a : args)
    if (!a.empty() && a[0] == '@') a = dir.Path(a.substr(1));
  // --elevate is added after the "@" paths are resolved, since it is no path.
  args.push_back("--elevate");
  Outcome r = Make(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = stub;
  // The count given to replace is the administrator string's length, so want matches only if that
  // rewrite keeps the stub's byte size, which the substr check below needs.
  want.replace(want.find(maker::kLevelAsInvoker),
               strlen(maker::kLevelRequireAdministrator),
               maker::kLevelRequireAdministrator);
  // The patch starts with the stub, and the level is the only difference.
  EXPECT_EQ(dir.Read("p.bin").substr(0, stub.size()), want);
  // The replaced text must still read as a full attribute followed by uiAccess.
  EXPECT_NE(want.find("level=\"requireAdministrator\" uiAccess"),
            std::string::npos);
  EXPECT_EQ(dir.Read("stub.exe"), stub);  // the input stays as it was
}

TEST(MakeErrors, AnExistingOutputThatIsNoInputIsReplaced) {
  ScratchDir dir;
  dir.Write("old/a.txt", "old");
  dir.Write("new/a.txt", "new");
  // The old p.bin is neither an input nor the stub, so make may replace it.
  dir.Write("p.bin", "an older patch");
  // With --quiet even a successful run prints nothing to out.
  Outcome r = Make({"--old", dir.Path("old"), "--new", dir.Path("new"), "-o",
                    dir.Path("p.bin"), "--quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(dir.Read("p.bin"), "an older patch");
  // Only the patch: no temporary file left beside it.
  EXPECT_EQ(dir.Snapshot().size(), 5u);  // old/, old/a.txt, new/, new/a.txt, p.bin
}

// Mistakes that do not stop the patch, and the options that leave out what
// would: each case ends with a patch, says what it warns about, and the
// patch then turns a copy of the old folder into the new one as far as the
// format carries it.
TEST(MakeErrors, WarningsAndWhatTheOptionsLeaveOut) {
  // One run that must succeed; after maps relative paths to bytes, with folders written as "name/"
  // and empty content, as Snapshot lists them.
  struct WarnCase {
    const char* what;
    std::function<std::vector<std::string>(const ScratchDir&)> setup;
    const char* warns;  // "" for no warning at all
    // Relative names and bytes of the target after applying to old/.
    std::map<std::string, std::string> after;
  };
  std::vector<WarnCase> cases = {
      {"old is new", [](const ScratchDir& d) {
         d.Write("old/a.txt", "same");
         // The trailing slash still counts as the same folder as --old; "@old" in the warning is
         // filled in at run time.
         return std::vector<std::string>{"--old", "@old", "--new", "@old/",
                                         "-o", "@p.bin"}; },
       "--old @old is the folder given as --new", {{"a.txt", "same"}}},
      {"nothing differs", [](const ScratchDir& d) {
         d.Write("old/a.txt", "same");
         d.Write("new/a.txt", "same");
         // files is false so both versions hold "same" and nothing differs.
         return Plain(d, {}, false); },
       "the patch changes nothing", {{"a.txt", "same"}}},
      {"exclude a name outside Big5 and a folder", [](const ScratchDir& d) {
         d.Write("new/caf\xC3\xA9.txt", "x");
         d.Write("old/cache/c.bin", "old cache");
         d.Write("new/cache/c.bin", "new cache");
         d.Write("old/logs/x.log", "kept, not removed");
         d.Write("new/newlogs/y.log", "left out: newlogs/ is no empty folder");
         // caf* drops the name that would be refused, and cache/ keeps the old cache untouched.
         // Excluded files are not removed: old/logs stays, and newlogs/ is not created, because
         // excluding its file does not make it an empty folder to create.
         return Plain(d, {"--exclude", "caf*", "--exclude", "cache/",
                          "--exclude", "*.log"}); },
       "", {{"a.txt", "new"}, {"cache/", ""}, {"cache/c.bin", "old cache"},
            {"logs/", ""}, {"logs/x.log", "kept, not removed"}}},
      {"skip links", [](const ScratchDir& d) {
         // --skip-symlinks turns the refusal of the link into a warning.
         std::vector<std::string> a = Plain(d, {"--skip-symlinks"});
         EXPECT_EQ(symlink("a.txt", d.Path("new/link.txt").c_str()), 0);
         return a; },
       "left out 1 symbolic link", {{"a.txt", "new"}}},
      {"skip empty folders", [](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d, {"--skip-empty-folders"});
         // new/logs exists only in the new version and is skipped, so the target never gets it.
         d.MakeFolder("new/logs");
         return a; },
       "left out the empty folder", {{"a.txt", "new"}}},
      {"an empty folder every version has", [](const ScratchDir& d) {
         std::vector<std::string> a = Plain(d);
         // An empty folder present in every version needs no warning and stays.
         d.MakeFolder("old/logs");
         d.MakeFolder("new/logs");
         return a; },
       "", {{"a.txt", "new"}, {"logs/", ""}}},
  };
  for (const WarnCase& c : cases) {
    ScratchDir dir;
    std::vector<std::string> args = c.setup(dir);
    for (std::string& a : args)
      if (!a.empty() && a[0] == '@') a = dir.Path(a.substr(1));
    Outcome r = Make(args);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    std::string warns = c.warns;
    size_t at = warns.find("@old");
    // Only the first "@old" is replaced, 4 characters long, by the scratch path.
    if (at != std::string::npos) warns.replace(at, 4, dir.Path("old"));
    // An empty warns demands that err be entirely empty.
    if (warns.empty())
      EXPECT_EQ(r.err, "") << c.what;
    else
      EXPECT_NE(r.err.find("warning: " + warns), std::string::npos)
          << c.what << ": " << r.err;
    // The patch is applied in place to old/, which must then match after.
    Outcome a = CallCli(ApplyMain, {dir.Path("p.bin"), dir.Path("old")});
    EXPECT_EQ(a.status, 0) << c.what << "\n" << a.out << a.err;
    std::map<std::string, std::string> got;
    // Leaving out the backup folder and the staging folder an empty group
    // keeps.
    for (const auto& e : dir.Snapshot())
      if (e.first.compare(0, 4, "old/") == 0 && e.first.size() > 4 &&
          e.first.compare(0, 11, "old/BACKUP/") != 0 &&
          e.first.compare(0, 15, "old/PATCH0.TMP/") != 0)
        got[e.first.substr(4)] = e.second;
    // An exact map comparison, so an extra or missing entry fails too.
    EXPECT_EQ(got, c.after) << c.what;
  }
}

// A file written to between the scan of its folder and its read would be
// recorded at a size or content that never existed.
TEST(MakeErrors, AFileThatChangesAfterTheScanIsAnError) {
  ScratchDir dir;
  dir.Write("v/a.txt", "four");
  // The scan records a.txt as it is now, 4 bytes.
  maker::Scan scan = maker::ScanTree(dir.Path("v"), maker::ScanOptions());
  const maker::TreeFile& f = *scan.files.Find("a.txt");
  EXPECT_EQ(maker::ReadTreeFile(f).size(), 4u);
  // 10 bytes replace the 4 the scan recorded.
  dir.Write("v/a.txt", "longer now");
  try {
    maker::ReadTreeFile(f);
    // Reached only if the read did not throw; an exception of another type escapes and fails the
    // test.
    ADD_FAILURE() << "no error";
  } catch (const maker::MakeError& e) {
    EXPECT_NE(std::string(e.what()).find("a.txt changed after the folder was read"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
