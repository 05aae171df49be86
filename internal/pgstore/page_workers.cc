#include "internal/pgstore/page_workers.h"

#include <sched.h>

#include <algorithm>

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

int PageWorkers::UsableThreads(int most) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp(cores, 1, most);
}

void PageWorkers::Run(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::unique_lock held(mutex_);
  task_ = &task;
  next_ = 0;
  count_ = count;
  if (!workers_.empty()) wake_.notify_all();
  drain(held);
  finished_.wait(held, [&] { return running_ == 0; });
  task_ = nullptr;
}

void PageWorkers::drain(std::unique_lock<std::mutex>& held) {
  while (task_ != nullptr && next_ < count_) {
    const std::size_t index = next_++;
    const std::function<void(std::size_t)>& task = *task_;
    ++running_;
    held.unlock();
    task(index);
    held.lock();
    if (--running_ == 0 && next_ >= count_) finished_.notify_all();
  }
}

void PageWorkers::work() {
  std::unique_lock held(mutex_);
  while (true) {
    wake_.wait(held, [&] { return stopping_ || (task_ != nullptr && next_ < count_); });
    if (stopping_) return;
    drain(held);
  }
}

}  // namespace pgstore
