// selfpatch check against selfpatch apply: for each state of the target
// folder, check (which changes nothing) reports the code, the log and the
// per-entry outcomes that apply then gives on the same folder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/cmd_check.h"
#include "cli/patch_session.h"
#include "maker/write/format/container_writer.h"
#include "maker/write/format/payload_builder.h"
#include "messages/codes.h"
#include "platform/posix_hooks.h"
#include "support/apply_fixture.h"
#include "support/cli_call.h"
#include "support/scratch_dir.h"

namespace {

// Two distinct contents. The new version is longer than the old one.
const std::string kOld = "the old version of the program library";
const std::string kNew = "the new version of the program library, longer";

// The patch of `b` as dir/patch.exe; its path.
std::string SavePatch(const ScratchDir& dir, const writer::PayloadBuilder& b) {
  // Default container options are used here; these patches set no notice or description lengths.
  writer::Bytes file = writer::WritePatchFile(
      writer::ToBytes("MZ stub"), b.BuildBytes(), writer::ContainerOptions());
  std::string path = dir.Path("patch.exe");
  std::ofstream f(path, std::ios::binary);
  f.write((const char*)file.data(), (std::streamsize)file.size());
  return path;
}

// The patch shared by most states: lib.dll is required; opt.dll and both tool.dll names are
// optional; sub\new.txt is new; gone.txt is removed.
std::string WritePatch(const ScratchDir& dir) {
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(ChainEntry("lib.dll", {kOld, kNew}));
  b.AddPatched(ChainEntry("opt.dll", {kOld, kNew}, kEntryOptional));
  // One file under two names where a folder is linked to another.
  b.AddPatched(ChainEntry("bin\\tool.dll", {kOld, kNew}, kEntryOptional));
  b.AddPatched(ChainEntry("binlink\\tool.dll", {kOld, kNew}, kEntryOptional));
  writer::NewFile nf;
  nf.name = "sub\\new.txt";
  nf.data = "a new file";
  b.AddNewFile(nf);
  b.AddRemoved("gone.txt");
  return SavePatch(dir, b);
}

// The report without what only one of the two commands has.
std::string Comparable(std::string json) {
  // For each of the three top-level keys, the first line that starts with it is cut, up to and
  // including its newline. If the line has no newline, npos + 1 wraps to 0, the length wraps to a
  // huge value, and erase takes the rest of the string.
  for (const char* key :
       {"  \"command\": ", "  \"space\": ", "  \"not_foreseen\": "}) {
    size_t at = json.find(key);
    if (at != std::string::npos) json.erase(at, json.find('\n', at) + 1 - at);
  }
  return json;
}

// check, then apply, on dir/app as it stands: check changes nothing and
// foresees apply's code and report; apply gives `status` (unless -1).
// Apply's outcome.
Outcome CheckThenApply(const ScratchDir& dir, const std::string& patch,
                       int status) {
  // Check runs first and must leave the snapshot equal. Apply then runs on the same folder. Both
  // use --json so their reports can be compared.
  auto before = dir.Snapshot();
  Outcome checked = CallCli(CheckMain, {patch, dir.Path("app"), "--json"});
  EXPECT_EQ(dir.Snapshot(), before) << "check changed the folder";
  Outcome applied = CallCli(ApplyMain, {patch, dir.Path("app"), "--json"});
  // The two runs must agree on the status and on the report once the command-only lines are
  // removed.
  EXPECT_EQ(checked.status, applied.status) << checked.out << applied.out;
  EXPECT_EQ(Comparable(checked.out), Comparable(applied.out));
  // A status of -1 skips the exact code, leaving only agreement between check and apply. It is
  // used for states where the test sets no expected code.
  if (status >= 0) {
    EXPECT_EQ(applied.status, status) << applied.out;
  }
  return applied;
}

TEST(CheckAgainstApply, EveryFolderStateGivesTheSameCodeAndOutcomes) {
  struct State {
    const char* what;
    std::function<void(const ScratchDir&)> setup;
    int status;  // what apply gives, as a sanity check of the state itself
  };
  auto old_version = [](const ScratchDir& d) {
    d.Write("app/lib.dll", kOld);
    // opt.dll matches no version, so the optional entry is skipped.
    d.Write("app/opt.dll", "someone else's");
    d.Write("app/gone.txt", "obsolete");
  };
  // Root can read a file whatever its mode bits, so the unreadable-file state is expected to
  // succeed for root and is left open otherwise.
  const bool root = geteuid() == 0;
  std::vector<State> states = {
      {"the old version", old_version, 0},
      {"already the new version", [&](const ScratchDir& d) {
         // Every entry is already done: lib.dll is new, new.txt exists, the old lib.dll sits in
         // BAK, and gone.txt is absent.
         d.Write("app/lib.dll", kNew);
         d.Write("app/sub/new.txt", "a new file");
         d.Write("app/BAK/lib.dll", kOld);
       }, 0},
      {"a required file missing", [&](const ScratchDir& d) {
         d.Write("app/gone.txt", "obsolete");
       }, kMsgRequiredMissing},
      {"a folder where a patched file belongs", [&](const ScratchDir& d) {
         // lib.dll is a folder that holds a file with the old bytes. A folder does not serve as
         // the source, so the required entry fails.
         d.Write("app/lib.dll/inside", kOld);
         d.Write("app/gone.txt", "obsolete");
       }, kMsgRequiredMissing},
      {"a folder where an optional file belongs", [&](const ScratchDir& d) {
         d.Write("app/lib.dll", kOld);
         d.MakeFolder("app/opt.dll");
       }, -1},
      {"a file where a folder belongs", [&](const ScratchDir& d) {
         old_version(d);
         // app/sub is a plain file, while sub\new.txt needs sub to be a folder.
         d.Write("app/sub", "a file, not a folder");
       }, -1},
      {"a read-only file to replace", [&](const ScratchDir& d) {
         old_version(d);
         chmod(d.Path("app/lib.dll").c_str(), 0444);
       }, -1},
      {"a read-only subfolder", [&](const ScratchDir& d) {
         old_version(d);
         d.MakeFolder("app/sub");
         chmod(d.Path("app/sub").c_str(), 0555);
       }, -1},
      {"a read-only target folder", [&](const ScratchDir& d) {
         old_version(d);
         chmod(d.Path("app").c_str(), 0555);
       }, -1},
      {"an unreadable file to replace", [&](const ScratchDir& d) {
         old_version(d);
         chmod(d.Path("app/lib.dll").c_str(), 0);
       }, root ? 0 : -1},
      {"the staging folder's name taken by a file", [&](const ScratchDir& d) {
         old_version(d);
         // A plain file already named PATCH0.TMP in the target folder is expected to give
         // kMsgStagingFolder.
         d.Write("app/PATCH0.TMP", "x");
       }, kMsgStagingFolder},
      {"the backup folder's name taken by a file", [&](const ScratchDir& d) {
         old_version(d);
         d.Write("app/BAK", "x");
       }, -1},
      {"a subfolder that is a link", [&](const ScratchDir& d) {
         old_version(d);
         d.MakeFolder("app/real");
         // sub is a link to a folder inside app. kMsgCannotUpdate is still expected, although the
         // link does not leave the target folder.
         EXPECT_EQ(symlink("real", d.Path("app/sub").c_str()), 0);
       }, kMsgCannotUpdate},
      {"a folder linked under a second name", [&](const ScratchDir& d) {
         old_version(d);
         d.Write("app/bin/tool.dll", kOld);
         // binlink is a relative link to bin, so bin\tool.dll and binlink\tool.dll name one file.
         EXPECT_EQ(symlink("bin", d.Path("app/binlink").c_str()), 0);
       }, -1},
      {"a read-only backup from an earlier run", [&](const ScratchDir& d) {
         old_version(d);
         d.Write("app/BAK/lib.dll", "an older backup");
         // A read-only copy from an earlier run already sits where the backup goes. Status 0 is
         // still expected.
         chmod(d.Path("app/BAK/lib.dll").c_str(), 0444);
       }, 0},
      {"a backup folder that is read-only", [&](const ScratchDir& d) {
         old_version(d);
         d.MakeFolder("app/BAK");
         chmod(d.Path("app/BAK").c_str(), 0555);
       }, -1},
  };
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    ScratchDir dir;
    dir.MakeFolder("app");
    std::string patch = WritePatch(dir);
    st.setup(dir);
    CheckThenApply(dir, patch, st.status);
    // app is made writable again after each state, because the read-only target state leaves it at
    // 0555.
    chmod(dir.Path("app").c_str(), 0755);
  }
}

