// selfpatch check against selfpatch apply, each on a fresh copy of the same
// folder state, through the same code: both must end with the same exit
// status, and apply with the one the row expects (a check of the state
// itself). The rows are states in which the two once disagreed, and more
// of the same kinds.
//
// Each command runs in a child process that lays the state out itself, so
// that a row can mount a file system of its own (in the child's own mount
// namespace, gone when it ends), run the command as another user, or point
// TMPDIR elsewhere. Rows that need what this machine or user lacks (root,
// mounts, a loop device, mkfs.ext4) are skipped and say why.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/cmd_check.h"
#include "cli/cmd_make.h"
#include "maker/write/format/container_writer.h"
#include "maker/write/format/payload_builder.h"
#include "messages/codes.h"
#include "support/apply_fixture.h"
#include "support/cli_call.h"
#include "support/cli_make.h"
#include "support/scratch_dir.h"
#include "support/test_encoder.h"
#include "support/test_rng.h"

namespace {

namespace fs = std::filesystem;

const uid_t kNobody = 65534;
const int kSkipped = 250;  // a child's exit status: the row cannot run here

// --- What a child does to lay out a state --------------------------------

void Write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(),
                                              (std::streamsize)bytes.size());
}

void CopyDemo(const std::string& to) {
  fs::create_directories(to);
  fs::copy(std::string(SP_SOURCE_DIR) + "/examples/demo/v1", to,
           fs::copy_options::recursive);
}

// Sets (or with 0 clears) the inode flags FS_IMMUTABLE_FL, FS_APPEND_FL.
bool SetFlags(const std::string& path, int flags) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int now = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
  now = (now & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
  close(fd);
  return ok;
}

// Clears the flags below root, so that the folder can be removed.
void ClearFlags(const std::string& root) {
  std::error_code ec;
  SetFlags(root, 0);
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_symlink(ec)) SetFlags(it->path().string(), 0);
}

void ChownTree(const std::string& root, uid_t uid) {
  std::error_code ec;
  if (lchown(root.c_str(), uid, uid) != 0) return;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (lchown(it->path().c_str(), uid, uid) != 0) return;
}

// Every name below root with its type, mode, size and link target: what
// check must leave as it found.
std::string Snap(const std::string& root) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    out += it->path().string() + " " + std::to_string(st.st_mode) + " " +
           std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) out += " -> " + fs::read_symlink(it->path(), ec).string();
    out += "\n";
  }
  return out;
}

// One folder state. setup runs as root in the child, in a mount namespace
// of its own when the row mounts; it returns "" or why the row cannot run.
struct Ctx {
  std::string root;  // the child's scratch folder
  std::string app;   // the target folder (root/app unless setup moves it)
  std::string registry;  // a .reg file for --registry, or ""
  std::string tmpdir;    // TMPDIR for the command, or ""
  uid_t run_as = 0;      // 0: the test's own user
};

enum Need : unsigned { kRoot = 1, kMounts = 2 };

struct Row {
  const char* what;
  const char* patch;  // a key of Patches()
  unsigned needs;
  std::function<std::string(Ctx&)> setup;
  int apply;  // the status apply ends with
};

// --- The patches -----------------------------------------------------------

const std::string& PatchDir() {
  static std::unique_ptr<ScratchDir> dir;
  static std::string path;
  if (!dir) {
    dir.reset(new ScratchDir);
    chmod(dir->path().c_str(), 0755);
    path = dir->path();
  }
  return path;
}

std::string PatchFile(const std::string& name, const writer::Bytes& file) {
  std::string p = PatchDir() + "/" + name;
  Write(p, writer::ToString(file));
  chmod(p.c_str(), 0644);
  return p;
}

const size_t kBigSize = 12u << 20;
const size_t kBigChangeAt = 6u << 20;

std::string BigOld() {
  std::vector<uint8_t> b = TestRng(7).Fill(kBigSize);
  return std::string(b.begin(), b.end());
}

// A 12 MiB file with ten bytes changed in the middle, as a delta that
// copies around the change: a patch of a few hundred bytes whose staged
// file is 12 MiB.
writer::Bytes BigPatch() {
  const std::string old = BigOld();
  Bytes old_bytes(old.begin(), old.end());
  TestEncoder enc(old_bytes);
  enc.Copy(0, (int32_t)kBigChangeAt);
  enc.Insert(Bytes(10, 0x5A));
  enc.Copy((int32_t)kBigChangeAt + 10, (int32_t)(kBigSize - kBigChangeAt - 10));
  writer::PatchedFile e = EncodedEntry("big.bin", enc.Finish());
  e.sources[0].name.clear();  // the entry's own name
  e.sources[0].record.old_checksum = CrcOf(old);
  e.sources[0].record.old_size = (uint32_t)old.size();
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BACKUP");
  b.AddPatched(e);
  return writer::WritePatchFile(writer::ToBytes("MZ"), b.BuildBytes(),
                                writer::ContainerOptions());
}

