// The restore digest of a stage table's rows as a binary COPY yields them,
// hashed a batch behind the reading: the reader copies each row's fields into
// the current batch and goes on reading while a thread of the hasher's own
// hashes the batches before, in order. At most two batches are held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/pgclient/copy_out.h"
#include "internal/pgstore/projection.h"
#include "internal/platform/error.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

class RestoreHashing {
 public:
  // Rows of the columns of `table` (a row's fields in column order), each
  // field hashed as hashRestoredField does with the column's projection.
  // The references must outlive the hasher.
  RestoreHashing(std::string_view table, const std::vector<protocol::Column>& columns,
                 const std::vector<ColumnProjection>& projections);
  ~RestoreHashing();  // stops the hashing thread
  RestoreHashing(const RestoreHashing&) = delete;
  RestoreHashing& operator=(const RestoreHashing&) = delete;

  // Takes the next row; the first hashing error of the rows before, once it
  // is known.
  platform::Result<void> Add(const pgclient::CopyRow& row);
  // The restore digest of every row added, or the first hashing error.
  platform::Result<std::string> Finish();

 private:
  struct Field {
    std::size_t offset = 0;
    std::int32_t length = -1;
  };
  struct Batch {
    std::string bytes;
    std::vector<Field> fields;
  };

  void hand(Batch batch);
  void work();
  void hashBatch(const Batch& batch);
  std::optional<platform::Error> error() const;

  std::string_view table_;
  const std::vector<protocol::Column>& columns_;
  const std::vector<ColumnProjection>& projections_;
  std::vector<unsigned> types_;
  protocol::Hasher hasher_;
  Batch filling_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> queued_;
  bool closed_ = false;
  bool idle_ = true;
  std::optional<platform::Error> error_;
  std::jthread worker_;
};

}  // namespace pgstore
