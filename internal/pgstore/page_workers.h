// Threads that share out batches of independent tasks, the work on the pages
// of stagings above all: a caller runs a batch and takes part in it, and the
// batch is done when Run returns. Any number of callers may run batches at once; their tasks
// are taken first come, first served. Shared() is the one set of threads of
// the process, which every staging uses, so that K stagings at once do not
// bring K sets of threads of their own. The threads sleep between batches
// and live as long as the PageWorkers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pgstore {

class PageWorkers {
 public:
  // `threads` counts a caller: 1 runs every task on the caller's thread.
  explicit PageWorkers(int threads);
  PageWorkers(const PageWorkers&) = delete;
  PageWorkers& operator=(const PageWorkers&) = delete;
  ~PageWorkers();

  // The workers of the process: as many threads, a caller counted, as the
  // process has cores to run on. Made at the first call.
  static PageWorkers& Shared();

  // The threads of the cores this process may run on, at most `most`.
  static int UsableThreads(int most);

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(0) to task(count - 1), each once, in any order and on any of
  // the threads, the caller's included, and returns when all have finished.
  void Run(std::size_t count, const std::function<void(std::size_t)>& task);

 private:
  struct Batch {
    const std::function<void(std::size_t)>* task;
    std::size_t count;
    std::size_t next = 0;     // the first task not yet taken
    std::size_t running = 0;  // tasks taken and not yet finished
    std::condition_variable finished;
  };

  void work();
  // Runs one task of `batch`, the first not yet taken. REQUIRES: `held`
  // holds mutex_ and the batch has a task not yet taken.
  void runOne(Batch& batch, std::unique_lock<std::mutex>& held);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch*> open_;  // the batches with tasks not yet taken, oldest first
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace pgstore