const char kRegKey[] = "Software\\SelfpatchCheck";

// Two registry scripts after one patched file; the second checks `value`
// after the first has set `value` to `text`.
writer::Bytes RegistryPatch(const std::string& value, const std::string& text) {
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BACKUP");
  b.AddPatched(ChainEntry("lib.dll", {"old library", "new library"}));
  b.AddRegistry(writer::RegistryScript(kHkeyCurrentUser, kRegKey, "Path")
                    .OpenKey(kHkeyCurrentUser, kRegKey)
                    .SetString(value, text));
  b.AddRegistry(writer::RegistryScript(kHkeyCurrentUser, kRegKey, value)
                    .OpenKey(kHkeyCurrentUser, kRegKey)
                    .SetString("Version", "2"));
  return writer::WritePatchFile(writer::ToBytes("MZ"), b.BuildBytes(),
                                writer::ContainerOptions());
}

const std::map<std::string, std::string>& Patches() {
  static std::map<std::string, std::string> patches;
  if (patches.empty()) {
    const std::string demo = PatchDir() + "/demo.bin";
    Outcome m = CallCli(
        MakeQuietly, {"--old", std::string(SP_SOURCE_DIR) + "/examples/demo/v1",
                      "--new", std::string(SP_SOURCE_DIR) + "/examples/demo/v2",
                      "-o", demo, "--quiet"});
    EXPECT_EQ(m.status, 0) << m.err;
    chmod(demo.c_str(), 0644);
    patches["demo"] = demo;
    patches["big"] = PatchFile("big.bin", BigPatch());
    patches["registry: set, then checked"] =
        PatchFile("reg-set.bin", RegistryPatch("Ready", "1"));
    patches["registry: emptied, then checked"] =
        PatchFile("reg-empty.bin", RegistryPatch("Path", ""));
  }
  return patches;
}

