// selfpatch make writes the patch as its entries are finished: the bytes
// must not depend on the number of jobs or on the memory budget, whatever
// the trees hold, and a failure part-way (a full disk, a file that changes
// before it is read again) must leave nothing at the output path.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/cmd_make.h"
#include "maker/make_patch.h"
#include "support/cli_call.h"
#include "support/cli_make.h"
#include "support/scratch_dir.h"
#include "support/test_rng.h"

namespace {

Outcome Make(std::vector<std::string> args) {
  return CallCli(MakeQuietly, std::move(args));
}

std::string Random(size_t n, uint64_t seed) {
  std::vector<uint8_t> b = TestRng(seed).Fill(n);
  return std::string(b.begin(), b.end());
}

// Everything in the scratch folder whose name starts with `prefix`.
std::vector<std::string> Named(const ScratchDir& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : dir.Snapshot())
    if (e.first.compare(0, prefix.size(), prefix) == 0) names.push_back(e.first);
  return names;
}

// Applies `patch` to a copy of old/ and compares it with new/, file by file.
void ExpectApplies(const ScratchDir& dir, const std::string& patch,
                   const std::map<std::string, std::string>& old_files,
                   const std::map<std::string, std::string>& new_files) {
  for (const auto& f : old_files) dir.Write("target/" + f.first, f.second);
  if (old_files.empty()) dir.MakeFolder("target");
  Outcome a = CallCli(ApplyMain, {dir.Path(patch), dir.Path("target")});
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  std::map<std::string, std::string> got;
  for (const auto& e : dir.Snapshot()) {
    const std::string& n = e.first;
    if (n.compare(0, 7, "target/") != 0 || n.back() == '/' ||
        n.compare(0, 14, "target/BACKUP/") == 0)
      continue;
    got[n.substr(7)] = e.second;
  }
  EXPECT_TRUE(got == new_files) << got.size() << " files, want "
                                << new_files.size();
}

TEST(MakeStream, EmptyTreesMakeAPatchThatChangesNothing) {
  ScratchDir dir;
  dir.MakeFolder("old");
  dir.MakeFolder("new");
  for (const char* level : {"9", "0"}) {
    Outcome m = Make({"--old", dir.Path("old"), "--new", dir.Path("new"), "-o",
                      dir.Path("p.bin"), "--level", level});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_NE(m.err.find("changes nothing"), std::string::npos) << m.err;
    ExpectApplies(dir, "p.bin", {}, {});
  }
}

// Large files among many small ones, with the budget at its default, at
// one byte (every file alone), and with one and two jobs: one patch.
TEST(MakeStream, OneHugeFileAmongSmallOnesGivesTheSameBytesWhateverTheSchedule) {
  ScratchDir dir;
  std::map<std::string, std::string> v1, v2;
  std::string big = Random(3 << 20, 1);
  v1["m/huge.bin"] = big;
  big.replace(1 << 20, 5000, Random(7000, 2));
  big[2500000] ^= 1;
  v2["m/huge.bin"] = big;
  v2["m/new_large.bin"] = Random((2 << 20) + 12345, 3);  // read in pieces
  for (int i = 0; i < 60; i++) {
    std::string name = "s/f" + std::to_string(i) + ".txt";
    std::string text = Random(200 + 97 * i, 100 + i);
    if (i % 5 != 4) v1[name] = text;             // every fifth is new
    if (i % 7 == 6) continue;                    // every seventh is removed
    if (i % 3 == 0) text.insert(text.size() / 2, "changed");
    v2[name] = text;
  }
  for (const auto& f : v1) dir.Write("v1/" + f.first, f.second);
  for (const auto& f : v2) dir.Write("v2/" + f.first, f.second);
  std::string first;
  const std::vector<std::vector<std::string>> schedules = {
      {"--jobs", "2"}, {"--jobs", "1"}, {"--jobs", "2", "--memory", "1"}};
  for (size_t k = 0; k < schedules.size(); k++) {
    std::vector<std::string> args = {"--old", dir.Path("v1"), "--new",
                                     dir.Path("v2"), "-o", dir.Path("p.bin")};
    args.insert(args.end(), schedules[k].begin(), schedules[k].end());
    Outcome m = Make(args);
    ASSERT_EQ(m.status, 0) << m.err;
    std::string bytes = dir.Read("p.bin");
    if (k == 0)
      first = bytes;
    else
      EXPECT_TRUE(bytes == first) << "schedule " << k << " differs";
  }
  ExpectApplies(dir, "p.bin", v1, v2);
}

