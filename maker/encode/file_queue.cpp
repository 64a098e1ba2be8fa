/*
 * Encodes files on a task pool ahead of the writer, limited by kMaxFilesInFlight and by a memory
 * budget built from WorkingSet estimates. Start submits jobs in order into a ring of slots indexed
 * modulo kMaxFilesInFlight. Wait(i) keeps starting work until slot i is done, then moves that slot
 * out; Written must follow each Wait to give back its estimate, advance head_ and start more.
 * Failures arrive as the result's error or bug text, not as exceptions.
 */
#include "maker/encode/file_queue.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "maker/encode/file_encode.h"
#include "maker/encode/large_file.h"
#include "maker/walk/tree.h"

namespace maker {

namespace {

// A bound of the memory a file's encoding takes, result included: the new
// and old contents, and the largest old one's index (a suffix array of four
// bytes per byte below dopt.large_file, block hashes above), with the
// candidates and their streams.
uint64_t WorkingSet(const FileJob& job, const FileSources& sources,
                    const DeltaOptions& dopt) {
  uint64_t olds = 0, largest = 0;
  ForEachOld(sources, [&](const TreeFile& f) {
    olds += f.size;
    largest = std::max<uint64_t>(largest, f.size);
  });
  // A new file is read into the payload piece by piece when written.
  if (olds == 0) return 1 << 16;
  const uint64_t n = job.now->size;
  if (Streamed(job, sources, dopt)) return dopt.stream_table + (16 << 20);
  // Example below large_file with n, olds and largest all 1 MiB: 1+1+5+2+1 = 10 MiB.
  if (std::max(n, largest) >= dopt.large_file)
    return n + olds + largest / 4 + n / 2 + (8 << 20);
  return n + olds + 5 * largest + 2 * n + (1 << 20);
}

}  // namespace

int JobCount(int asked, size_t work) {
  // hardware_concurrency may return 0, which the next line turns into 1.
  int n = asked > 0 ? asked : (int)std::thread::hardware_concurrency();
  if (n < 1) n = 1;
  // Never more threads than work items, and at least one even for none.
  if ((size_t)n > work) n = (int)std::max<size_t>(work, 1);
  return n;
}

uint64_t JobBytes(const FileJob& job, const FileSources& sources) {
  uint64_t n = job.now->size;
  ForEachOld(sources, [&](const TreeFile& f) { n += f.size; });
  return n;
}

FileQueue::FileQueue(const std::vector<FileJob>& jobs, const SourcesOf& sources_of,
                     const DeltaOptions& dopt, int threads, uint64_t budget,
                     TaskPool* pool, const RelOf& rel_of, const SpanContext* spans)
    : jobs_(jobs),
      sources_of_(sources_of),
      dopt_(dopt),
      threads_(threads),
      budget_(budget),
      pool_(pool),
      rel_of_(&rel_of),
      spans_(spans),
      slots_(std::min(jobs.size(), kMaxFilesInFlight)) {}

void FileQueue::Start() {
  while (next_ < jobs_.size() && next_ - head_ < kMaxFilesInFlight) {
    const FileJob* job = &jobs_[next_];
    FileSources sources = sources_of_(*job);
    uint64_t est = WorkingSet(*job, sources, dopt_);
    // When nothing unwritten is in flight the job starts even over budget, so a file larger than
    // the whole budget still runs, alone.
    if (next_ > head_ && in_flight_ + est > budget_) break;
    auto slot = std::make_shared<Slot>();
    slot->est = est;
    // The loop bound keeps fewer than kMaxFilesInFlight unwritten jobs, so this index never lands
    // on a slot still in use.
    slots_[next_ % kMaxFilesInFlight] = slot;
    in_flight_ += est;
    next_++;
    DeltaOptions jopt = dopt_;
    // A large file's search and checks run on every thread.
    uint64_t bytes = JobBytes(*job, sources);
    if (bytes >= kLargeJob) jopt.threads = threads_;
    std::string path = job->path();
    const RelOf* rel_of = rel_of_;
    const SpanContext* spans = spans_;
    // The task holds its own slot pointer and copies of sources and options, so it does not depend
    // on the queue's state while it runs.
    pool_->Submit([slot, job, sources, jopt, bytes, path, rel_of,
                   spans]() mutable {
      jopt.progress = [slot, bytes](const char* stage, uint64_t d,
                                    uint64_t t) {
        double f = t ? (double)d / (double)t : 1.0;
        // Matching fills the first half and checking the second: checking with d=1, t=4 gives
        // f=0.625, so 800 bytes report 500.
        if (!strcmp(stage, "checking")) f = 0.5 + f / 2; else f = f / 2;
        slot->partial = (uint64_t)(f * (double)bytes);
      };
      FileResult& r = slot->result;
      try {
        r = EncodeFile(*job, sources, jopt, *rel_of, spans);
      } catch (const MakeError& e) {
        r.error = e.what();
      } catch (const std::logic_error& e) {
        r.bug = e.what();
      } catch (const std::bad_alloc&) {
        r.error = path + ": not enough memory to encode it";
      } catch (const std::exception& e) {
        r.error = path + ": " + e.what();
      }
      slot->done = true;
    }, false);
  }
}

FileResult& FileQueue::Wait(size_t i, const std::function<void()>& idle) {
  for (;;) {
    // The generation is read before the done check, so a task finishing between the check and the
    // wait still wakes it; otherwise it waits at most the bound of 200.
    uint64_t gen = pool_->Generation();
    Start();
    if (slots_[i % kMaxFilesInFlight]->done) break;
    idle();
    pool_->WaitAfter(gen, 200);
  }
  taken_ = std::move(slots_[i % kMaxFilesInFlight]);
  return taken_->result;
}

void FileQueue::Written() {
  in_flight_ -= taken_->est;
  head_++;
  Start();
  taken_.reset();
}

uint64_t FileQueue::partial_bytes() const {
  uint64_t done = 0;
  // The slot taken by Wait is empty until Written advances head_, hence the null check.
  for (size_t i = head_; i < next_; i++)
    if (slots_[i % kMaxFilesInFlight])
      done += slots_[i % kMaxFilesInFlight]->partial.load();
  return done;
}

}  // namespace maker
