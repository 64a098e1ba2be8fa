// Where the source plan takes each new file from, case by case.
#include "maker/sources/source_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace maker {
namespace {

typedef std::map<std::string, std::string> Files;

std::string Pseudo(size_t n, uint32_t seed) {
  std::string s(n, 0);
  for (char& c : s) {
    seed = seed * 1664525 + 1013904223;
    c = (char)(seed >> 24);
  }
  return s;
}

const std::string kA = Pseudo(3000, 1), kB = Pseudo(3000, 2),
                  kBlob = Pseudo(65536, 3);

std::string Edit(std::string s) {
  s.insert(s.size() / 2, "an edit");
  s[10] ^= 1;
  return s;
}

const char* KindName(PickKind k) {
  switch (k) {
    case PickKind::kNone: return "none";
    case PickKind::kSamePath: return "same path";
    case PickKind::kSameBytes: return "same bytes";
    case PickKind::kFolder: return "folder";
    case PickKind::kLookAlike: return "look-alike";
  }
  return "?";
}

struct Case {
  const char* what;
  Files old, now;
  std::string file;         // of the new version
  PickKind kind;
  std::vector<std::string> picks;  // paths, in order
  bool split_groups = false;       // "g2/..." is a group of its own
};

Files Renamed(int moved, int kept) {
  Files f;
  for (int i = 0; i < moved; i++) f["v2/m" + std::to_string(i)] = Pseudo(2000, 10 + i);
  for (int i = 0; i < kept; i++) f["v1/k" + std::to_string(i)] = Pseudo(2000, 40 + i);
  f["v2/e"] = Edit(kB);
  return f;
}

Files RenamedOld(int moved, int kept) {
  Files f;
  for (int i = 0; i < moved; i++) f["v1/m" + std::to_string(i)] = Pseudo(2000, 10 + i);
  for (int i = 0; i < kept; i++) f["v1/k" + std::to_string(i)] = Pseudo(2000, 40 + i);
  f["v1/e"] = kB;
  return f;
}

// The plan's sources of the new version's file at path.
FileSources SourcesOf(SourcePlan* plan, const Tree& now, const std::string& path) {
  const TreeFile* f = now.Find(path);
  EXPECT_TRUE(f) << path;
  return f ? plan->Of(now.IndexOf(f)) : FileSources();
}

TEST(SourcePlan, Cases) {
  Case cases[] = {
      {"the same path first, though the bytes are elsewhere",
       {{"a/x", kA}, {"b/x", kB}}, {{"a/x", kB}, {"b/x", kB}}, "a/x",
       PickKind::kSamePath, {"a/x"}},
      {"a move before a copy",
       {{"a/x", kA}, {"b/y", kA}}, {{"c/x", kA}, {"b/y", kA}}, "c/x",
       PickKind::kSameBytes, {"a/x"}},
      {"among copies, the one with the same name",
       {{"a/x", kA}, {"b/y", kA}}, {{"a/x", kA}, {"b/y", kA}, {"c/y", kA}}, "c/y",
       PickKind::kSameBytes, {"b/y"}},
      {"a renamed folder pairs its edited file by path",
       RenamedOld(3, 0), Renamed(3, 0), "v2/e", PickKind::kFolder, {"v1/e"}},
      {"a folder most of whose files stay is no rename; the name still helps",
       RenamedOld(1, 4), Renamed(1, 4), "v2/e", PickKind::kLookAlike, {"v1/e"}},
      {"a folder moved into a new one", {{"m1", kA}, {"m2", kB}, {"e", kBlob}},
       {{"app/m1", kA}, {"app/m2", kB}, {"app/e", Edit(kBlob)}}, "app/e",
       PickKind::kFolder, {"e"}},
      {"a file too small to be worth a source", {{"a/t", "tiny"}},
       {{"b/t", "tiny"}}, "b/t", PickKind::kNone, {}},
      {"the same name elsewhere, nearest size first",
       {{"a/readme", kA + kA}, {"b/readme", kA}}, {{"c/readme", Edit(kA)}},
       "c/readme", PickKind::kLookAlike, {"b/readme", "a/readme"}},
      {"the same content under another name",
       {{"a/blob.bin", kBlob}, {"a/other.bin", Pseudo(60000, 9)}},
       {{"b/renamed.bin", Edit(kBlob)}}, "b/renamed.bin", PickKind::kLookAlike,
       {"a/blob.bin"}},
      {"nothing from another group",
       {{"g1/x", kA}}, {{"g2/x", kA}}, "g2/x", PickKind::kNone, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (const auto& f : c.old) dir.Write("old/" + f.first, f.second);
    for (const auto& f : c.now) dir.Write("new/" + f.first, f.second);
    Tree old = ScanTree(dir.Path("old"), ScanOptions()).files;
    Tree now = ScanTree(dir.Path("new"), ScanOptions()).files;
    PlanInput in;
    in.olds = {&old};
    in.now = &now;
    if (c.split_groups)
      in.group_of = [](const std::string& p) { return p.compare(0, 3, "g2/") == 0; };
    SourcePlan plan = PlanSources(in);
    const VersionSources& vs = SourcesOf(&plan, now, c.file)[0];
    EXPECT_STREQ(KindName(vs.kind), KindName(c.kind));
    std::vector<std::string> picks;
    for (size_t k = 0; k < vs.count; k++)
      picks.push_back(std::string(vs.picks[k]->rel()));
    EXPECT_EQ(picks, c.picks);
  }
}

// The same-bytes pick against the rule written out plainly, on random
// trees where most files are copies of a few contents of one size: moves
// before copies, then the same name, then the most folders in common, then
// the first in path order; only from the file's group, and only old files
// whose path is short enough to be worth naming.
TEST(SourcePlan, SameBytesPickFollowsTheRuleOnCrowdedTrees) {
  const char* folders[] = {"", "a/", "a/b/", "a/c/", "g2/", "g2/a/", "d/b/"};
  const char* names[] = {"x", "y", "x.bin",
                         "a-name-long-enough-that-its-path-costs-more-than-"
                         "the-file"};
  const std::string contents[] = {Pseudo(100, 7), Pseudo(100, 8), Pseudo(101, 7)};
  auto group = [](const std::string& p) { return p.compare(0, 3, "g2/") == 0; };
  auto shared = [](const std::string& a, const std::string& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; i++)
      if (a[i] == '/') n = i + 1;
    return n;
  };
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1664525 + 1013904223;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    Files old, now;
    for (Files* f : {&old, &now})
      for (int i = 0; i < 14; i++)
        (*f)[std::string(folders[next(7)]) + names[next(4)] +
             (next(3) ? "" : std::to_string(next(3)))] = contents[next(3)];
    ScratchDir dir;
    for (const auto& f : old) dir.Write("old/" + f.first, f.second);
    for (const auto& f : now) dir.Write("new/" + f.first, f.second);
    Tree old_tree = ScanTree(dir.Path("old"), ScanOptions()).files;
    Tree now_tree = ScanTree(dir.Path("new"), ScanOptions()).files;
    PlanInput in;
    in.olds = {&old_tree};
    in.now = &now_tree;
    in.group_of = group;
    SourcePlan plan = PlanSources(in);
    for (const auto& n : now) {
      if (old.count(n.first)) continue;
      std::string want;
      int want_rank = -1;
      size_t want_shared = 0;
      for (const auto& o : old) {  // in path order
        if (o.second != n.second || group(o.first) != group(n.first) ||
            !(o.second.size() > 32 + o.first.size()))
          continue;
        auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
        int rank = (now.count(o.first) ? 0 : 2) + (base(o.first) == base(n.first));
        size_t sh = shared(o.first, n.first);
        if (rank > want_rank || (rank == want_rank && sh > want_shared)) {
          want = o.first;
          want_rank = rank;
          want_shared = sh;
        }
      }
      const VersionSources& vs = SourcesOf(&plan, now_tree, n.first)[0];
      std::string got = vs.kind == PickKind::kSameBytes
                            ? std::string(vs.picks[0]->rel())
                            : std::string();
      EXPECT_EQ(got, want) << n.first;
    }
  }
}

