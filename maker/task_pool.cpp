/*
 * Runs submitted tasks on a fixed set of worker threads, each worker taking the front urgent task
 * before any normal one. One mutex guards both queues, the stop flag and the finished-task count;
 * work_cv_ wakes workers, done_cv_ wakes callers of WaitAfter.
 */
#include "maker/task_pool.h"

#include <chrono>

namespace maker {

TaskPool::TaskPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; i++) workers_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    urgent_.clear();
    normal_.clear();
  }
  work_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void TaskPool::Submit(std::function<void()> task, bool urgent) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    (urgent ? urgent_ : normal_).push_back(std::move(task));
  }
  work_cv_.notify_one();
}

uint64_t TaskPool::Generation() {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

void TaskPool::WaitAfter(uint64_t generation, int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                    [&] { return generation_ != generation; });
}

void TaskPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_cv_.wait(lock, [&] {
        return stop_ || !urgent_.empty() || !normal_.empty();
      });
      // Stop is checked before the queues, so a worker exits even while tasks remain queued.
      if (stop_) return;
      std::deque<std::function<void()>>& q = urgent_.empty() ? normal_ : urgent_;
      task = std::move(q.front());
      q.pop_front();
    }
    task();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted only after the task has run, so a waiter that sees a new generation also sees that
      // task's results.
      generation_++;
    }
    done_cv_.notify_all();
  }
}

}  // namespace maker