// The write fails part-way (a file size limit stands in for a full disk):
// the command fails, and neither the patch nor its temporary file is left.
TEST(MakeStream, AFullDiskLeavesNothingAtTheOutputPath) {
  ScratchDir dir;
  dir.Write("old/a.bin", Random(1000, 4));
  dir.Write("new/a.bin", Random(1000, 5));
  dir.Write("new/b.bin", Random(300000, 6));  // incompressible
  dir.MakeFolder("out");
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &rl);
    Outcome m = Make({"--old", dir.Path("old"), "--new", dir.Path("new"), "-o",
                      dir.Path("out/p.bin")});
    bool named = m.err.find("cannot write") != std::string::npos;
    _exit(m.status == 1 && named ? 0 : 10 + m.status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "exit status of the make run - 10";
  EXPECT_EQ(Named(dir, "out/"), std::vector<std::string>{"out/"});
}

// A file that changes after the scan saw it is refused when it is read
// again to go into the payload, after earlier entries were written: the
// run fails and the previous patch at the output path stays as it was.
TEST(MakeStream, AFileChangedBeforeItIsReadAgainFailsTheRunCleanly) {
  ScratchDir dir;
  dir.MakeFolder("old");
  for (int i = 0; i < 40; i++)
    dir.Write("new/n" + std::to_string(100 + i) + ".bin", Random(20000, i));
  dir.Write("out.bin", "the previous patch");
  maker::MakeOptions o;
  o.old_dirs = {dir.Path("old")};
  o.new_dir = dir.Path("new");
  o.out = dir.Path("out.bin");
  o.jobs = 2;
  bool changed = false;
  o.progress = [&](const std::string& line) {
    if (changed || line.find("% of") == std::string::npos) return;
    dir.Write("new/n139.bin", "shorter now");
    changed = true;
  };
  try {
    maker::MakePatch(o);
    ADD_FAILURE() << "a file that changed went into the patch";
  } catch (const maker::MakeError& e) {
    EXPECT_NE(std::string(e.what()).find("n139.bin changed"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(dir.Read("out.bin"), "the previous patch");
  EXPECT_EQ(Named(dir, "out.bin"), std::vector<std::string>{"out.bin"});
}

int MakeOnTerminal(int argc, char** argv, FILE* out, FILE* err) {
  return MakeMain(argc, argv, out, err, true);
}

// On a terminal one line, rewritten in place, tells the bytes and files
// done over the whole tree; with --quiet, or on a pipe, nothing.
TEST(MakeStream, ProgressOnlyOnATerminalAndNotWhenQuiet) {
  ScratchDir dir;
  for (int i = 0; i < 5; i++) {
    dir.Write("old/f" + std::to_string(i), Random(5000, i));
    dir.Write("new/f" + std::to_string(i), Random(5000, i + (i % 2)));
  }
  std::vector<std::string> args = {"--old", dir.Path("old"), "--new",
                                   dir.Path("new"), "-o", dir.Path("p.bin")};
  Outcome tty = CallCli(MakeOnTerminal, args);
  ASSERT_EQ(tty.status, 0) << tty.err;
  EXPECT_NE(tty.err.find("\r\033[Kselfpatch make: 0% of 1 MiB, 0 of 5 files"),
            std::string::npos)
      << tty.err;
  EXPECT_EQ(tty.err.find('\n'), std::string::npos) << tty.err;
  args.push_back("--quiet");
  Outcome quiet = CallCli(MakeOnTerminal, args);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  args.pop_back();
  Outcome pipe = Make(args);
  EXPECT_EQ(pipe.status, 0);
  EXPECT_EQ(pipe.err, "");
}

// A file of 2 GiB or more travels only as a patch: with no old version to
// make it from, it is refused before any of it is read (the sparse file
// would take seconds to read).
TEST(MakeStream, FilesOf2GiBWithoutASourceAreRefused) {
  ScratchDir dir;
  dir.Write("old/a.bin", "a");
  dir.Write("new/a.bin", "b");
  dir.Write("new/big.bin", "");
  ASSERT_EQ(truncate(dir.Path("new/big.bin").c_str(), 1ll << 31), 0);
  Outcome m = Make({"--old", dir.Path("old"), "--new", dir.Path("new"), "-o",
                    dir.Path("p.bin")});
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("big.bin: files of 2 GiB or more travel only as"),
            std::string::npos)
      << m.err;
  EXPECT_FALSE(dir.Exists("p.bin"));
}

// From the size given by --stream-from on, files are made by the bounded
// encoder, read where needed: through a chain of three versions, with a
// file renamed, one unchanged in the middle version and one whose versions
// agree, whatever the schedule; every old version applies to the new one.
TEST(MakeStream, FilesPastTheStreamSizeAreMadeFromTheFilesOnDisk) {
  ScratchDir dir;
  std::map<std::string, std::string> v[3];
  std::string big = Random(3 << 20, 21);
  v[0]["big.bin"] = big;
  big.replace(1 << 20, 5000, Random(9000, 22));
  v[1]["big.bin"] = big;
  big[2700000] ^= 1;
  big.erase(100, 70000);
  v[2]["big.bin"] = big;
  std::string moved = Random(2 << 20, 23);
  v[0]["a/old_name.dat"] = moved;
  v[1]["a/old_name.dat"] = moved;
  moved.insert(1500000, "a few new bytes");
  v[2]["a/new_name.dat"] = moved;
  std::string same = Random(1 << 20, 24);
  v[0]["same.bin"] = same + "v0";
  v[1]["same.bin"] = same + "v1";
  v[2]["same.bin"] = same + "v1";
  for (int k = 0; k < 3; k++) {
    v[k]["small.txt"] = "small file " + std::to_string(k);
    for (const auto& f : v[k])
      dir.Write("v" + std::to_string(k) + "/" + f.first, f.second);
  }
  std::string first;
  const std::vector<std::vector<std::string>> schedules = {
      {"--jobs", "1"}, {"--jobs", "2"}, {"--jobs", "2", "--memory", "1"}};
  for (size_t k = 0; k < schedules.size(); k++) {
    std::vector<std::string> args = {
        "--old", dir.Path("v0"), "--old", dir.Path("v1"), "--new",
        dir.Path("v2"), "-o", dir.Path("p.bin"), "--stream-from", "512K"};
    args.insert(args.end(), schedules[k].begin(), schedules[k].end());
    Outcome m = Make(args);
    ASSERT_EQ(m.status, 0) << m.err;
    if (k == 0) first = dir.Read("p.bin");
    EXPECT_TRUE(dir.Read("p.bin") == first) << "schedule " << k << " differs";
  }
  // The in-memory search lays its deltas out otherwise.
  Outcome whole = Make({"--old", dir.Path("v0"), "--old", dir.Path("v1"),
                        "--new", dir.Path("v2"), "-o", dir.Path("q.bin")});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_FALSE(dir.Read("q.bin") == first);
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    ExpectApplies(dir, "p.bin", v[k], v[2]);
    std::filesystem::remove_all(dir.Path("target"));
  }
}

// Files written as a few marked bytes in gigabytes of zeros (sparse, so the
// disk holds little); false where the file system cannot make them.
struct Mark {
  uint64_t at;
  std::string bytes;
};

bool WriteSparse(const std::string& path, uint64_t size,
                 const std::vector<Mark>& marks) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = ftruncate(fileno(f), (off_t)size) == 0;
  for (const Mark& m : marks)
    ok = ok && fseeko(f, (off_t)m.at, SEEK_SET) == 0 &&
         fwrite(m.bytes.data(), 1, m.bytes.size(), f) == m.bytes.size();
  return fclose(f) == 0 && ok;
}