// Each old version gives its own source; the chain leaves out the version
// that already has the new file at its path and keeps a moved copy of the
// same bytes as a link of its own.
TEST(SourcePlan, ChainThroughVersions) {
  ScratchDir dir;
  const std::string c = Edit(kA);
  dir.Write("v0/1.0/f", kA);
  dir.Write("v1/2.0/f", kA);
  dir.Write("v2/3.0/f", c);
  dir.Write("new/3.0/f", c);
  std::vector<Tree> olds;
  for (const char* v : {"v0", "v1", "v2"})
    olds.push_back(ScanTree(dir.Path(v), ScanOptions()).files);
  Tree now = ScanTree(dir.Path("new"), ScanOptions()).files;
  PlanInput in;
  for (const Tree& t : olds) in.olds.push_back(&t);
  in.now = &now;
  SourcePlan plan = PlanSources(in);
  FileSources fs = SourcesOf(&plan, now, "3.0/f");
  std::vector<uint8_t> bytes(c.begin(), c.end());
  bool any = false;
  std::vector<ChainLink> links = ChainFor(
      "3.0/f", fs, bytes, 1 << 20,
      [](const std::vector<uint8_t>&) { return (size_t)100; }, &any);
  EXPECT_TRUE(any);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].path, "1.0/f");
  EXPECT_EQ(links[0].version, 0u);
  EXPECT_EQ(links[1].path, "2.0/f");
  EXPECT_EQ(links[1].version, 1u);
}

