// Threads that share out batches of independent tasks, the work on the pages
// of stagings above all: a caller runs a batch and takes part in it, and the
// batch is done when Run returns. Any number of callers may run batches at once; their tasks
// are taken first come, first served. Shared() is the one set of threads of
// the process, which every staging uses, so that K stagings at once do not
// bring K sets of threads of their own. The threads sleep between batches
// and live as long as the PageWorkers.
//
// A thread that takes a task wakes as many sleeping workers as there are
// tasks that no thread has taken and no woken worker is coming for, and keeps
// them off its own CPU and that of the batch's caller. Linux may run a woken
// thread on its waker's CPU, where it preempts the waker (virtualised kernels
// that pack threads onto few CPUs do so almost always): the caller would
// lose a task's time for every worker it woke.
#pragma once

#include <sched.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
  struct Worker;
  struct Batch {
    const std::function<void(std::size_t)>* task;
    std::size_t count;
    int callerCpu;            // where the caller was when it began the batch
    std::size_t next = 0;     // the first task not yet taken
    std::size_t running = 0;  // tasks taken and not yet finished
    std::condition_variable finished;
  };

  void work(Worker& self);
  // Runs one task of `batch`, the first not yet taken, having woken the
  // sleeping workers that the tasks still to be taken need. REQUIRES: `held`
  // holds mutex_ and the batch has a task not yet taken.
  void runOne(Batch& batch, std::unique_lock<std::mutex>& held);
  // A sleeping worker, counted as coming, if the tasks not yet taken need
  // one more. REQUIRES: mutex_ is held.
  Worker* sleeperToWake();
  // Wakes `worker`, which may not run on this thread's CPU or `callerCpu`
  // while the process has other CPUs to run it on.
  void wake(Worker& worker, int callerCpu) const;

  cpu_set_t usable_;  // the CPUs the process could run on when the workers began
  std::mutex mutex_;
  std::deque<Batch*> open_;     // the batches with tasks not yet taken, oldest first
  std::vector<Worker*> asleep_;  // the workers waiting to be woken
  std::size_t waking_ = 0;       // the workers woken and not yet back at the tasks
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace pgstore
