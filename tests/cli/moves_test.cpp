// Files that move between versions: selfpatch make takes their sources from
// wherever the old version holds them, info and check tell where from, and
// apply turns a copy of every old version into exactly the new one, the
// folders it emptied gone.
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

// Files and folders below root (folders end in '/'), the backup folder left
// out.
Files Tree(const ScratchDir& dir, const std::string& root) {
  Files out;
  std::string prefix = root + "/";
  for (const auto& e : dir.Snapshot()) {
    if (e.first.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rel = e.first.substr(prefix.size());
    if (rel.empty() || rel.compare(0, 7, "BACKUP/") == 0) continue;
    out[rel] = e.second;
  }
  return out;
}

// What Tree gives for a version laid out from files.
Files TreeOf(const Files& files) {
  Files out = files;
  for (const auto& f : files)
    for (size_t s = f.first.find('/'); s != std::string::npos;
         s = f.first.find('/', s + 1))
      out[f.first.substr(0, s + 1)] = "";
  return out;
}

struct Versions {
  std::vector<Files> olds;
  Files now;
};

// A release that renames its version folder, edits one module in it, moves
// one module into another folder and copies another.
Versions Renamed() {
  Versions v;
  Files old;
  for (int i = 0; i < 8; i++)
    old["lib/5.36.0/mod" + std::to_string(i) + ".pm"] = Pseudo(3000 + 100 * i, i + 1);
  old["lib/5.36.0/unicore/table.pl"] = Pseudo(20000, 99);
  old["bin/tool"] = Pseudo(4000, 50);
  v.olds.push_back(old);
  for (const auto& f : old) {
    std::string p = f.first;
    if (p.compare(0, 11, "lib/5.36.0/") == 0) p = "lib/5.36.1/" + p.substr(11);
    v.now[p] = f.second;
  }
  v.now["lib/5.36.1/mod2.pm"].insert(1000, "an edit in a renamed folder");
  v.now.erase("lib/5.36.1/mod3.pm");
  v.now["share/mod3.pm"] = old["lib/5.36.0/mod3.pm"];
  v.now["share/copy-of-mod4.pm"] = old["lib/5.36.0/mod4.pm"];
  return v;
}

struct Made {
  ScratchDir dir;
  Outcome make;
  std::string patch;
};

void MakePatch(Made* m, const Versions& v) {
  std::vector<std::string> args;
  for (size_t i = 0; i < v.olds.size(); i++) {
    std::string name = "v" + std::to_string(i);
    Put(m->dir, name, v.olds[i]);
    args.push_back("--old");
    args.push_back(m->dir.Path(name));
  }
  Put(m->dir, "new", v.now);
  m->patch = m->dir.Path("p.bin");
  for (const char* a : {"--new", "", "-o", "", "--jobs", "2"}) args.push_back(a);
  args[args.size() - 5] = m->dir.Path("new");
  args[args.size() - 3] = m->patch;
  m->make = CallCli(MakeQuietly, args);
}

size_t FileSize(const ScratchDir& dir, const std::string& rel) {
  return dir.Read(rel).size();
}

TEST(Moves, RenamedFolderMovedAndCopiedFiles) {
  Made m;
  Versions v = Renamed();
  MakePatch(&m, v);
  ASSERT_EQ(m.make.status, 0) << m.make.err;
  // Nine files left the version folder, one of them for another folder;
  // one more is a copy.
  EXPECT_NE(m.make.out.find("10 patched (10 sources), 0 new, 9 removed"),
            std::string::npos) << m.make.out;
  EXPECT_NE(m.make.out.find("9 moved, 1 copied"), std::string::npos) << m.make.out;
  // No file travels whole: the patch is a small part of one module.
  EXPECT_LT(FileSize(m.dir, "p.bin"), 2000u);

  Outcome info = CallCli(InfoMain, {m.patch});
  EXPECT_NE(info.out.find("lib\\5.36.1\\mod2.pm: "), std::string::npos);
  EXPECT_NE(info.out.find("moved from lib\\5.36.0\\mod2.pm"), std::string::npos)
      << "the edited module of the renamed folder\n" << info.out;
  EXPECT_NE(info.out.find("share\\mod3.pm: 3300 bytes"), std::string::npos);
  EXPECT_NE(info.out.find("moved from lib\\5.36.0\\mod3.pm"), std::string::npos);
  EXPECT_NE(info.out.find("copied from lib\\5.36.0\\mod4.pm"), std::string::npos);
  EXPECT_NE(info.out.find("folders removed once the run has emptied them:\n"
                          "    lib\\5.36.0\\unicore\n    lib\\5.36.0\n"),
            std::string::npos) << info.out;
  Outcome json = CallCli(InfoMain, {m.patch, "--json"});
  EXPECT_NE(json.out.find("\"from\": \"lib\\\\5.36.0\\\\mod3.pm\", \"move\": \"moved\""),
            std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"emptied_folders\": [\"lib\\\\5.36.0\\\\unicore\", "
                          "\"lib\\\\5.36.0\"]"),
            std::string::npos);
  EXPECT_NE(json.out.find("\"moved\": 9, \"copied\": 1"), std::string::npos);

  // check foresees what apply does, the folder removal included.
  Put(m.dir, "user", v.olds[0]);
  Files before = Tree(m.dir, "user");
  Outcome check = CallCli(CheckMain, {m.patch, m.dir.Path("user")});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("share\\copy-of-mod4.pm: rebuilt, copied from "
                           "lib\\5.36.0\\mod4.pm, committed"),
            std::string::npos) << check.out;
  // Whole paths, as this system writes them.
  EXPECT_NE(check.out.find("folders the run empties and removes:\n  " +
                           m.dir.Path("user") + "/lib/5.36.0/unicore\n  " +
                           m.dir.Path("user") + "/lib/5.36.0\n"),
            std::string::npos) << check.out;
  Outcome check_json = CallCli(CheckMain, {m.patch, m.dir.Path("user"), "--json"});
  EXPECT_NE(check_json.out.find("\"from\": \"lib\\\\5.36.0\\\\mod3.pm\", "
                                "\"move\": \"moved\""),
            std::string::npos) << check_json.out;
  EXPECT_NE(check_json.out.find("\"removed_folders\": [\"" + m.dir.Path("user") +
                                "/lib/5.36.0/unicore\", \"" + m.dir.Path("user") +
                                "/lib/5.36.0\"]"),
            std::string::npos) << check_json.out;
  EXPECT_EQ(Tree(m.dir, "user"), before) << "check changed the folder";

  Outcome a = CallCli(ApplyMain, {m.patch, m.dir.Path("user")});
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(Tree(m.dir, "user"), TreeOf(v.now));
  EXPECT_EQ(m.dir.Read("user/BACKUP/lib/5.36.0/mod3.pm"), v.olds[0]["lib/5.36.0/mod3.pm"]);
}

