// Content that moves between files: selfpatch make joins the old files that
// hold a new file's content into one source where that makes the patch
// smaller, never with --classic-format, and apply turns every old version
// into exactly the new one.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/cmd_check.h"
#include "cli/cmd_info.h"
#include "cli/cmd_make.h"
#include "support/cli_call.h"
#include "support/cli_make.h"
#include "support/scratch_dir.h"

namespace {

typedef std::map<std::string, std::string> Files;

// The files below root, the backup folder left out.
Files FilesBelow(const ScratchDir& dir, const std::string& root) {
  Files out;
  const std::string prefix = root + "/";
  for (const auto& e : dir.Snapshot()) {
    if (e.first.compare(0, prefix.size(), prefix) != 0 || e.first.back() == '/')
      continue;
    std::string rel = e.first.substr(prefix.size());
    if (rel.compare(0, 7, "BACKUP/") != 0) out[rel] = e.second;
  }
  return out;
}

// Made into dir/<name>.bin from dir/v0.. and dir/new.
Outcome Make(const ScratchDir& dir, size_t olds, const std::string& name,
             std::vector<std::string> extra = {}) {
  std::vector<std::string> args;
  for (size_t i = 0; i < olds; i++) {
    args.push_back("--old");
    args.push_back(dir.Path("v" + std::to_string(i)));
  }
  for (const std::string& a : {std::string("--new"), dir.Path("new"),
                               std::string("-o"), dir.Path(name + ".bin"),
                               std::string("--jobs"), std::string("1")})
    args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  return CallCli(MakeQuietly, args);
}

size_t SizeOf(const ScratchDir& dir, const std::string& rel) {
  return dir.Read(rel).size();
}

// Pieces of code that two releases bundle differently.
const std::string kCore = Pseudo(24000, 1), kUi = Pseudo(18000, 2),
                  kNet = Pseudo(30000, 3), kAuth = Pseudo(12000, 4);

TEST(Spans, ContentMovedBetweenFilesIsMadeFromTheFilesThatHeldIt) {
  ScratchDir dir;
  // The old release bundles core+ui and net+auth; the new one ui+net under
  // a new name with a small edit, keeps core alone at its path and drops
  // auth.
  const Files old = {{"js/a.bundle", kCore + kUi}, {"js/b.bundle", kNet + kAuth},
                     {"readme.txt", "read me"}};
  const Files now = {{"js/a.bundle", kCore},
                     {"js/c.bundle", kUi + "an edit" + kNet},
                     {"readme.txt", "read me"}};
  Put(dir, "v0", old);
  Put(dir, "new", now);
  Outcome m = Make(dir, 1, "p");
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.out.find(", 1 spanned;"), std::string::npos) << m.out;
  Outcome c = Make(dir, 1, "classic", {"--classic-format"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out.find("spanned"), std::string::npos) << c.out;
  // The classic patch ships the moved code whole; this one a few hundred
  // bytes of it.
  EXPECT_LT(SizeOf(dir, "p.bin") * 10, SizeOf(dir, "classic.bin"))
      << SizeOf(dir, "p.bin") << " against " << SizeOf(dir, "classic.bin");
  Outcome info = CallCli(InfoMain, {dir.Path("p.bin")});
  EXPECT_NE(info.out.find("js\\c.bundle: "), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("spans \"js\\a.bundle\", 42000 bytes"),
            std::string::npos) << info.out;
  EXPECT_NE(info.out.find("spans \"js\\b.bundle\", 42000 bytes"),
            std::string::npos) << info.out;
  Outcome classic_info = CallCli(InfoMain, {dir.Path("classic.bin")});
  EXPECT_EQ(classic_info.out.find("spanned"), std::string::npos);

  for (const char* patch : {"p.bin", "classic.bin"}) {
    SCOPED_TRACE(patch);
    ScratchDir user;
    Put(user, "app", old);
    Outcome check = CallCli(CheckMain, {dir.Path(patch), user.Path("app")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    Outcome a = CallCli(ApplyMain, {dir.Path(patch), user.Path("app")});
    EXPECT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_EQ(FilesBelow(user, "app"), now);
  }

  // A spanned file that differs on the user's machine fails the run, which
  // leaves every file as it was; check says so first, naming the file.
  ScratchDir user;
  Files changed = old;
  changed["js/b.bundle"][100] ^= 1;
  Put(user, "app", changed);
  Outcome check = CallCli(CheckMain, {dir.Path("p.bin"), user.Path("app")});
  EXPECT_EQ(check.status, 33) << check.out;
  EXPECT_NE(check.out.find("spanned js\\b.bundle: other bytes"), std::string::npos)
      << check.out;
  Outcome a = CallCli(ApplyMain, {dir.Path("p.bin"), user.Path("app")});
  EXPECT_EQ(a.status, 33) << a.out << a.err;
  EXPECT_EQ(FilesBelow(user, "app"), changed);
}

// Each old version's source spans that version's own files; the users of
// every version end with the new one.
TEST(Spans, EveryOldVersionSpansItsOwnFiles) {
  ScratchDir dir;
  const std::vector<Files> olds = {
      {{"a.bin", kCore + kUi}, {"b.bin", kNet}},
      {{"a.bin", kCore}, {"b.bin", kUi + kNet + "v1"}, {"c.bin", kAuth}},
  };
  const Files now = {{"a.bin", kCore + "v2"},
                     {"d.bin", kNet + kUi + kAuth.substr(0, 6000)}};
  for (size_t v = 0; v < olds.size(); v++) Put(dir, "v" + std::to_string(v), olds[v]);
  Put(dir, "new", now);
  Outcome m = Make(dir, olds.size(), "p");
  ASSERT_EQ(m.status, 0) << m.err;
  Outcome c = Make(dir, olds.size(), "classic", {"--classic-format"});
  ASSERT_EQ(c.status, 0) << c.err;
  // Version 0's users need all of auth on the way (its step makes version
  // 1's joined files); the classic chain ships net or ui whole besides.
  EXPECT_LT(SizeOf(dir, "p.bin") * 3, SizeOf(dir, "classic.bin") * 2)
      << SizeOf(dir, "p.bin") << " against " << SizeOf(dir, "classic.bin");
  for (size_t v = 0; v < olds.size(); v++) {
    SCOPED_TRACE("version " + std::to_string(v));
    ScratchDir user;
    Put(user, "app", olds[v]);
    Outcome a = CallCli(ApplyMain, {dir.Path("p.bin"), user.Path("app")});
    EXPECT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_EQ(FilesBelow(user, "app"), now);
  }
}

}  // namespace