// A file that moved in the newest version but was not yet there in an older
// one goes whole: as a patched file it would fail the older version's
// users.
TEST(SourcePlan, AVersionWithoutASourceMakesANewFile) {
  ScratchDir dir;
  dir.Write("v0/other", kB);
  dir.Write("v1/1.0/f", kA);
  dir.Write("new/2.0/f", kA);
  std::vector<Tree> olds;
  for (const char* v : {"v0", "v1"})
    olds.push_back(ScanTree(dir.Path(v), ScanOptions()).files);
  Tree now = ScanTree(dir.Path("new"), ScanOptions()).files;
  PlanInput in;
  for (const Tree& t : olds) in.olds.push_back(&t);
  in.now = &now;
  SourcePlan plan = PlanSources(in);
  std::vector<uint8_t> bytes(kA.begin(), kA.end());
  bool any = true;
  std::vector<ChainLink> links = ChainFor(
      "2.0/f", SourcesOf(&plan, now, "2.0/f"), bytes, 1 << 20,
      [](const std::vector<uint8_t>&) { return (size_t)100; }, &any);
  EXPECT_FALSE(any);
  EXPECT_TRUE(links.empty());
}

// Of several look-alikes the cheapest is kept, if it costs less than the
// file shipped whole; a single one is left for the caller to judge.
TEST(SourcePlan, LookAlikesOnlyWhenCheaper) {
  ScratchDir dir;
  dir.Write("old/a/readme", kA);
  dir.Write("old/c/readme", kA + kA);
  dir.Write("new/b/readme", kB);
  Tree old = ScanTree(dir.Path("old"), ScanOptions()).files;
  Tree now = ScanTree(dir.Path("new"), ScanOptions()).files;
  PlanInput in;
  in.olds = {&old};
  in.now = &now;
  SourcePlan plan = PlanSources(in);
  std::vector<uint8_t> bytes(kB.begin(), kB.end());
  for (size_t cost : {2999u, 3001u}) {
    bool any = true;
    std::vector<ChainLink> links = ChainFor(
        "b/readme", SourcesOf(&plan, now, "b/readme"), bytes, 3000,
        [&](const std::vector<uint8_t>& from) {
          return from.size() == kA.size() ? cost : (size_t)5000;
        },
        &any);
    EXPECT_EQ(any, cost < 3000) << cost;
    ASSERT_EQ(links.size(), cost < 3000 ? 1u : 0u) << cost;
    if (!links.empty()) {
      EXPECT_EQ(links[0].path, "a/readme");
      EXPECT_TRUE(links[0].lookalike);
    }
  }
  VersionSources first = SourcesOf(&plan, now, "b/readme")[0];
  first.count = 1;
  FileSources one{&first, 1};
  bool any = false;
  std::vector<ChainLink> links = ChainFor(
      "b/readme", one, bytes, 3000,
      [](const std::vector<uint8_t>&) -> size_t {
        ADD_FAILURE() << "a single look-alike tried";
        return 0;
      },
      &any);
  EXPECT_TRUE(any);
  EXPECT_EQ(links.size(), 1u);
}

}  // namespace
}  // namespace maker
