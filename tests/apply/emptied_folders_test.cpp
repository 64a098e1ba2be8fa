// The folders a run empties: gone after a successful run, unless anything
// stays in them or a file entry lies below them; untouched by a run that
// fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apply/apply_run.h"
#include "support/apply_fixture.h"

namespace {

using Files = std::map<std::string, std::string>;

const std::string kModule = "a module of the version folder lib\\1.0";

// lib\1.0 renamed to lib\2.0; old\deep emptied twice over; a folder under
// which an optional entry without a source lies; one holding the user's own
// file; one whose file was already gone; one holding the user's empty
// folder.
void Seed(ApplyHarness& h) {
  h.dir.Write("app/lib/1.0/m.dat", kModule);
  h.dir.Write("app/old/deep/x.txt", "obsolete");
  h.dir.Write("app/keep/y.txt", "obsolete");
  h.dir.Write("app/mine/z.txt", "obsolete");
  h.dir.Write("app/mine/own.txt", "the user's own file");
  h.dir.MakeFolder("app/was-gone");
  h.dir.Write("app/nest/n.txt", "obsolete");
  h.dir.MakeFolder("app/nest/inner");
}

writer::PayloadBuilder Payload(bool failing_registry) {
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  writer::PatchedFile moved = ChainEntry("lib\\2.0\\m.dat", {kModule, kModule});
  moved.sources[0].name = "lib\\1.0\\m.dat";
  b.AddPatched(moved);
  b.AddRemoved("lib\\1.0\\m.dat");
  b.AddRemoved("old\\deep\\x.txt");
  b.AddPatched(ChainEntry("keep\\opt.dll", {"old", "new"}, kEntryOptional));
  b.AddRemoved("keep\\y.txt");
  b.AddRemoved("mine\\z.txt");
  b.AddRemoved("was-gone\\w.txt");
  b.AddRemoved("nest\\n.txt");
  if (failing_registry)
    b.AddRegistry(writer::RegistryScript(kHkeyCurrentUser,
                                         "Software\\selfpatch-missing", "Path"));
  return b;
}

TEST(EmptiedFolders, GoAfterSuccessUnlessAnythingStays) {
  ApplyHarness h;
  Seed(h);
  ASSERT_TRUE(h.Load(Payload(false)));
  EXPECT_EQ(h.Run(), kOk);
  EXPECT_EQ(h.dir.Read("app/lib/2.0/m.dat"), kModule);
  std::vector<std::string> want = {
      "BAK/", "BAK/keep/", "BAK/lib/", "BAK/lib/1.0/", "BAK/mine/", "BAK/nest/",
      "BAK/old/", "BAK/old/deep/", "keep/", "lib/", "lib/2.0/", "mine/",
      "nest/", "nest/inner/", "was-gone/"};
  EXPECT_EQ(TargetFolders(h.dir), want);

  // A second run finds what a first one cut short after its moves would
  // leave: the folder of a removed file empty, the file in the backup
  // folder. It ends as the first did. A folder whose removed file has no
  // backup was never the patch's to empty.
  h.dir.MakeFolder("app/lib/1.0");
  EXPECT_EQ(h.Run(), kOk);
  EXPECT_FALSE(h.dir.IsFolder("app/lib/1.0"));
  EXPECT_EQ(TargetFolders(h.dir), want);
}

TEST(EmptiedFolders, ARunRolledBackAfterItsCommitKeepsThem) {
  ApplyHarness h;
  Seed(h);
  Files files = TargetFiles(h.dir);
  std::vector<std::string> folders = TargetFolders(h.dir);
  ASSERT_TRUE(h.Load(Payload(true)));
  EXPECT_EQ(h.Run(), kMsgRegistryFolder);
  EXPECT_EQ(TargetFiles(h.dir), files);
  // Every folder that was there still is, and the folders the commit pass
  // made for the new files are gone again.
  EXPECT_EQ(TargetFolders(h.dir), folders);
}

// Folders the system may be slow to give up: one that held only a read-only
// or hidden file, one that is itself read-only, one that is the current
// folder of the process. Each goes where the system lets it, stays where it
// does not; the run succeeds either way, as its commit is complete.
TEST(EmptiedFolders, FoldersTheSystemMayKeepNeverFailTheRun) {
  struct Row {
    const char* what;
    const char* file;  // the folder f's only file
    std::function<void(ApplyHarness&)> arrange;
    bool must_go;  // the system has no reason to keep it
  };
  namespace fs = std::filesystem;
  const Platform* os = PlatformNative();
  std::vector<Row> rows = {
      {"it held only a read-only file", "x.txt",
       [&](ApplyHarness& h) {
         os->set_attributes(h.dir.Path("app/f/x.txt").c_str(), kAttrReadOnly);
       },
       true},
      // Hidden by its attribute on Windows, by its name elsewhere.
      {"it held only a hidden file", ".x.txt",
       [&](ApplyHarness& h) {
         os->set_attributes(h.dir.Path("app/f/.x.txt").c_str(), 0x02);
       },
       true},
      {"it is read-only itself", "x.txt",
       [&](ApplyHarness& h) {
         os->set_attributes(h.dir.Path("app/f").c_str(),
                            kAttrDirectory | kAttrReadOnly);
       },
       false},
      {"it is the current folder", "x.txt",
       [&](ApplyHarness& h) { fs::current_path(h.dir.Path("app/f")); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path cwd = fs::current_path();
    const std::string file = std::string("f/") + row.file;
    {
      ApplyHarness h;
      h.dir.Write("app/" + file, "obsolete");
      h.dir.Write("app/keep.dll", "old");
      row.arrange(h);
      writer::PayloadBuilder b;
      b.ChosenFolderGroup("BAK");
      b.AddRemoved(std::string("f\\") + row.file);
      b.AddPatched(ChainEntry("keep.dll", {"old", "new"}));
      ASSERT_TRUE(h.Load(b));
      EXPECT_EQ(h.Run(), kOk);
      fs::current_path(cwd);
      EXPECT_EQ(h.dir.Read("app/keep.dll"), "new");
      EXPECT_EQ(h.dir.Read("app/BAK/" + file), "obsolete");
      EXPECT_FALSE(h.dir.Exists("app/" + file));
      if (row.must_go) {
        EXPECT_FALSE(h.dir.Exists("app/f"));
      }
      os->set_attributes(h.dir.Path("app/f").c_str(), kAttrDirectory);
      os->set_attributes(h.dir.Path("app/BAK/" + file).c_str(), kAttrNormal);
    }
  }
}

}  // namespace