// The registry both registry patches start from: Path is set, Ready not.
std::string StartingRegistry(Ctx& c) {
  c.registry = c.root + "/values.reg";
  Write(c.registry, std::string("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\") +
                        kRegKey + "]\r\n\"Path\"=\"C:\\\\App\"\r\n");
  Write(c.app + "/lib.dll", "old library");
  return "";
}

// A tmpfs of its own at root/name: size and options as mount -o takes them.
std::string MountTmpfs(const Ctx& c, const std::string& name,
                       const std::string& options) {
  std::string at = c.root + "/" + name;
  fs::create_directories(at);
  if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("cannot mount a tmpfs: ") + strerror(errno);
  return "";
}

// --- The table ---------------------------------------------------------------

std::vector<Row> Rows() {
  auto demo = [](Ctx& c) {
    CopyDemo(c.app);
    return std::string();
  };
  return {
      {"a plain old folder", "demo", 0, demo, 0},
      {"a link that leads nowhere where a new file goes", "demo", 0,
       [](Ctx& c) {
         CopyDemo(c.app);
         fs::create_directories(c.app + "/說明");
         fs::create_symlink("/nonexistent", c.app + "/說明/使用說明.txt");
         return std::string();
       },
       kMsgStructure},
      {"a link that leads nowhere named BACKUP", "demo", 0,
       [](Ctx& c) {
         CopyDemo(c.app);
         fs::create_symlink("/nonexistent", c.app + "/BACKUP");
         return std::string();
       },
       kMsgCannotUpdate},
      {"a link that leads nowhere named PATCH0.TMP", "demo", 0,
       [](Ctx& c) {
         CopyDemo(c.app);
         fs::create_symlink("/nonexistent", c.app + "/PATCH0.TMP");
         return std::string();
       },
       kMsgStagingFolder},
      {"a link that leads nowhere where a patched file is", "demo", 0,
       [](Ctx& c) {
         CopyDemo(c.app);
         fs::remove(c.app + "/readme.txt");
         fs::create_symlink("/nonexistent", c.app + "/readme.txt");
         return std::string();
       },
       kMsgRequiredMissing},
      {"a link to a file where a removed file is", "demo", 0,
       [](Ctx& c) {
         CopyDemo(c.app);
         Write(c.root + "/elsewhere.log", "kept elsewhere");
         fs::remove(c.app + "/docs/changes.log");
         fs::create_symlink(c.root + "/elsewhere.log",
                            c.app + "/docs/changes.log");
         return std::string();
       },
       0},
      {"a file system with 3 inodes free", "demo", kRoot | kMounts,
       [](Ctx& c) {
         std::string why = MountTmpfs(c, "fs", "size=16m,nr_inodes=64");
         if (!why.empty()) return why;
         c.app = c.root + "/fs/app";
         CopyDemo(c.app);
         struct statvfs v;
         for (int i = 0; statvfs(c.app.c_str(), &v) == 0 && v.f_ffree > 3; i++)
           Write(c.root + "/fs/filler" + std::to_string(i), "");
         return v.f_ffree == 3 ? std::string() : "could not leave 3 inodes";
       },
       kMsgDiskFull},
      {"ext4 whose only free blocks are root's reserve, as root", "demo",
       kRoot | kMounts,
       [](Ctx& c) {
         std::string img = c.root + "/ext4.img", at = c.root + "/fs";
         fs::create_directories(at);
         Write(img, "");
         if (truncate(img.c_str(), 16 << 20) != 0 ||
             system(("mkfs.ext4 -q -F -m 40 -b 1024 '" + img +
                     "' >/dev/null 2>&1").c_str()) != 0)
           return std::string("mkfs.ext4 is missing or failed");
         if (system(("mount -o loop '" + img + "' '" + at + "' 2>/dev/null")
                        .c_str()) != 0)
           return std::string("no loop device to mount an ext4 image on");
         c.app = at + "/app";
         CopyDemo(c.app);
         struct statvfs v;
         int fd = open((at + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
         std::string block(1024, 'f');
         for (int round = 0; fd >= 0 && round < 8 &&
                             statvfs(at.c_str(), &v) == 0 && v.f_bavail > 0;
              round++) {
           for (unsigned long k = 0; k < v.f_bavail; k++)
             if (write(fd, block.data(), block.size()) != (ssize_t)block.size())
               break;
           fsync(fd);
         }
         if (fd >= 0) close(fd);
         if (statvfs(at.c_str(), &v) != 0 || v.f_bavail != 0 ||
             v.f_bfree < 1000)
           return std::string("could not fill the image to its reserve");
         return std::string();
       },
       0},
      {"a 12 MiB file to patch, TMPDIR on a 4 MiB tmpfs", "big",
       kRoot | kMounts,
       [](Ctx& c) {
         std::string why = MountTmpfs(c, "tmp", "size=4m");
         c.tmpdir = c.root + "/tmp";
         Write(c.app + "/big.bin", BigOld());
         return why;
       },
       0},
      {"folders with the sticky bit, run as nobody, the old files root's",
       "demo", kRoot,
       [](Ctx& c) {
         CopyDemo(c.app);
         chmod(c.root.c_str(), 0755);
         for (const char* d : {"", "/data", "/docs"})
           chmod((c.app + d).c_str(), 01777);
         c.run_as = kNobody;
         return std::string();
       },
       kMsgReplaceFailed},
      {"folders with the sticky bit, run as nobody, the files nobody's",
       "demo", kRoot,
       [](Ctx& c) {
         CopyDemo(c.app);
         chmod(c.root.c_str(), 0755);
         ChownTree(c.app, kNobody);
         lchown(c.app.c_str(), 0, 0);
         for (const char* d : {"", "/data", "/docs"})
           chmod((c.app + d).c_str(), 01777);
         c.run_as = kNobody;
         return std::string();
       },
       0},
      {"a second registry script checks a value the first sets",
       "registry: set, then checked", 0, StartingRegistry, 0},
      {"the first registry script empties a value the second checks",
       "registry: emptied, then checked", 0, StartingRegistry,
       kMsgRegistryFolder},
      {"an immutable file to patch, as root", "demo", kRoot,
       [](Ctx& c) {
         CopyDemo(c.app);
         return SetFlags(c.app + "/readme.txt", FS_IMMUTABLE_FL)
                    ? std::string()
                    : "the file system takes no immutable flag";
       },
       kMsgReplaceFailed},
      {"an immutable file to patch, as its owner", "demo", kRoot,
       [](Ctx& c) {
         CopyDemo(c.app);
         chmod(c.root.c_str(), 0755);
         ChownTree(c.app, kNobody);
         c.run_as = kNobody;
         return SetFlags(c.app + "/data/engine.bin", FS_IMMUTABLE_FL)
                    ? std::string()
                    : "the file system takes no immutable flag";
       },
       kMsgReplaceFailed},
      {"an append-only file to remove", "demo", kRoot,
       [](Ctx& c) {
         CopyDemo(c.app);
         return SetFlags(c.app + "/docs/changes.log", FS_APPEND_FL)
                    ? std::string()
                    : "the file system takes no append-only flag";
       },
       kMsgReplaceFailed},
      {"an immutable target folder", "demo", kRoot,
       [](Ctx& c) {
         CopyDemo(c.app);
         return SetFlags(c.app, FS_IMMUTABLE_FL)
                    ? std::string()
                    : "the file system takes no immutable flag";
       },
       kMsgStagingFolder},
      {"an append-only subfolder", "demo", kRoot,
       [](Ctx& c) {
         CopyDemo(c.app);
         return SetFlags(c.app + "/data", FS_APPEND_FL)
                    ? std::string()
                    : "the file system takes no append-only flag";
       },
       kMsgReplaceFailed},
      {"a read-only file system", "demo", kRoot | kMounts,
       [](Ctx& c) {
         std::string why = MountTmpfs(c, "fs", "size=4m");
         if (!why.empty()) return why;
         c.app = c.root + "/fs/app";
         CopyDemo(c.app);
         std::string at = c.root + "/fs";
         if (mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
                   nullptr) != 0)
           return std::string("cannot remount read-only");
         return std::string();
       },
       kMsgStagingFolder},
  };
}

// Runs check or apply in a child on a fresh copy of the row's state. The
// status, or kSkipped with the reason in *report.
int RunInChild(const Row& row, bool check, std::string* report) {
  ScratchDir dir;
  const std::string patch = Patches().at(row.patch);
  int p[2];
  if (pipe(p) != 0) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(p[0]);
    auto say = [&](const std::string& s, int status) {
      if (write(p[1], s.data(), s.size()) < 0) _exit(99);
      _exit(status);
    };
    if ((row.needs & kMounts) &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
      say(std::string("no mount namespace: ") + strerror(errno), kSkipped);
    Ctx c;
    c.root = dir.path();
    c.app = c.root + "/app";
    std::string why = row.setup(c);
    if (!why.empty()) {
      ClearFlags(c.root);
      say(why, kSkipped);
    }
    std::vector<std::string> args = {patch, c.app, "--json"};
    if (!c.registry.empty()) {
      args.push_back("--registry");
      args.push_back(c.registry);
      chmod(c.registry.c_str(), 0666);
    }
    if (!c.tmpdir.empty()) setenv("TMPDIR", c.tmpdir.c_str(), 1);
    const std::string before = Snap(c.root);
    if (c.run_as && (setgroups(0, nullptr) != 0 || setegid(c.run_as) != 0 ||
                     seteuid(c.run_as) != 0))
      say("cannot become the user", 98);
    Outcome o = CallCli(check ? CheckMain : ApplyMain, args);
    if (c.run_as && (seteuid(0) != 0 || setegid(0) != 0)) _exit(97);
    std::string out = o.out + o.err;
    // check changes nothing; the registry file apply alone writes back.
    if (check && Snap(c.root) != before) out += "\ncheck changed the folder";
    ClearFlags(c.root);
    say(out, check && Snap(c.root) != before ? 96 : o.status);
  }
  close(p[1]);
  report->clear();
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
    report->append(buf, (size_t)n);
  close(p[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

class CheckPredictsApply : public testing::TestWithParam<Row> {};

TEST_P(CheckPredictsApply, OnAFreshCopyOfTheState) {
  const Row& row = GetParam();
  if ((row.needs & (kRoot | kMounts)) && geteuid() != 0)
    GTEST_SKIP() << "needs root (" << row.what << ")";
  std::string checked_report, applied_report;
  int checked = RunInChild(row, true, &checked_report);
  if (checked == kSkipped) GTEST_SKIP() << checked_report;
  int applied = RunInChild(row, false, &applied_report);
  if (applied == kSkipped) GTEST_SKIP() << applied_report;
  EXPECT_EQ(checked, applied) << "check:\n"
                              << checked_report << "\napply:\n"
                              << applied_report;
  EXPECT_EQ(applied, row.apply) << applied_report;
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
  std::string n;
  for (const char* p = info.param.what; *p; p++)
    n += isalnum((unsigned char)*p) ? *p : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(States, CheckPredictsApply, testing::ValuesIn(Rows()),
                         RowName);

}  // namespace
