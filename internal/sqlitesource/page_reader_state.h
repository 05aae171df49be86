// The inside of a PageReader: the first page asked for is read on the
// caller's thread; once a page with a page after it is handed out, one worker
// thread reads the page asked for, and, once a page is handed out, the page
// after it, while the caller works on the current one. One page is read
// ahead, never more; a table of one page starts no thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/platform/context.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/page_query.h"
#include "internal/sqlitesource/source.h"

namespace sqlitesource {

struct PageReader::State {
  // Destroying the state cancels the worker's read and joins it.
  State(std::shared_ptr<Connection> connection, std::string table, platform::Context ctx, platform::CancelFunc cancel,
        PageQuery query);
  ~State();

  platform::Result<pgstore::TypedPage> Take(const std::string& cursor);

  std::atomic<std::int64_t> handedOut{0};

 private:
  void work();
  platform::Result<pgstore::TypedPage> read(const std::string& cursor);
  // Take before the worker is started: reads on the caller's thread, and
  // starts the worker on the page after it, if there is one.
  platform::Result<pgstore::TypedPage> takeFirst(const std::string& cursor);
  bool asked(const std::string& cursor) const;

  const std::shared_ptr<Connection> connection;
  const std::string table;
  const platform::Context ctx;
  const platform::CancelFunc cancel;
  PageQuery query;

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> wanted;    // the cursor the worker reads next
  std::optional<std::string> reading;   // the cursor it reads now
  std::optional<std::string> readyFor;  // the cursor of `ready`
  std::optional<platform::Result<pgstore::TypedPage>> ready;
  bool stopping = false;
  std::thread worker;  // started by takeFirst
};

}  // namespace sqlitesource
