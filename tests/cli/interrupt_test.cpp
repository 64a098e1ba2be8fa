// SIGINT and SIGTERM during selfpatch apply, delivered at chosen calls of
// the platform table: in each pass the folder ends all old or all new,
// never mixed, and no staging folder stays behind. A second signal ends
// the process at once, yet never between the two moves of one file; the
// next apply finishes the patch and `clean` removes what staging left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/cmd_clean.h"
#include "cli/patch_session.h"
#include "maker/write/format/container_writer.h"
#include "maker/write/format/payload_builder.h"
#include "messages/codes.h"
#include "support/apply_fixture.h"
#include "support/cli_apply_fixture.h"
#include "support/cli_call.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// --- A table that raises signals (or fails) at the k-th call of a kind ----

struct Plan {
  // "open", "write", "move", "reg_open", "delete", "remove_folder"
  const char* raise_at = "";
  int raise_k = 0;
  const char* path_part = "";  // only calls whose path holds this count
  int signals[2] = {0, 0};
  int fail_move_k = 0;  // the k-th move fails (0: none)
};

Plan g_plan;
// Calls count once the run reaches the target folder: loading the patch
// writes and opens too, before the handlers are in place.
bool g_armed;
std::map<std::string, int> g_calls;
int g_moves;
const Platform* g_base;
Platform g_table;

void Count(const char* op, const char* path) {
  if (path && strstr(path, "target")) g_armed = true;
  if (!g_armed || strcmp(op, g_plan.raise_at) != 0) return;
  if (*g_plan.path_part && (!path || !strstr(path, g_plan.path_part))) return;
  if (++g_calls[op] != g_plan.raise_k) return;
  for (int sig : g_plan.signals)
    if (sig) raise(sig);
}

PlatformFile Open(const char* path, OpenMode mode) {
  Count("open", path);
  return g_base->open_file(path, mode);
}
bool Write(PlatformFile f, const void* buf, int32_t n, int32_t* done) {
  Count("write", nullptr);
  return g_base->write(f, buf, n, done);
}
bool Move(const char* from, const char* to) {
  Count("move", from);
  if (++g_moves == g_plan.fail_move_k) return false;
  return g_base->move_file(from, to);
}
bool Delete(const char* path) {
  Count("delete", path);
  return g_base->delete_file(path);
}
bool RemoveFolder(const char* path) {
  Count("remove_folder", path);
  return g_base->remove_folder(path);
}
bool RegOpen(RegKey root, const char* subkey, uint32_t access, RegKey* out) {
  Count("reg_open", subkey);
  return g_base->reg_open(root, subkey, access, out);
}

// Runs apply with the plan; the commands' own table underneath.
Outcome ApplyWith(const Plan& plan, const std::vector<std::string>& args) {
  g_plan = plan;
  g_calls.clear();
  g_moves = 0;
  g_armed = false;
  PatchSessionUseTable(nullptr);
  g_base = PatchSessionTable();
  g_table = *g_base;
  g_table.open_file = Open;
  g_table.write = Write;
  g_table.move_file = Move;
  g_table.delete_file = Delete;
  g_table.remove_folder = RemoveFolder;
  g_table.reg_open = RegOpen;
  PatchSessionUseTable(&g_table);
  Outcome r = CallCli(ApplyMain, args);
  PatchSessionUseTable(nullptr);
  return r;
}

using Fixture = CliApplyFixture;
const auto& kV1 = CliApplyFixture::kV1;
const auto& kV2 = CliApplyFixture::kV2;
const auto& kOld = CliApplyFixture::kOld;
const auto& kNew = CliApplyFixture::kNew;

