#include "internal/pgstore/page_workers.h"

#include <sched.h>

#include <algorithm>
#include <limits>

namespace pgstore {

PageWorkers::PageWorkers(int threads) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

PageWorkers::~PageWorkers() {
  {
    std::lock_guard held(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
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
  Batch batch{&task, count};
  std::unique_lock held(mutex_);
  if (count > 1 && !workers_.empty()) {
    open_.push_back(&batch);
    wake_.notify_all();
  }
  while (batch.next < batch.count) runOne(batch, held);
  batch.finished.wait(held, [&] { return batch.running == 0; });
}

void PageWorkers::runOne(Batch& batch, std::unique_lock<std::mutex>& held) {
  const std::size_t index = batch.next++;
  if (batch.next == batch.count) std::erase(open_, &batch);
  ++batch.running;
  held.unlock();
  (*batch.task)(index);
  held.lock();
  // The batch's caller may go (and the batch with it) once this is seen.
  if (--batch.running == 0 && batch.next == batch.count) batch.finished.notify_all();
}

void PageWorkers::work() {
  std::unique_lock held(mutex_);
  while (true) {
    wake_.wait(held, [&] { return stopping_ || !open_.empty(); });
    if (stopping_) return;
    runOne(*open_.front(), held);
  }
}

}  // namespace pgstore
