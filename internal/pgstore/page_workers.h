// The threads that share the work on one page of a staging: the caller runs
// a batch of independent tasks and takes part in it, and the batch is done
// when Run returns. The threads live as long as the PageWorkers (one staging)
// and sleep between batches. One caller at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pgstore {

class PageWorkers {
 public:
  // `threads` counts the caller: 1 runs every task on the caller's thread.
  explicit PageWorkers(int threads);
  PageWorkers(const PageWorkers&) = delete;
  PageWorkers& operator=(const PageWorkers&) = delete;
  ~PageWorkers();

  // The threads of the cores this process may run on, at most `most`.
  static int UsableThreads(int most);

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(0) to task(count - 1), each once, in any order and on any of
  // the threads, and returns when all have finished.
  void Run(std::size_t count, const std::function<void(std::size_t)>& task);

 private:
  void work();
  // Takes and runs tasks of the current batch until none is left.
  void drain(std::unique_lock<std::mutex>& held);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::size_t running_ = 0;  // tasks taken and not yet finished
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace pgstore