TEST(Interrupt, AtPointsInEachPassTheFolderEndsOldOrNew) {
  const struct Case {
    const char* where;
    Plan plan;
    MsgCode code;
    bool ends_new;
    const char* note;  // what stderr says at the end
  } cases[] = {
      {"staging, the first open", {"open", 1, "a.dll", {SIGINT}}, kMsgCancelled,
       false, "stopped by SIGINT; every change was undone"},
      {"staging, a write", {"write", 3, "", {SIGTERM}}, kMsgCancelled, false,
       "stopped by SIGTERM; every change was undone"},
      {"commit, between the two moves of a file", {"move", 1, "", {SIGINT}},
       kMsgCancelled, false, "stopped by SIGINT"},
      {"commit, the last move", {"move", 6, "", {SIGINT}}, kMsgCancelled,
       false, "stopped by SIGINT"},
      {"registry pass", {"reg_open", 1, "", {SIGINT}}, kOk, true,
       "SIGINT came after the last step; the patch is applied completely"},
      {"cleanup pass", {"remove_folder", 1, "PATCH", {SIGHUP}}, kOk, true,
       "SIGHUP came after the last step"},
      {"rollback pass, after a failed move",
       {"move", 5, "", {SIGINT}, /*fail_move_k=*/4}, kMsgStructure, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Fixture fx;
    Outcome r = ApplyWith(c.plan, fx.Args());
    EXPECT_EQ(r.status, c.code) << r.out << r.err;
    EXPECT_EQ(fx.Tree(), c.ends_new ? kNew : kOld);
    EXPECT_TRUE(fx.StagingFolders().empty());
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    if (c.code == kMsgCancelled) {
      EXPECT_NE(r.err.find("cancelling; every change is undone"),
                std::string::npos)
          << r.err;
    }
    // The registry file changes only with the files.
    bool reg_new = fx.dir.Read("reg.reg").find("\"Version\"=\"2\"") !=
                   std::string::npos;
    EXPECT_EQ(reg_new, c.ends_new);
  }
}

// The second signal ends the process by that signal at once. Raised
// between the two moves of a file it waits for the second move; raised in
// staging it ends the run before anything changed. Either way applying
// again finishes the patch, and clean removes the staging folder left.
TEST(Interrupt, ASecondSignalStopsAtOnceButNeverSplitsAFile) {
  const struct Case {
    const char* where;
    Plan plan;
    std::map<std::string, std::string> left;
  } cases[] = {
      {"staging", {"open", 1, "b.dll", {SIGINT, SIGTERM}}, kOld},
      {"commit, between the two moves of a file",
       {"move", 1, "", {SIGINT, SIGTERM}},
       {{"a.dll", kV2}, {"BAK/a.dll", kV1}, {"lib/b.dll", kV1},
        {"old.txt", "obsolete"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Fixture fx;
    EXPECT_EXIT(ApplyWith(c.plan, fx.Args()),
                ::testing::KilledBySignal(SIGTERM), "");
    auto left = fx.Tree();
    for (auto it = left.begin(); it != left.end();)
      it = it->first.rfind("PATCH", 0) == 0 ? left.erase(it) : std::next(it);
    EXPECT_EQ(left, c.left);
    ASSERT_EQ(fx.StagingFolders().size(), 1u);

    Outcome again = CallCli(ApplyMain, fx.Args());
    EXPECT_EQ(again.status, kOk) << again.out << again.err;
    EXPECT_EQ(fx.Tree().count("a.dll") ? fx.Tree().at("a.dll") : "", kV2);

    Outcome listed = CallCli(CleanMain, {fx.dir.Path("target")});
    EXPECT_EQ(listed.status, 1) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("PATCH0.TMP"), std::string::npos) << listed.out;
    Outcome removed = CallCli(CleanMain, {fx.dir.Path("target"), "--remove"});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_TRUE(fx.StagingFolders().empty());
    EXPECT_EQ(fx.Tree(), kNew);
  }
}

// ApplyWith's plan, apply's stdout a file: what a process that ends by a
// signal leaves there.
void ApplyWritingTo(const std::string& out_path,
                    std::vector<std::string> args) {
  Plan plan = {"open", 1, "n30.txt", {SIGINT, SIGTERM}};
  g_plan = plan;
  g_armed = false;
  g_calls.clear();
  PatchSessionUseTable(nullptr);
  g_base = PatchSessionTable();
  g_table = *g_base;
  g_table.open_file = Open;
  PatchSessionUseTable(&g_table);
  FILE* out = fopen(out_path.c_str(), "w");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  ApplyMain((int)argv.size(), argv.data(), out, stderr);
  _exit(0);
}

// Progress lines are held back to be written in large pieces; a second
// signal that ends the process at once still leaves every line finished
// before it on stdout, once each and in order. Forty new files, the second
// signal coming as the 31st is staged.
TEST(Interrupt, ASecondSignalLosesNoFinishedLine) {
  ScratchDir dir;
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  auto name = [](int i) {
    char n[16];
    snprintf(n, sizeof n, "n%02d.txt", i);
    return std::string(n);
  };
  for (int i = 0; i < 40; i++) {
    writer::NewFile nf;
    nf.name = name(i);
    nf.data = "new file " + name(i);
    b.AddNewFile(nf);
  }
  writer::Bytes file = writer::WritePatchFile(
      writer::ToBytes("MZ stub"), b.BuildBytes(), writer::ContainerOptions());
  dir.Write("patch.exe", std::string(file.begin(), file.end()));
  dir.MakeFolder("target");
  const std::string out_path = dir.Path("out.txt");
  const std::vector<std::string> args = {dir.Path("patch.exe"),
                                         dir.Path("target")};
  EXPECT_EXIT(ApplyWritingTo(out_path, args),
              ::testing::KilledBySignal(SIGTERM), "stopping at once");
  std::string out = dir.Read("out.txt");
  size_t at = 0;
  for (int i = 0; i < 30; i++) {
    size_t next = out.find(name(i), at);
    ASSERT_NE(next, std::string::npos) << name(i) << " in\n" << out;
    at = next + 1;
    EXPECT_EQ(out.find(name(i), at), std::string::npos) << "twice: " << name(i);
  }
  for (int i = 31; i < 40; i++)
    EXPECT_EQ(out.find(name(i)), std::string::npos) << out;
}

// --- Closed pipes and hang-ups ---------------------------------------------

// The built program with stdout and stderr a pipe whose reader has gone, as
// in `selfpatch apply ... 2>&1 | head -1` once head has its line. The
// commit pass fails (a folder stands where a.dll's backup goes): the
// failure line cannot be written, yet the run moves everything back and
// ends with 8 rather than dying of SIGPIPE half way.
TEST(Interrupt, AClosedPipeNeverStopsTheRollback) {
  Fixture fx;
  fx.dir.MakeFolder("target/BAK/a.dll");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  const std::string tool = std::string(SP_BUILD_DIR) + "/selfpatch";
  std::vector<std::string> args = {"selfpatch", "apply"};
  for (const std::string& a : fx.Args()) args.push_back(a);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(p[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kMsgReplaceFailed);
  EXPECT_EQ(fx.Tree(), kOld);
  EXPECT_TRUE(fx.StagingFolders().empty());
}

// A table whose commit moves are slow, and which tells the parent, through
// a pipe, when the k-th of them begins.
int g_notify_fd = -1;
int g_notify_at = 0;
int g_commit_moves = 0;

bool SlowMove(const char* from, const char* to) {
  if (strstr(from, "PATCH") || strstr(to, "BAK")) {
    if (++g_commit_moves == g_notify_at && write(g_notify_fd, "m", 1) != 1)
      _exit(97);
    usleep(4000);
  }
  return g_base->move_file(from, to);
}

// apply in the foreground of a terminal that closes during the commit
// pass. A child runs it as the leader of a session whose terminal is a
// pty: closing the pty's master end is the hang-up, after which the kernel
// sends SIGHUP and every write to the terminal fails with EIO; the parent
// sends a second SIGHUP, as the shell does for its foreground job, before
// or after. Sixteen hang-ups at different moves: each ends with the run
// cancelled and the folder wholly old, or, when the hang-up came after the
// last move, with the patch complete; never killed, never mixed.
TEST(Interrupt, HangUpsNeverLeaveAMixedFolder) {
  int cancelled = 0;
  for (int trial = 0; trial < 16; trial++) {
    SCOPED_TRACE(testing::Message() << "hang-up " << trial + 1);
    Fixture fx;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    int notify[2];
    ASSERT_EQ(pipe(notify), 0);
    const int at = 1 + trial % 6;
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(master);
      close(notify[0]);
      setsid();
      int tty = open(slave.c_str(), O_RDWR);  // the controlling terminal
      if (tty < 0) _exit(96);
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(tty, 2);
      signal(SIGPIPE, SIG_IGN);
      g_notify_fd = notify[1];
      g_notify_at = at;
      g_commit_moves = 0;
      PatchSessionUseTable(nullptr);
      g_base = PatchSessionTable();
      g_table = *g_base;
      g_table.move_file = SlowMove;
      PatchSessionUseTable(&g_table);
      std::vector<std::string> args = fx.Args();
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      _exit(ApplyMain((int)argv.size(), argv.data(), stdout, stderr));
    }
    close(notify[1]);
    // Drain what the run writes, so it never waits on a full terminal.
    char c;
    ASSERT_EQ(read(notify[0], &c, 1), 1) << "the commit pass never began";
    close(notify[0]);
    if (trial % 4 == 3) usleep(3000);
    if (trial % 2 == 0) kill(pid, SIGHUP);
    close(master);  // the hang-up
    if (trial % 2 == 1) {
      usleep(500 * (trial % 3));
      kill(pid, SIGHUP);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == kMsgCancelled || code == kOk) << code;
    EXPECT_EQ(fx.Tree(), code == kOk ? kNew : kOld);
    EXPECT_TRUE(fx.StagingFolders().empty());
    cancelled += code == kMsgCancelled;
  }
  EXPECT_GE(cancelled, 10) << "the hang-ups came too late to test a rollback";
}

}  // namespace
