/*
 * Each batch is a counter under one mutex: a thread holding the lock takes index `next`, drops the
 * lock while the task runs, and retakes it to count the task off. A Batch lives on its caller's
 * stack and other threads reach it through `open_` only while it has untaken tasks, so Run waits
 * for `running` to reach zero before it returns. A worker that finds nothing open parks on its own
 * semaphore. `waking_` counts workers released but not yet back under the lock, which keeps takers
 * from waking two sleepers for one task.
 */
#include "internal/pgstore/page_workers.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <semaphore>
#include <thread>

namespace pgstore {

struct PageWorkers::Worker {
  std::counting_semaphore<> woken{0};
  std::thread thread;
};

PageWorkers::PageWorkers(int threads) {
  CPU_ZERO(&usable_);
  if (sched_getaffinity(0, sizeof usable_, &usable_) != 0) CPU_ZERO(&usable_);
  for (int i = 1; i < threads; ++i) {
    auto& worker = *workers_.emplace_back(std::make_unique<Worker>());
    worker.thread = std::thread([this, &worker] { work(worker); });
  }
}

PageWorkers::~PageWorkers() {
  {
    std::lock_guard held(mutex_);
    stopping_ = true;
  }
  for (const auto& worker : workers_) worker->woken.release();
  for (const auto& worker : workers_) worker->thread.join();
}

PageWorkers& PageWorkers::Shared() {
  static PageWorkers shared(UsableThreads(std::numeric_limits<int>::max()));
  return shared;
}

int PageWorkers::UsableThreads(int most) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp(cores, 1, most);
}

void PageWorkers::Run(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  Batch batch{&task, count, sched_getcpu()};
  std::unique_lock held(mutex_);
  if (count > 1 && !workers_.empty()) open_.push_back(&batch);
  while (batch.next < batch.count) runOne(batch, held);
  batch.finished.wait(held, [&] { return batch.running == 0; });
}

void PageWorkers::runOne(Batch& batch, std::unique_lock<std::mutex>& held) {
  const std::size_t index = batch.next++;
  // The batch leaves the queue with its last index, so that a worker taking the front of `open_`
  // finds a task there. A batch that was not queued is simply not found.
  if (batch.next == batch.count) std::erase(open_, &batch);
  ++batch.running;
  // All woken here rather than each by the one woken before: a worker can
  // take a third of a millisecond to wake, as long as a task of a page.
  while (Worker* sleeper = sleeperToWake()) {
    held.unlock();
    wake(*sleeper, batch.callerCpu);
    held.lock();
  }
  held.unlock();
  (*batch.task)(index);
  held.lock();
  // The batch's caller may go (and the batch with it) once this is seen.
  if (--batch.running == 0 && batch.next == batch.count) batch.finished.notify_all();
}

PageWorkers::Worker* PageWorkers::sleeperToWake() {
  // With five tasks and one just taken, four are untaken: successive calls hand out sleepers until
  // `waking_` is four or none sleep.
  std::size_t untaken = 0;
  for (const Batch* open : open_) untaken += open->count - open->next;
  if (untaken <= waking_ || asleep_.empty()) return nullptr;
  Worker* sleeper = asleep_.back();
  asleep_.pop_back();
  ++waking_;
  return sleeper;
}

void PageWorkers::wake(Worker& worker, int callerCpu) const {
  cpu_set_t allowed = usable_;
  for (const int away : {sched_getcpu(), callerCpu}) {
    if (away < 0 || !CPU_ISSET(away, &allowed)) continue;
    CPU_CLR(away, &allowed);
    // Better on a CPU that is busy than not at all.
    if (CPU_COUNT(&allowed) == 0) CPU_SET(away, &allowed);
  }
  if (CPU_COUNT(&allowed) > 0) (void)pthread_setaffinity_np(worker.thread.native_handle(), sizeof allowed, &allowed);
  worker.woken.release();
}

void PageWorkers::work(Worker& self) {
  std::unique_lock held(mutex_);
  while (!stopping_) {
    if (open_.empty()) {
      asleep_.push_back(&self);
      held.unlock();
      // The semaphore keeps a release that comes between the unlock and this line, so the wake-up
      // is not lost.
      self.woken.acquire();
      held.lock();
      // The destructor releases workers without counting them in `waking_`, hence no decrement
      // when stopping.
      if (!stopping_) --waking_;
      continue;
    }
    runOne(*open_.front(), held);
  }
}

}  // namespace pgstore
