// The files being encoded: started on the pool's threads in payload order,
// as many at once as the memory budget allows, and taken by the writer one
// after another in the same order. A file waits in memory for the ones
// before it, so the files in flight are bounded in number too.
#ifndef SELFPATCH_MAKER_ENCODE_FILE_QUEUE_H
#define SELFPATCH_MAKER_ENCODE_FILE_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "maker/encode/delta_encoder.h"
#include "maker/encode/file_result.h"
#include "maker/sources/job_sources.h"
#include "maker/sources/span_context.h"
#include "maker/task_pool.h"
#include "maker/walk/file_list.h"
#include "maker/walk/groups.h"

namespace maker {

// The default budget of the files in flight, per thread: room for a file
// of a few MiB with its suffix array, and for many small ones.
const uint64_t kMemoryPerJob = 96ull << 20;
// Files started but not yet written, at most: their results wait in memory
// for the ones before them.
const size_t kMaxFilesInFlight = 1024;
// From this much to read (new and old), a file's own search and checks use
// every thread.
const uint64_t kLargeJob = 4ull << 20;

// The threads for `work` tasks: as asked (0: one per processor), at most
// one per task.
int JobCount(int asked, size_t work);

// The bytes a file's encoding reads: the new file and, per old version,
// the largest file it may be made from.
uint64_t JobBytes(const FileJob& job, const FileSources& sources);

class FileQueue {
 public:
  // All but the pool are the caller's and must outlive the queue's tasks,
  // that is, the pool. dopt.threads: per file; a large file's search and
  // checks take `threads`.
  FileQueue(const std::vector<FileJob>& jobs, const SourcesOf& sources_of,
            const DeltaOptions& dopt, int threads, uint64_t budget,
            TaskPool* pool, const RelOf& rel_of, const SpanContext* spans);
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;

  // Starts files while the files in flight leave room for them in the
  // budget; one alone always may start.
  void Start();
  // The result of file i, the next to write, once done; idle is called
  // between looks. Valid until Written.
  FileResult& Wait(size_t i, const std::function<void()>& idle);
  // File i is in the patch: its memory is free, and more files start.
  void Written();

  // Files written so far.
  size_t written() const { return head_; }
  // Bytes of the work done on the files in flight, as they report it.
  uint64_t partial_bytes() const;

 private:
  struct Slot {
    FileResult result;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> partial{0};  // bytes of the file's work done
    uint64_t est = 0;
  };

  const std::vector<FileJob>& jobs_;
  const SourcesOf& sources_of_;
  const DeltaOptions dopt_;
  const int threads_;
  const uint64_t budget_;
  TaskPool* pool_;
  const RelOf* rel_of_;
  const SpanContext* spans_;
  // The files in flight, file i at i % kMaxFilesInFlight.
  std::vector<std::shared_ptr<Slot>> slots_;
  size_t next_ = 0;  // the next file to start
  size_t head_ = 0;  // the next file to write; [head_, next_) are in flight
  uint64_t in_flight_ = 0;
  std::shared_ptr<Slot> taken_;  // file head_'s, between Wait and Written
};

}  // namespace maker

#endif
