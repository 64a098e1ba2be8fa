// What the flushes of an apply run cost: the same many-file patch applied
// with the native table and with one whose flushes return at once, rounds
// alternating, in one run.
//
//   flush_bench [FILES] [ROUNDS] [WORK]
//     FILES   files in the old version (default 1000): half patched, a
//             fifth removed, and 30% as many new files, in ten folders
//     ROUNDS  applies per table (default 5); the median is reported
//     WORK    scratch folder on the disk to measure (default
//             build/bench-flush); a tmpfs would show no cost at all
//
// Each apply starts from the old tree laid out afresh, then sync(), so the
// layout's own writes are not charged to the first flush. Wall time: a
// flush waits for the disk, not the processor.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "apply/apply_run.h"
#include "cli/commands.h"
#include "cli/patch_session.h"

namespace fs = std::filesystem;

namespace {

int g_file_flushes, g_folder_flushes;
const Platform* g_native;

bool CountFile(PlatformFile f) {
  g_file_flushes++;
  return g_native->flush_file(f);
}
bool CountFolder(const char* p) {
  g_folder_flushes++;
  return g_native->flush_folder(p);
}
bool SkipFile(PlatformFile f) {
  g_file_flushes++;
  return f != 0;
}
bool SkipFolder(const char* p) {
  g_folder_flushes++;
  return p != 0;
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string Bytes(std::mt19937* rng, size_t n) {
  std::string s(n, 0);
  for (char& c : s) c = (char)((*rng)() & 0xFF);
  return s;
}

void Put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), (long)data.size());
}

void MakeTrees(const fs::path& work, int files) {
  std::mt19937 rng(20261212);
  fs::remove_all(work / "old");
  fs::remove_all(work / "new");
  for (int i = 0; i < files; i++) {
    std::string name = "dir" + std::to_string(i % 10) + "/file" +
                       std::to_string(i) + ".bin";
    std::string data = Bytes(&rng, 4096 + (size_t)(rng() % 8192));
    Put(work / "old" / name, data);
    if (i % 10 < 5) {  // patched: a few pieces changed, a tail added
      for (size_t k = 0; k < data.size(); k += 1500) data[k] ^= 0x5A;
      Put(work / "new" / name, data + Bytes(&rng, 200));
    } else if (i % 10 < 8) {  // unchanged
      Put(work / "new" / name, data);
    }  // else removed
  }
  for (int i = 0; i < files * 3 / 10; i++)
    Put(work / "new" / ("added" + std::to_string(i % 10)) /
            ("new" + std::to_string(i) + ".bin"),
        Bytes(&rng, 4096));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  fs::path work = fs::absolute(argc > 3 ? argv[3] : "build/bench-flush");
  if (files < 10 || rounds < 1) {
    fprintf(stderr, "usage: flush_bench [FILES>=10] [ROUNDS>=1] [WORK]\n");
    return 2;
  }
  fs::create_directories(work);
  MakeTrees(work, files);
  std::string patch = (work / "patch.bin").string();
  std::string old_dir = (work / "old").string(), new_dir = (work / "new").string();
  const char* make_argv[] = {"--old", old_dir.c_str(), "--new", new_dir.c_str(),
                             "-o",    patch.c_str(),   "--quiet"};
  if (CmdMake(7, (char**)make_argv) != 0) {
    fprintf(stderr, "flush_bench: the patch could not be made\n");
    return 1;
  }

  g_native = PlatformNative();
  Platform flushing = *g_native, unflushed = *g_native;
  flushing.flush_file = CountFile;
  flushing.flush_folder = CountFolder;
  unflushed.flush_file = SkipFile;
  unflushed.flush_folder = SkipFolder;

  std::vector<double> with, without;
  int file_flushes = 0, folder_flushes = 0;
  fs::path target = work / "target";
  for (int r = 0; r < 2 * rounds; r++) {
    // Alternate which table goes first, so drift on a shared machine
    // falls on both.
    bool flush = (r % 2 == 0) == ((r / 2) % 2 == 0);
    fs::remove_all(target);
    fs::copy(work / "old", target, fs::copy_options::recursive);
    sync();
    g_file_flushes = g_folder_flushes = 0;
    PatchSessionUseTable(flush ? &flushing : &unflushed);
    double t0 = Now();
    MsgCode rc;
    {
      PatchSession ps;
      rc = ps.Open("flush_bench", patch.c_str(), target.string().c_str(),
                   stderr);
      if (rc == kOk) rc = ApplyRun(ps.s());
    }
    double took = Now() - t0;
    if (rc != kOk) {
      fprintf(stderr, "flush_bench: apply gave %d\n", (int)rc);
      return 1;
    }
    (flush ? with : without).push_back(took);
    if (flush) {
      file_flushes = g_file_flushes;
      folder_flushes = g_folder_flushes;
    }
  }
  PatchSessionUseTable(nullptr);
  fs::remove_all(target);

  double a = Median(with), b = Median(without);
  int patched = files / 2, added = files * 3 / 10, removed = files / 5;
  printf("files: %d old (%d patched, %d removed), %d new\n", files, patched,
         removed, added);
  printf("flushes per apply: %d files, %d folders\n", file_flushes,
         folder_flushes);
  printf("apply, median of %d: %.1f ms with flushes, %.1f ms without\n",
         rounds, a * 1000, b * 1000);
  printf("ratio with/without: %.2fx; %.2f ms per file flushed\n", a / b,
         file_flushes ? (a - b) * 1000 / file_flushes : 0.0);
  return 0;
}
