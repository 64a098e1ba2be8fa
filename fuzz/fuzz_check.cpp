// `selfpatch check` over an untrusted payload, compared with `selfpatch
// apply` on the same folders: check runs the apply run over the overlay
// table, apply runs it on the scratch tree (through the guarding table),
// and the two must agree.
//
// The input is the payload after the texts, put into a stored container.
//
// Checks beyond the sanitizers:
//   - the status is 0 or a message code, and the report is UTF-8 and one
//     JSON object;
//   - a dry run changes nothing: every file and folder of the scratch tree
//     stays as it was, byte for byte, and so does the registry;
//   - apply then ends with the same code, the same log and the same
//     outcome for every entry (file and registry alike), unless the scratch
//     disk filled up (38, 39: apply's temporary files count against it,
//     check's do not);
//   - no file handle stays open, no registry key stays open, and no
//     temporary file is left behind.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/cmd_check.h"
#include "cli/patch_session.h"
#include "cli/reg_file.h"
#include "fuzz/fuzz_cli.h"
#include "fuzz/fuzz_support.h"
#include "messages/codes.h"
#include "platform/posix_registry.h"

namespace {

using fuzz_cli::Outcome;

// Every file with its bytes and every folder ("<name>/"), below the root.
void Tree(const std::string& base, const std::string& rel,
          std::map<std::string, std::string>* out) {
  std::string here = rel.empty() ? base : base + "/" + rel;
  DIR* d = opendir(here.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string r = rel.empty() ? e->d_name : rel + "/" + e->d_name;
    struct stat st;
    if (lstat((base + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[r + "/"] = "";
      Tree(base, r, out);
    } else {
      (*out)[r] = std::to_string(st.st_size) + ":" + std::to_string(st.st_mode);
    }
  }
  closedir(d);
}

std::map<std::string, std::string> World() {
  std::map<std::string, std::string> all;
  Tree(FuzzRoot(), "", &all);
  all.erase("tmp/patch.exe");  // the input
  for (const char* f : {"app", "win", "sys", "reg"})
    for (const auto& kv : FuzzFilesBelow(FuzzPath(f)))
      all[std::string(f) + "/" + kv.first] += "=" + kv.second;
  return all;
}

// The loader's or the run's code: a message code in every case.
bool ExpectedCode(int rc) {
  return (rc >= 0 && rc <= 41) || rc == kMsgTooLargeForVolume;
}

// The report without what only one of the two commands has.
std::string Comparable(std::string json) {
  for (const char* key :
       {"  \"command\": ", "  \"space\": ", "  \"not_foreseen\": "}) {
    size_t at = json.find(key);
    if (at != std::string::npos) json.erase(at, json.find('\n', at) + 1 - at);
  }
  return json;
}

// A scratch disk of this size for both runs.
const int64_t kDisk = 8 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  static std::string patch, reg, app, registry, reg_text;
  static std::map<std::string, std::string> world;
  FuzzResetWorld();
  if (patch.empty()) {
    patch = FuzzPath("tmp/patch.exe");
    reg = FuzzPath("tmp/world.reg");
    app = FuzzPath("app");
    reg_text = RegText();
  }
  fuzz_cli::WriteFileOrFail(reg, reg_text);
  fuzz_cli::WriteFileOrFail(
      patch, fuzz_cli::StoredPatch("Notice", "", data, size));
  if (registry.empty()) registry = FuzzRegistryDump();
  if (world.empty()) world = World();
  PatchSessionUseTable(FuzzGuardedPlatform());

  const int fds = FuzzOpenDescriptors();
  FuzzSetWriteBudget(kDisk);
  CheckSetFreeSpaceForTests(kDisk);
  Outcome r =
      fuzz_cli::Run(CheckMain, {patch, app, "--registry", reg, "--json"});
  const int rc = r.status;
  if (getenv("SELFPATCH_FUZZ_VERBOSE"))
    fprintf(stderr, "status %d\n%s%s", rc, r.out.c_str(), r.err.c_str());
  FUZZ_CHECK(ExpectedCode(rc), std::to_string(rc) + "\n" + r.out + r.err);
  size_t bad = 0;
  FUZZ_CHECK(fuzz_cli::ValidUtf8(r.out, &bad),
             "report not UTF-8 at " + std::to_string(bad));
  if (!r.out.empty())
    FUZZ_CHECK(fuzz_cli::ValidJson(r.out, &bad),
               "report not JSON at " + std::to_string(bad) + "\n" + r.out);
  FUZZ_CHECK(FuzzOpenDescriptors() == fds, "a file handle was left open");
  FUZZ_CHECK(PosixRegOpenHandles() == 0, "a registry key was left open");
  FUZZ_CHECK(FuzzRegistryDump() == registry, "the registry changed");
  const std::map<std::string, std::string> now = World();
  if (now != world) {
    std::string diff;
    for (const auto& kv : now)
      if (!world.count(kv.first) || world.at(kv.first) != kv.second)
        diff += "changed or new: " + kv.first + "\n";
    for (const auto& kv : world)
      if (!now.count(kv.first)) diff += "gone: " + kv.first + "\n";
    FuzzFail("the dry run changed the scratch tree", diff);
  }

  // The run itself, on the scratch tree.
  FuzzSetWriteBudget(kDisk);
  Outcome a =
      fuzz_cli::Run(ApplyMain, {patch, app, "--registry", reg, "--json"});
  FuzzSetWriteBudget(-1);
  CheckSetFreeSpaceForTests(-1);
  PatchSessionUseTable(nullptr);
  if (a.status != kMsgDiskFull && a.status != kMsgTempFull) {
    FUZZ_CHECK(a.status == rc, "check predicted " + std::to_string(rc) +
                                   ", apply gave " + std::to_string(a.status) +
                                   "\n" + r.out + a.out);
    FUZZ_CHECK(Comparable(r.out) == Comparable(a.out),
               "check and apply report differently\n" + r.out + a.out);
  }
  return 0;
}