// Where rights matter: root may write to any folder and read any file, so
// these states are run as an ordinary user. The folder is handed to
// "nobody", and a child process, as nobody, runs check and then apply.
TEST(CheckAgainstApply, FoldersAndFilesTheUserMayNotTouch) {
  struct State {
    const char* what;
    std::function<void(const ScratchDir&)> setup;
  };
  auto old_version = [](const ScratchDir& d) {
    d.Write("app/lib.dll", kOld);
    d.Write("app/gone.txt", "obsolete");
  };
  std::vector<State> states = {
      {"an unreadable file to replace", [&](const ScratchDir& d) {
         old_version(d);
         chmod(d.Path("app/lib.dll").c_str(), 0);
       }},
      {"a read-only subfolder", [&](const ScratchDir& d) {
         old_version(d);
         d.MakeFolder("app/sub");
         chmod(d.Path("app/sub").c_str(), 0555);
       }},
      {"a read-only target folder", [&](const ScratchDir& d) {
         old_version(d);
         chmod(d.Path("app").c_str(), 0555);
       }},
      {"a read-only backup folder", [&](const ScratchDir& d) {
         old_version(d);
         d.MakeFolder("app/BAK");
         chmod(d.Path("app/BAK").c_str(), 0555);
       }},
      {"a read-only backup subfolder", [&](const ScratchDir& d) {
         old_version(d);
         d.Write("app/BAK/x", "x");
         chmod(d.Path("app/BAK").c_str(), 0555);
       }},
  };
  // Used as both the user id and the group id the child switches to.
  const uid_t kNobody = 65534;
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    ScratchDir dir;
    dir.MakeFolder("app");
    std::string patch = WritePatch(dir);
    st.setup(dir);
    // Only as root: the scratch folder is opened to others, and every entry below it is handed to
    // kNobody. lchown changes a link itself, not what it points to.
    if (geteuid() == 0) {
      chmod(dir.path().c_str(), 0755);
      for (auto& e : std::filesystem::recursive_directory_iterator(
               dir.path(), std::filesystem::directory_options::none))
        ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0);
    }
    // The child's gtest expectations would not reach this process's results. The child therefore
    // sends its statuses and reports through the pipe and signals agreement with its exit code.
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fd[0]);
      // The group is dropped before the user, because after setuid the process could no longer
      // change its group. A failed switch exits with 99, and a failed write with 98.
      if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
        _exit(99);
      Outcome c = CallCli(CheckMain, {patch, dir.Path("app"), "--json"});
      Outcome a = CallCli(ApplyMain, {patch, dir.Path("app"), "--json"});
      std::string report = std::to_string(c.status) + " " +
                           std::to_string(a.status) + "\n" + c.out + a.out;
      if (write(pipe_fd[1], report.data(), report.size()) < 0) _exit(98);
      // The child exits with 0 only when the two statuses and the comparable reports match.
      _exit(c.status == a.status && Comparable(c.out) == Comparable(a.out)
                ? 0
                : 1);
    }
    // The parent must close its own write end. Otherwise the read loop below never sees end of
    // file and blocks after the child exits.
    close(pipe_fd[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;)
      report.append(buf, (size_t)n);
    close(pipe_fd[0]);
    int status = 0;
    // waitpid reaps the child. WIFEXITED rejects a child that was killed by a signal instead of
    // exiting.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    // The folders go back to root for the scratch folder's removal.
    chmod(dir.Path("app").c_str(), 0755);
  }
}

