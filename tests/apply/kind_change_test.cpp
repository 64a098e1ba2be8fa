// Paths that change kind between releases, and folders that lead out of the
// target folder through a link.
//
// A release may turn a file into a folder (lib/b.txt becomes
// lib/b.txt/core.bin, the bytes moving with it) or a folder into a file. Whatever
// the order of the entries and wherever the run fails, it either ends with
// the new release or leaves every file and every folder as it found them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apply/apply_run.h"
#include "support/apply_fixture.h"
#include "support/fault_platform.h"

namespace {

using Files = std::map<std::string, std::string>;

const std::string kB = "the bytes of lib/b.txt, which move below it";
const std::string kX = "the bytes of a/x, which become the file a";
const std::string kF = "a file deep in d/e that goes when d becomes a file";
const std::string kG = "the file g, which becomes a folder";
const std::string kOld = "the old library";
const std::string kNew = "the new library";

writer::NewFile NewFileEntry(const std::string& name, const std::string& data) {
  writer::NewFile nf;
  nf.name = name;
  nf.data = data;
  return nf;
}

// The file at `from` moved to `name`, its bytes unchanged.
writer::PatchedFile MovedFrom(const std::string& name, const std::string& from,
                              const std::string& bytes) {
  return FromElsewhere(name, from, bytes, bytes);
}

// One shape: the files before, the entries in payload order, the files
// after a complete run.
struct Shape {
  const char* what;
  Files before;
  std::function<void(writer::PayloadBuilder*)> entries;
  Files after;  // empty: the run cannot complete (a user's file in the way)
};

std::vector<Shape> Shapes() {
  return {
      {"a file becomes a folder, its bytes moving below it",
       {{"lib/b.txt", kB}},
       [](writer::PayloadBuilder* b) {
         b->AddRemoved("lib\\b.txt");
         b->AddPatched(MovedFrom("lib\\b.txt\\core.bin", "lib\\b.txt", kB));
       },
       {{"lib/b.txt/core.bin", kB}, {"BAK/lib/b.txt", kB}}},
      {"the same, the moved file's entry first",
       {{"lib/b.txt", kB}},
       [](writer::PayloadBuilder* b) {
         b->AddPatched(MovedFrom("lib\\b.txt\\core.bin", "lib\\b.txt", kB));
         b->AddRemoved("lib\\b.txt");
       },
       {}},
      {"a folder becomes a file with its only file's bytes",
       {{"a/x", kX}},
       [](writer::PayloadBuilder* b) {
         b->AddRemoved("a\\x");
         b->AddPatched(MovedFrom("a", "a\\x", kX));
       },
       {{"a", kX}, {"BAK/a/x", kX}}},
      {"the same, the file's entry first",
       {{"a/x", kX}},
       [](writer::PayloadBuilder* b) {
         b->AddPatched(MovedFrom("a", "a\\x", kX));
         b->AddRemoved("a\\x");
       },
       {}},
      {"a deep folder becomes a new file, a file a deep folder",
       {{"d/e/f.txt", kF}, {"g", kG}},
       [](writer::PayloadBuilder* b) {
         b->AddRemoved("d\\e\\f.txt");
         b->AddNewFile(NewFileEntry("d", "the new file d"));
         b->AddRemoved("g");
         b->AddNewFile(NewFileEntry("g\\h\\i.txt", "deep in the new folder g"));
       },
       {{"d", "the new file d"},
        {"g/h/i.txt", "deep in the new folder g"},
        {"BAK/d/e/f.txt", kF},
        {"BAK/g", kG}}},
      {"a folder that becomes a file still holds the user's own file",
       {{"a/x", kX}, {"a/mine.txt", "the user's own"}},
       [](writer::PayloadBuilder* b) {
         b->AddRemoved("a\\x");
         b->AddPatched(MovedFrom("a", "a\\x", kX));
       },
       {}},
  };
}

// How the run is made to fail after the shape's entries.
struct Failure {
  const char* what;
  MsgCode code;  // kOk: the run is to complete
  std::function<void(ApplyHarness&, FaultPlatform&)> arrange;
  bool registry = false;  // a registry entry at the end that fails
};

std::vector<Failure> Failures() {
  return {
      {"nothing fails", kOk, [](ApplyHarness&, FaultPlatform&) {}},
      {"a later file cannot move in", kMsgStructure,
       [](ApplyHarness&, FaultPlatform& f) {
         f.FailPath(kFaultMoveFile, "PATCH0.TMP/zz.dll");
       }},
      {"an empty folder stands where a later new file goes", kMsgStructure,
       [](ApplyHarness& h, FaultPlatform&) { h.dir.MakeFolder("app/zz.dll"); }},
      // The restart moves files only: it can neither make the new folder
      // where the old file stands nor take the emptied folder away.
      {"the old file at a path that changes kind is in use", kMsgReplaceFailed,
       [](ApplyHarness&, FaultPlatform& f) {
         for (const char* p : {"app/lib/b.txt", "app/a/x", "app/d/e/f.txt", "app/g"})
           f.FailPath(kFaultMoveFile, p);
       }},
      {"the registry fails after a complete commit", kMsgRegistryFolder,
       [](ApplyHarness&, FaultPlatform&) {}, true},
  };
}

TEST(KindChange, EndsWithTheNewReleaseOrExactlyTheOldOne) {
  for (const Shape& shape : Shapes()) {
    for (const Failure& fail : Failures()) {
      SCOPED_TRACE(std::string(shape.what) + "; " + fail.what);
      FaultPlatform fault;
      ApplyHarness h(fault.os());
      for (const auto& f : shape.before) h.dir.Write("app/" + f.first, f.second);
      fail.arrange(h, fault);
      if (!h.dir.Exists("app/zz.dll")) h.dir.Write("app/zz.dll", kOld);
      Files files = TargetFiles(h.dir);
      std::vector<std::string> folders = TargetFolders(h.dir);

      writer::PayloadBuilder b;
      b.ChosenFolderGroup("BAK");
      shape.entries(&b);
      if (h.dir.IsFile("app/zz.dll")) {
        b.AddPatched(ChainEntry("zz.dll", {kOld, kNew}));
      } else {
        b.AddNewFile(NewFileEntry("zz.dll", kNew));
      }
      if (fail.registry)
        b.AddRegistry(writer::RegistryScript(
            kHkeyCurrentUser, "Software\\selfpatch-missing", "Path"));
      ASSERT_TRUE(h.Load(b));
      MsgCode rc = h.Run();

      if (rc == kOk) {
        ASSERT_FALSE(shape.after.empty()) << "completed a run that cannot";
        EXPECT_EQ(fail.code, kOk);
        Files want = shape.after;
        want["zz.dll"] = kNew;
        if (h.dir.IsFile("app/BAK/zz.dll")) want["BAK/zz.dll"] = kOld;
        EXPECT_EQ(TargetFiles(h.dir), want);
        continue;
      }
      if (!shape.after.empty() && fail.code != kOk) {
        EXPECT_EQ(rc, fail.code);
      }
      EXPECT_EQ(TargetFiles(h.dir), files);
      EXPECT_EQ(TargetFolders(h.dir), folders);
    }
  }
}

// A run killed after the commit moved files aside, applied again: the same
// end as an uninterrupted run, emptied folders included.
TEST(KindChange, ARunCutShortAndAppliedAgainEndsAsOneRun) {
  const Shape shape = Shapes()[2];  // a folder becomes a file
  ApplyHarness h;
  // What the first run left: the removed file in the backup folder, its
  // folder empty, the new file not yet in place; and a removal elsewhere
  // whose folder stayed.
  h.dir.Write("app/BAK/a/x", kX);
  h.dir.MakeFolder("app/a");
  h.dir.Write("app/BAK/old/y.txt", "obsolete");
  h.dir.MakeFolder("app/old");
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  shape.entries(&b);
  b.AddRemoved("old\\y.txt");
  ASSERT_TRUE(h.Load(b));
  EXPECT_EQ(h.Run(), kOk);
  Files want = shape.after;
  want["BAK/old/y.txt"] = "obsolete";
  EXPECT_EQ(TargetFiles(h.dir), want);
  EXPECT_EQ(TargetFolders(h.dir),
            (std::vector<std::string>{"BAK/", "BAK/a/", "BAK/old/"}));
}

// A patch that only removes files leaves no staging folder.
TEST(KindChange, OnlyRemovalsLeaveNoStagingFolder) {
  ApplyHarness h;
  h.dir.Write("app/gone.txt", "obsolete");
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddRemoved("gone.txt");
  ASSERT_TRUE(h.Load(b));
  EXPECT_EQ(h.Run(), kOk);
  EXPECT_EQ(TargetFolders(h.dir), (std::vector<std::string>{"BAK/"}));
}

// --- Links -------------------------------------------------------------------

// A folder on an entry's way that is a link: the run stops before anything
// changes, outside the target folder or in it.
TEST(Boundary, ALinkOnTheWayStopsTheRunBeforeAnyChange) {
  struct Row {
    const char* what;
    const char* link;  // below app, leading to the folder "outside"
    std::function<void(writer::PayloadBuilder*)> entries;
  };
  std::vector<Row> rows = {
      {"a removal through a linked folder", "a",
       [](writer::PayloadBuilder* b) { b->AddRemoved("a\\sub\\x.txt"); }},
      {"a patched file through a linked folder", "a",
       [](writer::PayloadBuilder* b) {
         b->AddPatched(ChainEntry("a\\p.dll", {kOld, kNew}));
       }},
      {"a new file through a linked folder", "a",
       [](writer::PayloadBuilder* b) {
         b->AddNewFile(NewFileEntry("a\\n.txt", "new"));
       }},
      {"a linked folder deeper down", "deep/a",
       [](writer::PayloadBuilder* b) { b->AddRemoved("deep\\a\\sub\\x.txt"); }},
      {"a backup folder that is a link", "BAK",
       [](writer::PayloadBuilder* b) { b->AddRemoved("r.txt"); }},
      {"a linked folder inside the backup folder", "BAK/lib",
       [](writer::PayloadBuilder* b) { b->AddRemoved("lib\\y.txt"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ApplyHarness h;
    h.dir.Write("outside/sub/x.txt", "someone else's file");
    h.dir.Write("outside/p.dll", kOld);
    h.dir.Write("outside/y.txt", "someone else's y");
    h.dir.Write("app/r.txt", "obsolete");
    h.dir.Write("app/lib/y.txt", "obsolete");
    h.dir.Write("app/keep.dll", kOld);
    std::string parent = row.link;
    parent = parent.find('/') == std::string::npos
                 ? "app"
                 : "app/" + parent.substr(0, parent.rfind('/'));
    h.dir.MakeFolder(parent);
    std::string why;
    if (!h.dir.MakeFolderLink(std::string("app/") + row.link,
                              h.dir.Path("outside"), &why))
      GTEST_SKIP() << why;
    auto before = h.dir.Snapshot();

    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(ChainEntry("keep.dll", {kOld, kNew}));
    row.entries(&b);
    ASSERT_TRUE(h.Load(b));
    EXPECT_EQ(h.Run(), kMsgCannotUpdate);
    EXPECT_EQ(h.dir.Snapshot(), before);
  }
}

// The walks that take away the folders a run made stop at the target
// folder: a failed run in a target folder that held nothing keeps it, and
// every folder above it.
TEST(Boundary, AFailedRunKeepsAnEmptyTargetFolderAndWhatHoldsIt) {
  for (bool registry : {false, true}) {
    SCOPED_TRACE(registry ? "after a complete commit" : "in the commit");
    FaultPlatform fault;
    ApplyHarness h(fault.os());
    h.dir.MakeFolder("app");
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddNewFile(NewFileEntry("sub\\n.txt", "new"));
    b.AddNewFile(NewFileEntry("z.txt", "new"));
    if (registry) {
      b.AddRegistry(writer::RegistryScript(
          kHkeyCurrentUser, "Software\\selfpatch-missing", "Path"));
    } else {
      fault.FailPath(kFaultMoveFile, "PATCH0.TMP/z.txt");
    }
    ASSERT_TRUE(h.Load(b));
    EXPECT_NE(h.Run(), kOk);
    EXPECT_TRUE(h.dir.IsFolder("app"));
    EXPECT_EQ(TargetFolders(h.dir), std::vector<std::string>{});
  }
}

}  // namespace
