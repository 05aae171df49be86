/*
 * Hands out a table's pages while a worker thread prepares the following one. Caller and worker
 * meet in four fields guarded by mutex: a cursor moves from wanted to reading to readyFor, and its
 * page arrives in ready; changed announces each step. Both threads read through the same function,
 * which holds the connection for one page at a time, so other users of the connection get their
 * turn between pages.
 */
#include "internal/platform/format.h"
#include "internal/sqlitesource/page_reader_state.h"

namespace sqlitesource {

PageReader::State::State(std::shared_ptr<Connection> connection, std::string table, platform::Context ctx,
                         platform::CancelFunc cancel, PageQuery query)
    : connection(std::move(connection)),
      table(std::move(table)),
      ctx(std::move(ctx)),
      cancel(std::move(cancel)),
      query(std::move(query)) {}

// The order matters: cancelling comes first so that the join need not wait for a whole page, and
// the join comes before Release because the worker may still be using the statements.
PageReader::State::~State() {
  cancel();
  {
    // Set under the mutex, or the worker could test stopping, miss the change and then sleep
    // through the notice.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (worker.joinable()) worker.join();
  // ctx is cancelled by now, so this hold needs a context of its own.
  const auto background = platform::Context::Background();
  Connection::Hold hold(*connection, background);
  query.Release(hold);
}

bool PageReader::State::asked(const std::string& cursor) const {
  return wanted == cursor || reading == cursor || readyFor == cursor;
}

platform::Result<pgstore::TypedPage> PageReader::State::Take(const std::string& cursor) {
  // worker is tested without the lock, so calls to Take must come one at a time.
  if (!worker.joinable()) return takeFirst(cursor);
  std::unique_lock lock(mutex);
  // A cursor other than the one read ahead replaces wanted; a page already being read is finished
  // first and then overwritten in ready.
  if (!asked(cursor)) {
    wanted = cursor;
    changed.notify_all();
  }
  changed.wait(lock, [&] { return readyFor == cursor; });
  auto page = std::move(*ready);
  ready.reset();
  readyFor.reset();
  // After a failed page nothing is wanted and the slots are empty, so asking for the same cursor
  // again reads it again.
  if (page && !page->NextCursor.empty()) {
    wanted = page->NextCursor;
    changed.notify_all();
  }
  if (page) handedOut += static_cast<std::int64_t>(page->RowCount());
  return page;
}

platform::Result<pgstore::TypedPage> PageReader::State::takeFirst(const std::string& cursor) {
  auto page = read(cursor);
  if (!page) return page;
  handedOut += static_cast<std::int64_t>(page->RowCount());
  if (!page->NextCursor.empty()) {
    wanted = page->NextCursor;
    worker = std::thread([this] { work(); });
  }
  return page;
}

void PageReader::State::work() {
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return stopping || wanted.has_value(); });
    if (stopping) return;
    reading = std::move(wanted);
    // A moved-from optional still has a value, so without the reset the loop would read again at
    // once.
    wanted.reset();
    // Unlocked during the read so that Take can leave a new cursor meanwhile. Only this thread
    // writes reading.
    lock.unlock();
    auto page = read(*reading);
    lock.lock();
    readyFor = std::move(reading);
    reading.reset();
    ready = std::move(page);
    changed.notify_all();
  }
}

platform::Result<pgstore::TypedPage> PageReader::State::read(const std::string& cursor) {
  auto page = [&]() -> platform::Result<pgstore::TypedPage> {
    if (auto err = ctx.err()) return platform::Fail(*err);
    Connection::Hold hold(*connection, ctx);
    return query.Read(hold, cursor);
  }();
  if (!page) return platform::Fail(platform::Errorf("read SQLite table %q: %w", {table, page.error()}));
  return page;
}

PageReader::PageReader(std::unique_ptr<State> stateOwned) : state(std::move(stateOwned)) {}
PageReader::~PageReader() = default;

platform::Result<protocol::RowPage> PageReader::Fetch(const std::string& cursor) {
  QARN_ASSIGN_OR_RETURN(const pgstore::TypedPage page, state->Take(cursor));
  return pgstore::ExchangePage(page);
}

platform::Result<pgstore::TypedPage> PageReader::FetchTyped(const std::string& cursor) { return state->Take(cursor); }

pgstore::PageSource PageReader::AsPageSource() {
  // The function keeps a bare pointer to this reader and must not be called after the reader is
  // gone.
  return [this](const std::string& cursor) { return Fetch(cursor); };
}

pgstore::TypedPageSource PageReader::AsTypedPageSource() {
  return [this](const std::string& cursor) { return FetchTyped(cursor); };
}

std::int64_t PageReader::RowsHandedOut() const { return state->handedOut.load(); }

}  // namespace sqlitesource