bool SameFiles(const std::string& a, const std::string& b) {
  FILE* fa = fopen(a.c_str(), "rb");
  FILE* fb = fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    size_t n = fread(x.data(), 1, x.size(), fa);
    same = fread(y.data(), 1, y.size(), fb) == n &&
           memcmp(x.data(), y.data(), n) == 0;
    if (n == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

// A file past 2 GiB made into a patch and applied: bytes changed before
// and past 2 GiB, new bytes put in between so the rest moves.
TEST(MakeStream, AFilePast2GiBMakesAPatchThatApplies) {
  ScratchDir dir;
  const uint64_t size = (1ull << 31) + (1 << 20);
  const std::string a = Random(4096, 31), b = Random(65536, 32),
                    c = Random(4096, 33), d = Random(4096, 34),
                    e = Random(4096, 35);
  dir.MakeFolder("old");
  dir.MakeFolder("new");
  dir.MakeFolder("target");
  const std::vector<Mark> old_marks = {
      {1000, a}, {1ull << 30, b}, {(1ull << 31) + 100, c}};
  // a changed, e put in at 1.5 GiB, c moved by e's length and changed.
  std::string c2 = c;
  c2[7] ^= 1;
  const std::vector<Mark> new_marks = {{1000, d},
                                       {1ull << 30, b},
                                       {3ull << 29, e},
                                       {(1ull << 31) + 100 + 4096, c2}};
  if (!WriteSparse(dir.Path("old/big.bin"), size, old_marks) ||
      !WriteSparse(dir.Path("new/big.bin"), size + 4096, new_marks) ||
      !WriteSparse(dir.Path("target/big.bin"), size, old_marks))
    GTEST_SKIP() << "no sparse files of 2 GiB here";
  dir.Write("old/small.txt", "one");
  dir.Write("new/small.txt", "two");
  dir.Write("target/small.txt", "one");
  Outcome m = Make({"--old", dir.Path("old"), "--new", dir.Path("new"), "-o",
                    dir.Path("p.bin"), "--jobs", "1"});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_LT(dir.Read("p.bin").size(), 64u << 10);
  Outcome ap = CallCli(ApplyMain, {dir.Path("p.bin"), dir.Path("target")});
  ASSERT_EQ(ap.status, 0) << ap.out << ap.err;
  EXPECT_EQ(dir.Read("target/small.txt"), "two");
  EXPECT_TRUE(SameFiles(dir.Path("target/big.bin"), dir.Path("new/big.bin")));
}

}  // namespace