// Paths that change kind, and folders that lead out of the target folder:
// check foresees the code, the outcomes and the removed folders apply gives,
// and neither touches what lies outside.
TEST(CheckAgainstApply, PathsThatChangeKindAndLinksOutOfTheFolder) {
  // k.txt is removed and k.txt\core.bin is made from it with the same bytes, so that path turns
  // from a file into a folder. q\x is removed and q is made from it, which is the reverse.
  const std::string k = "the file k.txt, soon a folder";
  const std::string q = "the only file of the folder q, soon the file q";
  auto write_patch = [&](const ScratchDir& dir) {
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddRemoved("k.txt");
    b.AddPatched(FromElsewhere("k.txt\\core.bin", "k.txt", k, k));
    b.AddRemoved("q\\x");
    b.AddPatched(FromElsewhere("q", "q\\x", q, q));
    // A removal two folders deep, whose folders the reports are expected to list.
    b.AddRemoved("old\\sub\\gone.txt");
    b.AddPatched(ChainEntry("z.dll", {kOld, kNew}));
    return SavePatch(dir, b);
  };
  auto old_version = [&](const ScratchDir& d) {
    d.Write("app/k.txt", k);
    d.Write("app/q/x", q);
    d.Write("app/old/sub/gone.txt", "obsolete");
    d.Write("app/z.dll", kOld);
  };
  struct State {
    const char* what;
    std::function<void(const ScratchDir&)> setup;
    int status;
  };
  std::vector<State> states = {
      {"the old version", old_version, 0},
      {"already the new version", [&](const ScratchDir& d) {
         d.Write("app/k.txt/core.bin", k);
         d.Write("app/q", q);
         d.Write("app/z.dll", kNew);
       }, 0},
      {"a later file cannot be replaced: the kinds change back", [&](const ScratchDir& d) {
         old_version(d);
         // BAK/z.dll is a non-empty folder, so the old z.dll cannot go into the backup. The kind
         // changes made earlier in the run then have to be undone.
         d.MakeFolder("app/BAK/z.dll/held");
       }, -1},
      {"the folder that becomes a file holds a file of the user's", [&](const ScratchDir& d) {
         old_version(d);
         // q holds a file the patch does not name, so q cannot simply become a file.
         d.Write("app/q/mine.txt", "the user's own");
       }, -1},
      {"a removal's folder is a link out of the target folder", [&](const ScratchDir& d) {
         d.Write("app/k.txt", k);
         d.Write("app/q/x", q);
         d.Write("app/z.dll", kOld);
         d.Write("outside/sub/gone.txt", "obsolete, but not here");
         // app/old is an absolute link to outside. The removal's file outside/sub/gone.txt must
         // stay, and kMsgCannotUpdate is expected.
         EXPECT_EQ(symlink(d.Path("outside").c_str(), d.Path("app/old").c_str()), 0);
       }, kMsgCannotUpdate},
      {"the folder that becomes a file is a link out", [&](const ScratchDir& d) {
         d.Write("app/k.txt", k);
         d.Write("app/old/sub/gone.txt", "obsolete");
         d.Write("app/z.dll", kOld);
         d.Write("outside/x", q);
         EXPECT_EQ(symlink(d.Path("outside").c_str(), d.Path("app/q").c_str()), 0);
       }, kMsgCannotUpdate},
  };
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    ScratchDir dir;
    dir.MakeFolder("app");
    std::string patch = write_patch(dir);
    st.setup(dir);
    auto before = dir.Snapshot();
    Outcome applied = CheckThenApply(dir, patch, st.status);
    // The snapshot covers the whole scratch folder, outside included, so a failed run must leave
    // everything exactly as it was.
    if (applied.status != 0) {
      EXPECT_EQ(dir.Snapshot(), before) << "a failed run changed the folder";
    }
  }
}

