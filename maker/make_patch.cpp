#include "maker/make_patch.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <set>
#include <stdexcept>

#include "maker/encode/delta_encoder.h"
#include "maker/encode/file_queue.h"
#include "maker/encode/file_result.h"
#include "maker/progress_line.h"
#include "maker/sources/job_sources.h"
#include "maker/sources/source_plan.h"
#include "maker/sources/span_context.h"
#include "maker/task_pool.h"
#include "maker/walk/file_list.h"
#include "maker/walk/groups.h"
#include "maker/walk/load_manifest.h"
#include "maker/walk/payload_name.h"
#include "maker/walk/versions.h"
#include "maker/write/file_entry.h"
#include "maker/write/format/payload_builder.h"
#include "maker/write/group_entries.h"
#include "maker/write/patch_file.h"
#include "maker/write/payload_items.h"
#include "maker/write/payload_out.h"
#include "maker/write/payload_text.h"
#include "maker/write/stub_check.h"
#include "maker/write/stub_manifest.h"

namespace maker {

namespace {

enum { kMaxVersions = 20 };

// The delta encoder's settings for a run of `files` files on `threads`
// threads.
DeltaOptions EncoderOptions(const MakeOptions& o, size_t files, int threads) {
  DeltaOptions dopt;
  dopt.search_level = o.stored ? 6 : std::min(6, std::max(o.level, 1));
  dopt.zopfli_judge = o.zopfli && !o.stored;
  // Who asks for zopfli asks for the smallest patch: search wide too.
  if (dopt.zopfli_judge) dopt.effort = 2;
  // Threads beyond one per file judge a file's candidates side by side.
  const int file_threads = JobCount(o.jobs, files);
  dopt.threads = std::max(1, threads / file_threads);
  // Not from the budget: the patch's bytes never depend on it.
  if (o.stream_file) dopt.stream_file = o.stream_file;
  dopt.stream_file = std::min<uint64_t>(dopt.stream_file, kMaxFileSize + 1);
  return dopt;
}

}  // namespace

// The stages in order. Encoding and writing overlap: the writer takes each
// file's entry, in payload order, as soon as it and those before it are
// done.
MakeReport MakePatch(const MakeOptions& o) {
  if (o.old_dirs.empty()) throw MakeError("no old version given (--old)");
  if (o.old_dirs.size() > kMaxVersions)
    throw MakeError("at most " + std::to_string((int)kMaxVersions) +
                    " old versions; " + std::to_string(o.old_dirs.size()) +
                    " given");
  if (o.new_dir.empty()) throw MakeError("no new version given (--new)");
  if (o.out.empty()) throw MakeError("no output given (-o)");
  if (o.level < 0 || o.level > 9) throw MakeError("--level takes 0 to 9");
  if (o.parse_rounds < 0 || o.parse_rounds > 15)
    throw MakeError("--parse-rounds takes 0 to 15");
  auto say = [&](const std::string& s) {
    if (o.progress) o.progress(s);
  };

  // Walk: the version folders, the manifest, the texts and the stub.
  say("reading the version folders");
  Versions v;
  ReadVersions(o, &v);
  std::string backup_default;
  Manifest man = LoadManifest(o, &backup_default);
  std::string notice, description;
  if (!o.notice_file.empty())
    notice = PayloadText(ReadFileText(o.notice_file), o.notice_file, true);
  if (!o.description_file.empty())
    description = PayloadText(ReadFileText(o.description_file),
                              o.description_file, false);
  std::vector<uint8_t> stub;
  if (!o.stub.empty()) {
    stub = ReadFileBytes(o.stub);
    CheckStub(stub, o.stub);
  }
  if (o.elevate && o.stub.empty())
    throw MakeError("--elevate needs a stub (--stub) whose manifest it raises");
  if (o.elevate) ElevateStub(&stub, o.stub);

  // Pair: the new version's files as jobs, and the paths it lost.
  FileList files;
  ListFiles(v, &man, &files);
  const std::vector<FileJob>& jobs = files.jobs;

  // Sources: where each file comes from in each old version.
  say("finding where the files come from");
  PlanInput pin;
  for (const Tree& t : v.olds) pin.olds.push_back(&t);
  pin.now = &v.now;
  pin.group_of = [&](const std::string& p) { return PlaceFile(man, p).group; };
  SourcePlan plan = PlanSources(pin);
  const SourcesOf sources_of = [&](const FileJob& j) {
    return plan.Of(v.now.IndexOf(j.now));
  };
  SettleSources(jobs, sources_of, o.warn);
  const RelOf rel_of = [&](const std::string& p) { return PlaceFile(man, p).rel; };
  // The old versions' content, for sources that join several files.
  SpanContext span_ctx;
  const SpanContext* spans = nullptr;
  if (!o.classic) {
    say("indexing the old files' content");
    IndexSpans(v.olds, pin.group_of, &span_ctx);
    spans = &span_ctx;
  }

  // Write: the order of the payload.
  const std::vector<PayloadItem> items = PayloadOrder(man, &files);

  // Encode: the files a few at a time, on the pool's threads.
  const int threads = JobCount(o.jobs, 1 << 20);
  const DeltaOptions dopt = EncoderOptions(o, jobs.size(), threads);
  const uint64_t budget = o.memory ? o.memory : (uint64_t)threads * kMemoryPerJob;

  // Progress over the bytes of the whole tree.
  uint64_t total_bytes = 0;
  for (const FileJob& j : jobs) total_bytes += JobBytes(j, sources_of(j));
  uint64_t done_bytes = 0;
  uint64_t entry_bytes = 0;  // of a new file going into the payload
  const auto t0 = std::chrono::steady_clock::now();
  auto shown_at = t0 - std::chrono::seconds(1);

  TaskPool pool(threads);
  FileQueue queue(jobs, sources_of, dopt, threads, budget, &pool, rel_of, spans);
  auto show = [&](bool now) {
    if (!o.progress) return;
    auto t = std::chrono::steady_clock::now();
    if (!now && t - shown_at < std::chrono::milliseconds(250)) return;
    shown_at = t;
    uint64_t done = done_bytes + entry_bytes + queue.partial_bytes();
    done = std::min(done, total_bytes);
    double secs = std::chrono::duration<double>(t - t0).count();
    o.progress(ProgressLine(done, total_bytes, queue.written(), jobs.size(), secs));
  };

  MakeReport rep;
  std::set<std::string> moved_from;
  // The patch file, front to back, beside its name; a failure anywhere
  // removes it, and only the finished file is moved into place.
  try {
    PatchFile file(o.out);
    file.Append(stub.data(), stub.size());
    PayloadOut payload(o, &file, stub, (uint16_t)notice.size(),
                       (uint16_t)description.size(), &pool);
    payload.Add(notice + description);
    // The line is there from the start, whether or not the first file is
    // done by the time the writer first waits for one.
    show(true);
    for (const PayloadItem& it : items) {
      if (it.kind == kHead) {
        payload.Add(GroupHeadBytes(man, it.group, backup_default));
      } else if (it.kind == kEnd) {
        payload.Add(GroupEndBytes());
      } else if (it.kind == kRemovedItem) {
        payload.Add(writer::EncodeRemovedEntry(
            PayloadName(files.removed[it.group][it.index])));
        rep.removed++;
      } else if (it.kind == kRegistryItem) {
        payload.Add(RegistryEntryBytes(man.groups[it.group].registry[it.index]));
        rep.registry++;
      } else {
        FileResult& r = queue.Wait(it.index, [&]() { show(false); });
        const FileJob& job = jobs[it.index];
        WriteFileEntry(job, &r, v.now, &payload, &moved_from, &rep,
                       [&](size_t n) {
                         entry_bytes += n;
                         show(false);
                       });
        entry_bytes = 0;
        done_bytes += JobBytes(job, sources_of(job));
        queue.Written();
        show(false);
      }
    }
    payload.Finish(&rep, say);
    rep.file_size = stub.size() + rep.container_size;
    if (rep.patched + rep.added + rep.removed + rep.registry == 0 && o.warn)
      o.warn("the patch changes nothing: every file is the same in the old "
             "and new versions");
    // A patch with its applier is a program: runnable as any other.
    file.Commit(!stub.empty());
  } catch (const std::length_error&) {
    throw MakeError("the payload would be 4 GiB or more");
  } catch (const std::bad_alloc&) {
    throw MakeError("not enough memory to make the patch");
  }
  return rep;
}

}  // namespace maker
