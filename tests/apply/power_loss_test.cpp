// Power loss during a whole apply run of a three-group patch (chosen folder,
// registry value, Windows folder), with paths that change kind (a file
// becomes a folder and a folder a file), on the simulated disk of
// power_loss_platform.h.
//
// Before every call that changes a file or a name, in the staging pass, the
// commit pass and the passes after it, and once more after the run has
// returned, the disk is cut off in several ways (nothing unflushed kept,
// everything kept, names without their data, data without names, seeded
// mixtures). Each distinct state is laid out afresh and must hold:
//   - every old file is recoverable, in its place or in the backup folder,
//     with its old bytes;
//   - no file outside the staging folders holds bytes other than its old or
//     its new version (a committed name never holds an empty, cut or stale
//     file);
//   - applying the patch again completes it;
// and a power loss after the run reported success leaves the complete patch.
//
// The same sweep with the file flushes, or the folder flushes, ignored by
// the simulated disk must find faults: that is what shows the flushes are
// what keeps the states above safe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/apply_fixture.h"
#include "support/power_loss_platform.h"
#include "support/windows_folder_table.h"

namespace {

using Files = std::map<std::string, std::string>;

// Versions of a few KiB, so that a staged file takes several writes and a
// power loss can keep some of them.
std::string Version(int v) {
  std::string s;
  uint32_t x = 12345;
  for (int i = 0; i < 5000; i++) {
    x = x * 1103515245u + 12345u;
    s += (char)('a' + (x >> 16) % 26);
  }
  // Each version differs from the one before in its middle and its end.
  for (int k = 0; k < v; k++) {
    s.replace(1500 + 700 * k, 300, std::string(300, (char)('0' + k)));
    s += "-version" + std::to_string(k + 1);
  }
  return s;
}

const std::string kV0 = Version(0), kV1 = Version(1), kV2 = Version(2),
                  kV3 = Version(3);
const std::string kNewText(3000, 'n');
const std::string kIniOld = "[Orvenda]\r\nVersion=1\r\n";
const std::string kIniNew = "[Orvenda]\r\nVersion=2\r\n" + std::string(900, ';');

// A module whose version folder the patch renames (lib\1.0 to lib\2.0),
// also copied elsewhere with a change.
const std::string kModule(2000, 'm');
const std::string kModuleCopy = kModule + " copied";
// k.txt becomes a folder, its bytes moving to k.txt\core.bin; the folder q
// becomes a file with the bytes of its only file.
const std::string kK(2500, 'k');
const std::string kQ(2500, 'q');

const Files kBefore = {{"app/a.dll", kV1},
                       {"app/d.txt", "obsolete notes"},
                       {"app/lib/1.0/m.dat", kModule},
                       {"app/e.dll", kV3},
                       {"app/user.txt", "the user's own file"},
                       {"app/two/f.dll", kV1},
                       {"app/k.txt", kK},
                       {"app/q/x", kQ},
                       {"win/orvenda.ini", kIniOld},
                       {"win/old.sys", "an obsolete driver"}};

const Files kComplete = {{"app/a.dll", kV3},
                         {"app/BAK/a.dll", kV1},
                         {"app/sub/new/c.txt", kNewText},
                         {"app/BAK/d.txt", "obsolete notes"},
                         {"app/copy.dat", kModuleCopy},
                         {"app/lib/2.0/m.dat", kModule},
                         {"app/BAK/lib/1.0/m.dat", kModule},
                         {"app/e.dll", kV3},
                         {"app/user.txt", "the user's own file"},
                         {"app/two/f.dll", kV2},
                         {"app/two/BAK2/f.dll", kV1},
                         {"app/k.txt/core.bin", kK},
                         {"app/BAK/k.txt", kK},
                         {"app/q", kQ},
                         {"app/BAK/q/x", kQ},
                         {"win/orvenda.ini", kIniNew},
                         {"win/OLD/orvenda.ini", kIniOld},
                         {"win/OLD/old.sys", "an obsolete driver"}};

writer::PayloadBuilder Payload() {
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(ChainEntry("a.dll", {kV0, kV1, kV2, kV3}));
  writer::NewFile nf;
  nf.name = "sub\\new\\c.txt";
  nf.data = kNewText;
  b.AddNewFile(nf);
  b.AddRemoved("d.txt");
  b.AddPatched(ChainEntry("e.dll", {kV2, kV3}));  // already updated
  // Made from the file at another path, which the patch also removes.
  b.AddPatched(FromElsewhere("copy.dat", "lib\\1.0\\m.dat", kModule, kModuleCopy));
  b.AddRemoved("lib\\1.0\\m.dat");
  b.AddPatched(FromElsewhere("lib\\2.0\\m.dat", "lib\\1.0\\m.dat", kModule, kModule));
  // Paths that change kind, what lies below a path first, as the maker
  // writes them.
  b.AddRemoved("k.txt");
  b.AddPatched(FromElsewhere("k.txt\\core.bin", "k.txt", kK, kK));
  b.AddRemoved("q\\x");
  b.AddPatched(FromElsewhere("q", "q\\x", kQ, kQ));
  AddRegistryFolderGroup(&b, kV1, kV2);
  b.WindowsFolderGroup("OLD");
  writer::NewFile ini;
  ini.name = "orvenda.ini";
  ini.data = kIniNew;
  b.AddNewFile(ini);
  b.AddRemoved("old.sys");
  return b;
}

// Where the backup of a file goes.
std::string BackupOf(const std::string& name) {
  for (const char* g : {"app/two/", "app/", "win/"}) {
    size_t n = strlen(g);
    if (name.compare(0, n, g) == 0) {
      std::string bak = std::string(g) == "app/two/" ? "BAK2/"
                        : std::string(g) == "app/"   ? "BAK/"
                                                     : "OLD/";
      return g + bak + name.substr(n);
    }
  }
  return "";
}

Files FilesOnly(const Files& tree) {
  Files out;
  for (const auto& kv : tree)
    if (kv.first.back() != '/') out.insert(kv);
  return out;
}

// The first problem of a state after a power loss, or "".
std::string Check(const Files& tree) {
  Files files = FilesOnly(tree);
  for (const auto& f : kBefore) {
    auto here = files.find(f.first), bak = files.find(BackupOf(f.first));
    if ((here == files.end() || here->second != f.second) &&
        (bak == files.end() || bak->second != f.second))
      return "old " + f.first + " lost";
  }
  for (const auto& f : files) {
    if (InStagingFolder(f.first)) continue;
    auto old = kBefore.find(f.first), now = kComplete.find(f.first);
    bool is_old = old != kBefore.end() && old->second == f.second;
    bool is_new = now != kComplete.end() && now->second == f.second;
    if (!is_old && !is_new)
      return f.first + " holds " + std::to_string(f.second.size()) +
             " bytes that are neither its old nor its new version";
  }
  return "";
}

// A run on a state: laid out in a fresh folder, the patch applied again on
// the plain table. The problem, or "".
std::string ApplyAgain(const Files& tree) {
  WindowsFolderTable win;
  ApplyHarness h(&win.table);
  win.path = h.dir.Path("win");
  h.dir.MakeFolder("win");
  for (const auto& kv : tree) {
    if (kv.first.back() == '/')
      h.dir.MakeFolder(kv.first);
    else
      h.dir.Write(kv.first, kv.second);
  }
  SeedRegistryFolderGroup(h);
  if (!h.Load(Payload())) return "the patch does not load";
  MsgCode rc = h.Run();
  if (rc != kOk) return "applying again gives " + std::to_string(rc);
  Files files;
  for (const auto& kv : h.dir.Snapshot())
    if (kv.first.back() != '/') files.insert(kv);
  if (WithoutStaging(files) != kComplete)
    return "applying again does not complete the patch";
  return "";
}

struct Sweep {
  int crash_points = 0;
  int states = 0;  // distinct ones
  std::map<std::string, int> problems;  // problem -> states showing it
  std::map<std::string, int> entry_states;  // for the notes
  void Problem(const std::string& what) { problems[what]++; }
};

const int kVariants = kFirstRandomVariant + 3;

// How each changed file stands in a state, for the crash-consistency notes.
void Classify(const Files& tree, std::map<std::string, int>* out) {
  Files files = FilesOnly(tree);
  for (const std::string name :
       {"app/a.dll", "app/sub/new/c.txt", "app/d.txt", "app/two/f.dll",
        "app/lib/1.0/m.dat", "app/lib/2.0/m.dat", "app/copy.dat",
        "app/k.txt", "app/k.txt/core.bin", "app/q", "app/q/x",
        "win/orvenda.ini", "win/old.sys"}) {
    auto here = files.find(name), bak = files.find(BackupOf(name));
    auto old = kBefore.find(name), now = kComplete.find(name);
    std::string s = name + ": ";
    if (here == files.end())
      s += "missing";
    else if (now != kComplete.end() && here->second == now->second)
      s += "new in place";
    else
      s += old != kBefore.end() && here->second == old->second ? "old in place"
                                                               : "other";
    if (bak != files.end()) s += ", old in the backup folder";
    bool staged = false;
    for (const auto& f : files) {
      std::string inside;
      if (InStagingFolder(f.first, &inside) &&
          "app/" + inside == name)  // the chosen folder's group
        staged |= now != kComplete.end() && f.second == now->second;
    }
    if (staged) s += ", new staged";
    (*out)[s]++;
  }
}

// apply_again: also apply the patch again on every state (the slow part).
Sweep RunSweep(bool ignore_file_flushes, bool ignore_folder_flushes,
               bool apply_again) {
  Sweep sweep;
  std::set<Files> seen_states, seen_after_success;
  std::vector<Files> after_success;
  {
    WindowsFolderTable win;
    PowerLossPlatform power(&win.table);
    power.ignore_file_flushes = ignore_file_flushes;
    power.ignore_folder_flushes = ignore_folder_flushes;
    ApplyHarness h(power.os());
    win.path = h.dir.Path("win");
    for (const auto& f : kBefore) h.dir.Write(f.first, f.second);
    SeedRegistryFolderGroup(h);
    EXPECT_TRUE(h.Load(Payload()));
    power.Start(h.dir.path());
    power.OnChange([&] {
      sweep.crash_points++;
      for (int v = 0; v < kVariants; v++)
        seen_states.insert(power.AfterPowerLoss(v, (uint32_t)v));
    });
    EXPECT_EQ(h.Run(), kOk);
    power.OnChange(nullptr);
    for (int v = 0; v < kVariants; v++) {
      Files t = power.AfterPowerLoss(v, (uint32_t)v + 100);
      if (seen_after_success.insert(t).second) after_success.push_back(t);
      seen_states.insert(t);
    }
  }
  for (const Files& t : after_success)
    if (WithoutStaging(FilesOnly(t)) != kComplete) {
      sweep.Problem("a power loss after success loses part of the patch");
    }
  for (const Files& t : seen_states) {
    sweep.states++;
    Classify(t, &sweep.entry_states);
    std::string p = Check(t);
    if (!p.empty()) sweep.Problem(p);
    if (!apply_again) continue;
    p = ApplyAgain(t);
    if (!p.empty()) sweep.Problem(p);
  }
  return sweep;
}

std::string Describe(const Sweep& s) {
  std::string out;
  for (const auto& p : s.problems)
    out += "  " + p.first + " (" + std::to_string(p.second) + " states)\n";
  return out;
}

TEST(PowerLoss, EveryCrashPointOfAWholeRunIsRecoverable) {
#ifdef _WIN32
  // Under Wine each run of the patch costs tens of milliseconds; the host
  // build applies the patch again on every state, this one checks them.
  const bool apply_again = false;
#else
  const bool apply_again = true;
#endif
  Sweep s = RunSweep(false, false, apply_again);
  EXPECT_GT(s.crash_points, 50);
  EXPECT_GT(s.states, 20);
  EXPECT_TRUE(s.problems.empty()) << Describe(s);
  // The figures for docs/crash-consistency.md.
  if (getenv("SP_POWER_LOSS_REPORT")) {
    printf("%d crash points, %d distinct states\n", s.crash_points, s.states);
    for (const auto& e : s.entry_states)
      printf("  %-70s %d\n", e.first.c_str(), e.second);
  }
}

// Without the file flushes a committed name can hold a file whose bytes
// never reached the disk.
TEST(PowerLoss, WithoutFileFlushesACommittedFileLosesItsBytes) {
  Sweep s = RunSweep(true, false, false);
  bool cut = false;
  for (const auto& p : s.problems)
    cut |= p.first.find("neither its old nor its new") != std::string::npos;
  EXPECT_TRUE(cut) << Describe(s);
}

// Without the folder flushes a run that reported success can lose moves it
// made, and the staged files' names can be lost before the commit pass
// relies on them.
TEST(PowerLoss, WithoutFolderFlushesASuccessIsNotDurable) {
  Sweep s = RunSweep(false, true, false);
  EXPECT_EQ(s.problems.count(
                "a power loss after success loses part of the patch"),
            1u)
      << Describe(s);
}

// The folders flushed after the moves are named as the files were: a folder
// whose name ends in a Big5 character with the trail byte 0x5C (許 B3 5C,
// 功 A5 5C) keeps that byte, not only its lead byte.
std::vector<std::string> g_flushed_folders;
const Platform* g_flush_base;

bool RecordFlushFolder(const char* path) {
  g_flushed_folders.push_back(path);
  return g_flush_base->flush_folder(path);
}

TEST(PowerLoss, FlushedFoldersKeepBig5NamesWhole) {
  g_flushed_folders.clear();
  g_flush_base = UnsyncedPlatform();
  Platform recording = *g_flush_base;
  recording.flush_folder = RecordFlushFolder;
  ApplyHarness h(&recording);
  h.dir.MakeFolder("app");
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddNewFile(writer::NewFile{"\xB3\x5C\\\xA5\x5C\\f.dll", "bytes"});
  ASSERT_TRUE(h.Load(b));
  ASSERT_EQ(h.Run(), kOk);
  const std::string app = h.Target();
  const std::set<std::string> flushed(g_flushed_folders.begin(),
                                      g_flushed_folders.end());
  EXPECT_EQ(flushed.count(app + "\\\xB3\x5C"), 1u);
  EXPECT_EQ(flushed.count(app + "\\\xB3\x5C\\\xA5\x5C"), 1u);
  for (const std::string& f : flushed) {
    SCOPED_TRACE(f);
    EXPECT_NE(f.back(), '\xB3');
    EXPECT_NE(f.back(), '\xA5');
  }
}

}  // namespace