// The staged files must fit beside the target: with less room than they
// take, the run would stop with a full disk, and check says so.
TEST(CheckAgainstApply, TooLittleFreeSpaceIsAFullDisk) {
  ScratchDir dir;
  dir.MakeFolder("app");
  std::string patch = WritePatch(dir);
  dir.Write("app/lib.dll", kOld);
  // The run stages kNew.size() + 10 bytes: the new lib.dll plus the ten bytes of "a new file". The
  // room given is kNew.size() + 4, six bytes short, so the failure is expected at sub\new.txt.
  CheckSetFreeSpaceForTests((int64_t)kNew.size() + 4);
  Outcome tight = CallCli(CheckMain, {patch, dir.Path("app")});
  // -1 is set after each call so that later runs see the real free space again.
  CheckSetFreeSpaceForTests(-1);
  EXPECT_EQ(tight.status, kMsgDiskFull) << tight.out;
  EXPECT_NE(tight.out.find("sub\\new.txt: failed"), std::string::npos)
      << tight.out;
  CheckSetFreeSpaceForTests(1 << 20);
  Outcome roomy = CallCli(CheckMain, {patch, dir.Path("app")});
  CheckSetFreeSpaceForTests(-1);
  EXPECT_EQ(roomy.status, 0) << roomy.out;
  // With 1 << 20 free, the report is expected to print 1,048,576 with commas, next to the staged
  // total of kNew.size() + 10.
  EXPECT_NE(roomy.out.find("take up to " + std::to_string(kNew.size() + 10) +
                           " bytes beside the target; 1,048,576 bytes free"),
            std::string::npos)
      << roomy.out;
}

