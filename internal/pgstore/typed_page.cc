#include "internal/pgstore/typed_page.h"

#include <mutex>
#include <optional>
#include <utility>

#include "internal/platform/base64.h"
#include "internal/platform/numbers.h"

namespace pgstore {
namespace {

// As many as the pages of a few stagings in flight at once.
constexpr std::size_t kMostKept = 16;
// Smaller buffers cost little to allocate afresh.
constexpr std::size_t kLeastKeptBytes = 256 * 1024;

// The buffers of pages given up, kept empty for the pages filled next: a
// page's buffers take megabytes, and memory fresh from the system costs a
// page fault per 4 KiB, each flushing the address caches of every core the
// process runs on (a fifth of the SQLite page reader's time on a table of 200
// columns).
class BufferShelf {
 public:
  // Never destroyed: a page may be given up while the process exits.
  static BufferShelf& Shared() {
    static BufferShelf* const shelf = new BufferShelf;
    return *shelf;
  }

  void Put(TypedPage::Buffers&& buffers) {
    buffers.values.clear();
    buffers.rowEnds.clear();
    buffers.bytes.clear();
    std::lock_guard held(mutex_);
    if (kept_.size() < kMostKept) kept_.push_back(std::move(buffers));
  }

  std::optional<TypedPage::Buffers> Take() {
    std::lock_guard held(mutex_);
    if (kept_.empty()) return std::nullopt;
    TypedPage::Buffers buffers = std::move(kept_.back());
    kept_.pop_back();
    return buffers;
  }

 private:
  std::mutex mutex_;
  std::vector<TypedPage::Buffers> kept_;
};

}  // namespace

TypedPage::~TypedPage() {
  if (rows_.values.capacity() * sizeof(TypedValue) + rows_.bytes.capacity() < kLeastKeptBytes) return;
  BufferShelf::Shared().Put(std::move(rows_));
}

void TypedPage::addBytes(ValueKind kind, std::string_view bytes) {
  rows_.values.push_back(TypedValue::Of(kind, rows_.bytes.size(), bytes.size()));
  rows_.bytes.append(bytes);
}

void TypedPage::Reserve(std::size_t values, std::size_t rows, std::size_t bytes) {
  if (rows_.values.capacity() == 0 && rows_.rowEnds.capacity() == 0 && rows_.bytes.empty()) {
    if (std::optional<Buffers> kept = BufferShelf::Shared().Take()) rows_ = std::move(*kept);
  }
  rows_.values.reserve(values);
  rows_.rowEnds.reserve(rows);
  rows_.bytes.reserve(bytes);
}

TypedPage TypedPage::TakeRows() {
  TypedPage rows;
  rows.rows_ = std::exchange(rows_, {});
  return rows;
}

std::span<const TypedValue> TypedPage::Row(std::size_t i) const {
  const std::size_t first = i == 0 ? 0 : rows_.rowEnds[i - 1];
  return std::span(rows_.values).subspan(first, rows_.rowEnds[i] - first);
}

std::string_view KindTag(ValueKind kind) {
  switch (kind) {
    case ValueKind::Integer:
      return "integer";
    case ValueKind::Real:
      return "real";
    case ValueKind::Text:
      return "text";
    case ValueKind::Blob:
      return "blob";
    case ValueKind::Null:
      break;
  }
  return "null";
}

protocol::SQLiteValue ExchangeValue(const TypedPage& page, const TypedValue& value) {
  switch (value.kind()) {
    case ValueKind::Integer:
      return {"integer", std::to_string(value.integer())};
    case ValueKind::Real:
      return {"real", platform::FormatHex(value.Number)};
    case ValueKind::Text:
      return {"text", std::string(page.Bytes(value))};
    case ValueKind::Blob:
      return {"blob", platform::EncodeBase64(page.Bytes(value))};
    case ValueKind::Null:
      break;
  }
  return {"null", ""};
}

protocol::RowPage ExchangePage(const TypedPage& page) {
  protocol::RowPage out{.Table = page.Table, .Columns = page.Columns};
  out.Rows.reserve(page.RowCount());
  for (std::size_t i = 0; i < page.RowCount(); ++i) {
    protocol::Row& row = out.Rows.emplace_back();
    row.reserve(page.Row(i).size());
    for (const TypedValue& value : page.Row(i)) row.push_back(ExchangeValue(page, value));
  }
  out.NextCursor = page.NextCursor;
  out.PageSHA256 = page.PageSHA256;
  return out;
}

void HashTypedValue(protocol::Hasher& dst, const TypedPage& page, const TypedValue& value) {
  switch (value.kind()) {
    case ValueKind::Integer:
      protocol::HashInteger(dst, value.integer());
      return;
    case ValueKind::Real:
      protocol::HashReal(dst, value.Number);
      return;
    case ValueKind::Text:
      protocol::HashText(dst, page.Bytes(value));
      return;
    case ValueKind::Blob:
      protocol::HashBlob(dst, page.Bytes(value));
      return;
    case ValueKind::Null:
      break;
  }
  protocol::HashNull(dst);
}

std::string HashTypedPage(const TypedPage& page) {
  protocol::Hasher hasher;
  protocol::writeFrame(hasher, protocol::kPageDomainTag);
  protocol::writeFrame(hasher, page.Table);
  for (const std::string& name : page.Columns) protocol::writeFrame(hasher, name);
  for (const TypedValue& value : page.Values()) HashTypedValue(hasher, page, value);
  return protocol::SumHex(hasher);
}

}  // namespace pgstore
