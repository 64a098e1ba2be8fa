// The maker's worker threads: one pool for encoding files and deflating the
// payload, so that the two overlap and the processors stay busy without
// running more threads than asked for.
//
// Tasks are run in the order given, urgent ones first (the payload's parts,
// which free memory when done). The thread that owns the pool waits for
// their results with Generation and WaitAfter: read the generation, look at
// the results, and wait only if nothing it needs has finished since.
#ifndef SELFPATCH_MAKER_TASK_POOL_H
#define SELFPATCH_MAKER_TASK_POOL_H

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace maker {

class TaskPool {
 public:
  explicit TaskPool(int threads);
  // Drops the tasks not yet started and waits for the running ones.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  int threads() const { return (int)workers_.size(); }
  // Tasks must not throw: they keep their own errors.
  void Submit(std::function<void()> task, bool urgent);
  // Counts finished tasks.
  uint64_t Generation();
  // Returns once a task finished after `generation` was read, or after
  // `ms` milliseconds.
  void WaitAfter(uint64_t generation, int ms);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::function<void()>> urgent_, normal_;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace maker

#endif