// A file made from spanned old files: check foresees apply for every state
// of those files, and both name each spanned file that would not serve.
TEST(CheckAgainstApply, SpannedFilesInEveryState) {
  const std::string a = "the first library, code and tables: AAAAAAAAAA";
  const std::string b = "the second library, more code here: BBBBBBBBBB";
  // x.bin is made from a starting at index 12, the first 25 bytes of b, and ", joined".
  const std::string made = a.substr(12) + b.substr(0, 25) + ", joined";
  struct State {
    const char* what;
    std::function<void(const ScratchDir&)> setup;
    int status;
    std::vector<std::string> faults;  // in the report's span_faults
  };
  auto lib_a = [&](const ScratchDir& d) { d.Write("app/lib/a.dll", a); };
  std::vector<State> states = {
      {"both as they were", [&](const ScratchDir& d) {
         lib_a(d);
         d.Write("app/b.dll", b);
       }, 0, {}},
      {"b.dll missing", lib_a, kMsgRequiredMissing, {"b.dll: missing"}},
      {"b.dll shorter", [&](const ScratchDir& d) {
         lib_a(d);
         d.Write("app/b.dll", b.substr(3));
       }, kMsgRequiredMissing,
       {"b.dll: " + std::to_string(b.size() - 3) + " bytes, not " +
        std::to_string(b.size())}},
      {"b.dll different", [&](const ScratchDir& d) {
         lib_a(d);
         d.Write("app/b.dll", "x" + b.substr(1));
       }, kMsgRequiredMissing, {"b.dll: other bytes"}},
      {"both missing", [&](const ScratchDir&) {}, kMsgRequiredMissing,
       {"lib\\a.dll: missing", "b.dll: missing"}},
      {"a.dll in the backup folder", [&](const ScratchDir& d) {
         // With a.dll found in the backup folder, both sources serve, and status 0 is expected.
         d.Write("app/BAK/lib/a.dll", a);
         d.Write("app/b.dll", b);
       }, 0, {}},
      {"already made", [&](const ScratchDir& d) {
         // x.bin already holds the made bytes, so the missing sources do not matter.
         d.Write("app/x.bin", made);
       }, 0, {}},
  };
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    ScratchDir dir;
    dir.MakeFolder("app");
    writer::PayloadBuilder pb;
    pb.ChosenFolderGroup("BAK");
    writer::NewFile nf;
    nf.name = "new.txt";
    nf.data = "a new file";
    pb.AddNewFile(nf);
    pb.AddPatched(SpannedEntry("x.bin", {{"lib\\a.dll", a}, {"b.dll", b}}, made));
    std::string patch = SavePatch(dir, pb);
    st.setup(dir);
    auto before = dir.Snapshot();
    Outcome applied = CheckThenApply(dir, patch, st.status);
    std::string faults;
    // Each fault is quoted and the quoted faults are joined with ", ". An empty list gives
    // "\"span_faults\": []}", which requires span_faults to close its object.
    for (const std::string& f : st.faults)
      faults += (faults.empty() ? "" : ", ") + JsonQuote(f);
    EXPECT_NE(applied.out.find("\"span_faults\": [" + faults + "]}"),
              std::string::npos)
        << applied.out;
    if (st.status != 0) {
      EXPECT_EQ(dir.Snapshot(), before) << "a failed run leaves the folder";
    }
  }
}


