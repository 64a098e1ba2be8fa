// selfpatch apply on target folders that are not what the patch expects:
// names the user cannot read or move, files where folders belong, FIFOs,
// sockets and devices under a patched or a backup name. Each gives a
// message code and, on stderr, the system's cause; none blocks; the folder
// ends as it was. And the rights of the files a run replaces or creates.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/output.h"
#include "maker/write/format/container_writer.h"
#include "maker/write/format/payload_builder.h"
#include "messages/codes.h"
#include "support/apply_fixture.h"
#include "support/cli_call.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kV1 = "the first version of the library";
const std::string kV2 = "the second version of the library, better";
const uid_t kNobody = 65534;

std::string WritePatch(const ScratchDir& dir) {
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(ChainEntry("a.dll", {kV1, kV2}));
  b.AddPatched(ChainEntry("lib\\b.dll", {kV1, kV2}));
  writer::NewFile nf;
  nf.name = "sub\\n.txt";
  nf.data = "a new file";
  b.AddNewFile(nf);
  writer::Bytes file = writer::WritePatchFile(
      writer::ToBytes("MZ stub"), b.BuildBytes(), writer::ContainerOptions());
  std::string path = dir.Path("patch.exe");
  std::ofstream f(path, std::ios::binary);
  f.write((const char*)file.data(), (std::streamsize)file.size());
  return path;
}

// Names with their kind, and the bytes of regular files; never opens
// anything else (a FIFO would block the test itself).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    struct stat st;
    lstat(e.path().c_str(), &st);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[rel] = S_ISDIR(st.st_mode) ? "folder" : "special";
    }
  }
  return out;
}

// Runs apply in English as an ordinary user: root reads and moves
// whatever it likes, so rights only show without it. A run that blocks is
// ended by an alarm and fails the test instead of hanging it.
Outcome ApplyAsUser(const ScratchDir& dir, const std::vector<std::string>& args) {
  if (geteuid() == 0) {
    chmod(dir.path().c_str(), 0755);
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      lchown(e.path().c_str(), kNobody, kNobody);
    lchown(dir.path().c_str(), kNobody, kNobody);
  }
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return {-1, "", "no pipe"};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fd[0]);
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(99);
    alarm(20);
    SetLang(Lang::kEn);
    Outcome r = CallCli(ApplyMain, args);
    std::string report = r.out + '\x1f' + r.err;
    if (write(pipe_fd[1], report.data(), report.size()) < 0) _exit(98);
    _exit(r.status);
  }
  close(pipe_fd[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;)
    report.append(buf, (size_t)n);
  close(pipe_fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  size_t cut = report.find('\x1f');
  r.out = report.substr(0, cut);
  r.err = cut == std::string::npos ? "" : report.substr(cut + 1);
  return r;
}

bool MakeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof a.sun_path) return false;
  strcpy(a.sun_path, path.c_str());
  bool ok = bind(fd, (sockaddr*)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(TargetStates, EachGivesItsCodeAndTheSystemsCause) {
  const struct State {
    const char* what;
    std::function<bool(const ScratchDir&)> setup;  // false: cannot be made here
    MsgCode code;
    const char* cause;  // a part of the cause line
  } states[] = {
      {"an unreadable file",
       [](const ScratchDir& d) { return chmod(d.Path("app/a.dll").c_str(), 0) == 0; },
       kMsgReadSourceFailed, "/app/a.dll': Permission denied"},
      {"a FIFO under a patched name",
       [](const ScratchDir& d) {
         fs::remove(d.Path("app/a.dll"));
         return mkfifo(d.Path("app/a.dll").c_str(), 0644) == 0;
       },
       kMsgReadSourceFailed, "/app/a.dll': is a FIFO, not a regular file"},
      {"a socket under a patched name",
       [](const ScratchDir& d) {
         fs::remove(d.Path("app/a.dll"));
         return MakeSocket(d.Path("app/a.dll"));
       },
       kMsgReadSourceFailed, "/app/a.dll': is a socket, not a regular file"},
      {"a device under a patched name",
       [](const ScratchDir& d) {
         fs::remove(d.Path("app/a.dll"));
         // The node of /dev/null: it would read as empty, never as the file.
         return mknod(d.Path("app/a.dll").c_str(), S_IFCHR | 0666,
                      makedev(1, 3)) == 0;
       },
       kMsgReadSourceFailed, "is a character device, not a regular file"},
      {"a folder under a patched name",
       [](const ScratchDir& d) {
         fs::remove(d.Path("app/a.dll"));
         d.MakeFolder("app/a.dll");
         return true;
       },
       kMsgRequiredMissing, "/app/a.dll': is a folder, not a file"},
      {"a file where a patched file's folder belongs",
       [](const ScratchDir& d) {
         fs::remove_all(d.Path("app/lib"));
         d.Write("app/lib", "x");
         return true;
       },
       kMsgRequiredMissing,
       "Not a directory ('" },
      {"a file where a new file's folder belongs",
       [](const ScratchDir& d) {
         d.Write("app/sub", "x");
         return true;
       },
       kMsgStructure, "/app/sub' is a file where a folder is needed)"},
      {"a read-only subfolder",
       [](const ScratchDir& d) {
         return chmod(d.Path("app/lib").c_str(), 0555) == 0;
       },
       kMsgReplaceFailed, "/app/BAK/lib/b.dll': Permission denied"},
      {"a FIFO at the backup path",
       [](const ScratchDir& d) {
         d.MakeFolder("app/BAK/lib");
         return mkfifo(d.Path("app/BAK/lib/b.dll").c_str(), 0644) == 0;
       },
       kMsgReplaceFailed, "/app/BAK/lib/b.dll' is a FIFO)"},
  };
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    ScratchDir dir;
    std::string patch = WritePatch(dir);
    dir.Write("app/a.dll", kV1);
    dir.Write("app/lib/b.dll", kV1);
    if (!st.setup(dir)) {
      ADD_FAILURE() << "could not set up: " << strerror(errno);
      continue;
    }
    auto before = Tree(dir.Path("app"));
    Outcome r = ApplyAsUser(dir, {patch, dir.Path("app")});
    EXPECT_EQ(r.status, st.code) << r.out << r.err;
    // The run's failure, then the cause on the line after it.
    size_t cause = r.err.find("selfpatch apply: cause: ");
    ASSERT_NE(cause, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(st.cause, cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("selfpatch apply:"), cause) << r.err;
    EXPECT_EQ(Tree(dir.Path("app")), before);
    chmod(dir.Path("app/lib").c_str(), 0755);
  }
}

// A replaced file keeps the permission bits (and, when root applies, the
// owner) of the file it replaces; a new file gets the umask's default.
TEST(TargetStates, ReplacedFilesKeepTheirRightsNewFilesTakeTheUmask) {
  ScratchDir dir;
  std::string patch = WritePatch(dir);
  dir.Write("app/a.dll", kV1);
  dir.Write("app/lib/b.dll", kV1);
  chmod(dir.Path("app/a.dll").c_str(), 0751);
  chmod(dir.Path("app/lib/b.dll").c_str(), 0600);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(dir.Path("app/a.dll").c_str(), kNobody, kNobody), 0);
  }
  mode_t saved = umask(027);
  Outcome r = CallCli(ApplyMain, {patch, dir.Path("app")});
  umask(saved);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(dir.Read("app/a.dll"), kV2);
  struct stat st;
  ASSERT_EQ(stat(dir.Path("app/a.dll").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  if (root) {
    EXPECT_EQ(st.st_uid, kNobody);
  }
  ASSERT_EQ(stat(dir.Path("app/lib/b.dll").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir.Path("app/sub/n.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