// Paths that are files in one release and folders in the other, either
// way, their bytes moving with them.
TEST(Moves, PathsThatChangeKind) {
  Made m;
  Versions v;
  const std::string x = Pseudo(3000, 11), b = Pseudo(2500, 12);
  v.olds.push_back({{"a/x", x},
                    {"lib/b.txt", b},
                    {"d/e/f.txt", Pseudo(700, 13)},
                    {"g", Pseudo(600, 14)},
                    {"keep.txt", "unchanged"}});
  v.now = {{"a", x},
           {"lib/b.txt/core.bin", b},
           {"d", "a plain new file where a folder stood"},
           {"g/h/i.txt", "a new file where a file stood"},
           {"keep.txt", "unchanged"}};
  MakePatch(&m, v);
  ASSERT_EQ(m.make.status, 0) << m.make.err;
  Put(m.dir, "user", v.olds[0]);
  Outcome check = CallCli(CheckMain, {m.patch, m.dir.Path("user")});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  Outcome a = CallCli(ApplyMain, {m.patch, m.dir.Path("user")});
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(Tree(m.dir, "user"), TreeOf(v.now));
  // And back again: the new release as the old one.
  Made back;
  MakePatch(&back, Versions{{v.now}, v.olds[0]});
  ASSERT_EQ(back.make.status, 0) << back.make.err;
  Put(back.dir, "user", v.now);
  Outcome r = CallCli(ApplyMain, {back.patch, back.dir.Path("user")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Tree(back.dir, "user"), TreeOf(v.olds[0]));
}

// Each old version holds the file at its own path, with its own bytes; the
// chain runs through them whichever one the user has.
TEST(Moves, ChainThroughVersionsWithDifferentPaths) {
  Made m;
  Versions v;
  std::string a = Pseudo(6000, 7), b = a, c;
  b.replace(100, 50, "the second version changes a few bytes here and there");
  c = b + "and the third one adds some at the end";
  v.olds.push_back({{"app/1.0/core.dat", a}, {"app/1.0/readme.txt", Pseudo(900, 3)}});
  v.olds.push_back({{"app/2.0/core.dat", b}, {"app/2.0/readme.txt", Pseudo(900, 3)}});
  v.now = {{"app/3.0/core.dat", c}, {"app/3.0/readme.txt", Pseudo(900, 3)}};
  MakePatch(&m, v);
  ASSERT_EQ(m.make.status, 0) << m.make.err;
  Outcome info = CallCli(InfoMain, {m.patch});
  EXPECT_NE(info.out.find("source 1: \"app\\1.0\\core.dat\""), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("source 2: \"app\\2.0\\core.dat\""), std::string::npos);
  for (size_t i = 0; i < v.olds.size(); i++) {
    std::string user = "user" + std::to_string(i);
    Put(m.dir, user, v.olds[i]);
    Outcome r = CallCli(ApplyMain, {m.patch, m.dir.Path(user)});
    EXPECT_EQ(r.status, 0) << user << "\n" << r.out << r.err;
    EXPECT_EQ(Tree(m.dir, user), TreeOf(v.now)) << user;
  }
}

// A user whose copy of a moved or copied file is missing or not the known
// one: the run fails as for any missing source, before anything changes.
TEST(Moves, MovedSourceMissingOrDifferentChangesNothing) {
  Made m;
  Versions v = Renamed();
  MakePatch(&m, v);
  ASSERT_EQ(m.make.status, 0) << m.make.err;
  struct Case {
    const char* what;
    const char* file;
    bool remove;  // else changed
  } cases[] = {
      {"moved source missing", "lib/5.36.0/mod3.pm", true},
      {"moved source changed", "lib/5.36.0/mod3.pm", false},
      {"copied source changed", "lib/5.36.0/mod4.pm", false},
      {"source of the renamed folder's edited file changed", "lib/5.36.0/mod2.pm", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string user = "user" + std::to_string(n++);
    Files files = v.olds[0];
    if (c.remove)
      files.erase(c.file);
    else
      files[c.file] += "x";
    Put(m.dir, user, files);
    Files before = Tree(m.dir, user);
    Outcome r = CallCli(ApplyMain, {m.patch, m.dir.Path(user)});
    EXPECT_EQ(r.status, 33) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(Tree(m.dir, user), before) << c.what;
    EXPECT_FALSE(m.dir.Exists(user + "/BACKUP")) << c.what;
  }
}

// Folders the run did not empty stay: one holding a user's file, one that
// was empty before.
TEST(Moves, FoldersWithTheUsersThingsStay) {
  Made m;
  Versions v = Renamed();
  MakePatch(&m, v);
  ASSERT_EQ(m.make.status, 0) << m.make.err;
  Files user = v.olds[0];
  user["lib/5.36.0/unicore/my-notes.txt"] = "the user's own file";
  Put(m.dir, "user", user);
  m.dir.MakeFolder("user/lib/empty-before");
  Outcome r = CallCli(ApplyMain, {m.patch, m.dir.Path("user")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Files want = TreeOf(v.now);
  want["lib/5.36.0/"] = "";
  want["lib/5.36.0/unicore/"] = "";
  want["lib/5.36.0/unicore/my-notes.txt"] = "the user's own file";
  want["lib/empty-before/"] = "";
  EXPECT_EQ(Tree(m.dir, "user"), want);
}

}  // namespace