// A large-file entry (kind 6): check foresees apply whether the old file is
// there or not, whether it has the size and bytes the entry names (also a
// size that differs only past 32 bits), and whether the volume can take the
// new file at all (a FAT volume for 4 GiB and more, a disk without room).
// The old file of 2 GiB and more is sparse, and the folder is compared by
// names and sizes, not read into memory.
TEST(CheckAgainstApply, LargeFileEntriesInEveryState) {
  const uint64_t kGiB = 1ull << 30;
  const std::string kSmallOld = "the old bytes of a file a large entry names";
  const std::string kSmallNew = "the new bytes of a file a large entry names!";
  // small(n) marks the big.pak chain entry as large. A non-zero n replaces the declared new size,
  // so the size can exceed the real bytes and drive the room checks.
  auto small = [&](uint64_t new_size) {
    writer::PatchedFile p = ChainEntry("big.pak", {kSmallOld, kSmallNew});
    p.large = true;
    if (new_size) p.new_size = new_size;
    return p;
  };
  // Changes only the first source's recorded old size, so it no longer matches the file on disk.
  auto with_old_size = [&](uint64_t old_size) {
    writer::PatchedFile p = small(0);
    p.sources[0].record.old_size = old_size;
    return p;
  };
  auto old_file = [&](const ScratchDir& d) { d.Write("app/big.pak", kSmallOld); };
  // Writes eight bytes and then extends the file with resize_file. Where the file system supports
  // sparse files, the extension takes no blocks.
  auto sparse = [](uint64_t size) {
    return [size](const ScratchDir& d) {
      d.MakeFolder("app");
      std::ofstream(d.Path("app/big.pak"), std::ios::binary) << "OLD-HEAD";
      std::filesystem::resize_file(d.Path("app/big.pak"), size);
    };
  };
  // The first member is free_bytes, which is also handed to check at the CheckSetFreeSpaceForTests
  // call below. kFat32 caps the file size at kFatMaxFile and leaves the free space unbounded at
  // ~0ull.
  const VolumeRoom kFat32 = {~0ull, kFatMaxFile};
  const VolumeRoom kOneGiBFree = {kGiB, ~0ull};
  const VolumeRoom kFourGiBFree = {4 * kGiB, ~0ull};
  struct State {
    const char* what;
    writer::PatchedFile entry;
    std::function<void(const ScratchDir&)> setup;
    const VolumeRoom* room;  // played for the target folder, or none
    int status;
  };
  // Cases such as 4 GiB - 1 on FAT32 and 3 GiB with 4 GiB free pass the room check. They then
  // reach the missing old file, hence kMsgRequiredMissing.
  std::vector<State> states = {
      {"the old file", small(0), old_file, nullptr, 0},
      {"already the new file", small(0),
       [&](const ScratchDir& d) { d.Write("app/big.pak", kSmallNew); },
       nullptr, 0},
      {"the old file missing", small(0), [](const ScratchDir&) {}, nullptr,
       kMsgRequiredMissing},
      {"the old file shorter", small(0),
       [&](const ScratchDir& d) { d.Write("app/big.pak", kSmallOld.substr(1)); },
       nullptr, kMsgRequiredMissing},
      {"the old file's bytes differ", small(0),
       [&](const ScratchDir& d) { d.Write("app/big.pak", "x" + kSmallOld.substr(1)); },
       nullptr, kMsgRequiredMissing},
      {"an old size that differs past 32 bits", with_old_size(kSmallOld.size() + (1ull << 32)),
       old_file, nullptr, kMsgRequiredMissing},
      {"a sparse old file of 2 GiB and 8 bytes, 2 GiB and 16 named",
       with_old_size(2 * kGiB + 16), sparse(2 * kGiB + 8), nullptr,
       kMsgRequiredMissing},
      {"a new file of 4 GiB on FAT32", small(4 * kGiB), old_file, &kFat32,
       kMsgTooLargeForVolume},
      {"a new file of 4 GiB - 1 on FAT32", small(4 * kGiB - 1),
       [](const ScratchDir&) {}, &kFat32, kMsgRequiredMissing},
      {"a new file of 3 GiB, 1 GiB free", small(3 * kGiB), old_file,
       &kOneGiBFree, kMsgDiskFull},
      {"a new file of 3 GiB, 4 GiB free", small(3 * kGiB),
       [](const ScratchDir&) {}, &kFourGiBFree, kMsgRequiredMissing},
      {"a new file larger than any disk", small(1ull << 55), old_file, nullptr,
       kMsgDiskFull},
  };
  // Root may write into the blocks a file system keeps back from other
  // users: a file that only fits there fits for root, in both commands.
  struct statvfs v;
  // f_bfree counts all free blocks and f_bavail only those ordinary users may take. The state is
  // added only when the gap between them exceeds 2 GiB of blocks.
  if (geteuid() == 0 && statvfs(std::filesystem::temp_directory_path().c_str(), &v) == 0 &&
      v.f_bfree > v.f_bavail + (2 * kGiB) / v.f_frsize) {
    // Halfway into the kept blocks. For example, frsize 4096, bavail 1,000,000 and bfree 2,000,000
    // give 4096 × 1,500,000 = 6,144,000,000 bytes.
    const uint64_t between =
        (uint64_t)v.f_frsize * (v.f_bavail + (v.f_bfree - v.f_bavail) / 2);
    states.push_back({"a new file only root's kept blocks hold",
                      small(between), [](const ScratchDir&) {}, nullptr,
                      kMsgRequiredMissing});
  }
  // Names and sizes of everything below the scratch folder.
  auto listing = [](const ScratchDir& d) {
    // Regular files map to their size and everything else to ~0ull. No bytes are read, so a 2 GiB
    // sparse file is not loaded.
    std::map<std::string, uint64_t> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(d.path()))
      out[e.path().string()] =
          e.is_regular_file() ? (uint64_t)e.file_size() : ~0ull;
    return out;
  };
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    ScratchDir dir;
    dir.MakeFolder("app");
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    // The optional lib.dll entry, with lib.dll holding kOld, puts one ordinary entry ahead of the
    // large one.
    b.AddPatched(ChainEntry("lib.dll", {kOld, kNew}, kEntryOptional));
    b.AddPatched(st.entry);
    const std::string patch = SavePatch(dir, b);
    dir.Write("app/lib.dll", kOld);
    st.setup(dir);
    // The same free bytes are given to the volume hook for app and to check, so both commands see
    // the same room.
    if (st.room) {
      PosixSetVolumeRoom(dir.Path("app").c_str(), st.room);
      CheckSetFreeSpaceForTests((int64_t)st.room->free_bytes);
    }
    const auto before = listing(dir);
    Outcome checked = CallCli(CheckMain, {patch, dir.Path("app"), "--json"});
    EXPECT_EQ(listing(dir), before) << "check changed the folder";
    Outcome applied = CallCli(ApplyMain, {patch, dir.Path("app"), "--json"});
    // Both hooks are reset after the two runs so that the next state and later tests see the real
    // volume.
    PosixSetVolumeRoom(nullptr, nullptr);
    CheckSetFreeSpaceForTests(-1);
    EXPECT_EQ(checked.status, applied.status) << checked.out << applied.out;
    EXPECT_EQ(Comparable(checked.out), Comparable(applied.out));
    // An old size that differs only past 32 bits keeps the same low 32 bits as the real size. It
    // is still expected to give kMsgRequiredMissing.
    EXPECT_EQ(applied.status, st.status) << applied.out;
    if (applied.status != 0) {
      EXPECT_EQ(listing(dir), before) << "a failed run changed the folder";
    }
  }
}

}  // namespace
