/*
 * Hashes table rows on a second thread while the caller goes on reading. Add copies fields into
 * filling_, hand moves a full batch to queued_, and work takes batches out in order for hashBatch,
 * which feeds hasher_. The mutex guards the queue, the flags and the error. filling_ is used
 * without it, so Add and Finish belong to one thread, Finish after the last Add.
 */
#include "internal/pgstore/restore_hashing.h"

namespace pgstore {
namespace {

// A batch is handed over once it holds this many bytes of fields.
constexpr std::size_t kBatchBytes = 256 << 10;
constexpr std::size_t kMostQueued = 2;

}  // namespace

RestoreHashing::RestoreHashing(std::string_view table, const std::vector<protocol::Column>& columns,
                               const std::vector<ColumnProjection>& projections)
    : table_(table),
      columns_(columns),
      projections_(projections),
      hasher_(protocol::NewTableHasher(table, columns)),
      worker_([this] { work(); }) {}

RestoreHashing::~RestoreHashing() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queued_.clear();
  }
  // worker_ is declared last, so it is joined before the members its thread uses are destroyed.
  changed_.notify_all();
}

std::optional<platform::Error> RestoreHashing::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

platform::Result<void> RestoreHashing::Add(const pgclient::CopyRow& row) {
  // Set before the first batch is handed over, because the worker reads it without the lock.
  if (types_.empty()) types_.assign(row.Types.begin(), row.Types.end());
  for (const pgclient::CopyField& field : row.Fields) {
    filling_.fields.push_back({filling_.bytes.size(), field.length});
    if (!field.IsNull()) filling_.bytes.append(field.Bytes());
  }
  // Tested after a whole row, so no batch splits one. Counting the Field records lets rows of
  // NULLs fill a batch too.
  if (filling_.bytes.size() + filling_.fields.size() * sizeof(Field) < kBatchBytes) return {};
  hand(std::exchange(filling_, Batch{}));
  if (auto failed = error()) return platform::Fail(std::move(*failed));
  return {};
}

platform::Result<std::string> RestoreHashing::Finish() {
  hand(std::exchange(filling_, Batch{}));
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the last batch may still be in hashBatch, which idle_ tells.
  changed_.wait(lock, [&] { return (queued_.empty() && idle_) || error_; });
  if (error_) return platform::Fail(*error_);
  return protocol::SumHex(hasher_);
}

// Queues the batch, waiting while two wait to be hashed.
void RestoreHashing::hand(Batch batch) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queued_.size() < kMostQueued || error_; });
  if (error_) return;
  queued_.push_back(std::move(batch));
  changed_.notify_all();
}

void RestoreHashing::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closed_ || !queued_.empty(); });
    if (closed_) return;
    Batch batch = std::move(queued_.front());
    queued_.pop_front();
    idle_ = false;
    changed_.notify_all();
    lock.unlock();
    hashBatch(batch);
    lock.lock();
    idle_ = true;
    changed_.notify_all();
  }
}

void RestoreHashing::hashBatch(const Batch& batch) {
  const std::size_t width = columns_.size();
  for (std::size_t i = 0; i < batch.fields.size(); ++i) {
    const Field& field = batch.fields[i];
    // With 3 columns, field 7 is column 1 of row 2, counting from 0.
    const std::size_t c = i % width;
    const pgclient::CopyField bytes{batch.bytes.data() + field.offset, field.length};
    if (auto hashed = hashRestoredField(hasher_, table_, columns_[c], projections_[c], types_[c], bytes); !hashed) {
      std::lock_guard lock(mutex_);
      error_ = std::move(hashed).error();
      queued_.clear();
      changed_.notify_all();
      return;
    }
  }
}

}  // namespace pgstore
