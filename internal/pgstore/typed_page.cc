#include "internal/pgstore/typed_page.h"

#include <mutex>
#include <optional>
#include <utility>

#include "internal/platform/base64.h"
#include "internal/platform/numbers.h"

namespace pgstore {
namespace {

// The buffers of pages given up, kept for the pages filled next: a page's
// buffers take megabytes, and memory fresh from the system costs a page fault
// per 4 KiB, each flushing the address caches of every core the process runs
// on (a fifth of the SQLite page reader's time on a table of 200 columns).
struct PageBuffers {
  std::vector<TypedValue> values;
  std::vector<std::size_t> rowEnds;
  std::string bytes;
};

// As many as the pages of a few stagings in flight at once.
constexpr std::size_t kMostKept = 16;
// Smaller buffers cost little to allocate afresh.
constexpr std::size_t kLeastKeptBytes = 256 * 1024;

class BufferShelf {
 public:
  // Never destroyed: a page may be given up while the process exits.
  static BufferShelf& Shared() {
    static BufferShelf* const shelf = new BufferShelf;
    return *shelf;
  }

  void Put(PageBuffers&& buffers) {
    std::lock_guard held(mutex_);
    if (kept_.size() < kMostKept) kept_.push_back(std::move(buffers));
  }

  std::optional<PageBuffers> Take() {
    std::lock_guard held(mutex_);
    if (kept_.empty()) return std::nullopt;
    PageBuffers buffers = std::move(kept_.back());
    kept_.pop_back();
    return buffers;
  }

 private:
  std::mutex mutex_;
  std::vector<PageBuffers> kept_;
};

}  // namespace

TypedPage::~TypedPage() {
  if (values_.capacity() * sizeof(TypedValue) + bytes_.capacity() < kLeastKeptBytes) return;
  values_.clear();
  rowEnds_.clear();
  bytes_.clear();
  BufferShelf::Shared().Put({std::move(values_), std::move(rowEnds_), std::move(bytes_)});
}

void TypedPage::addBytes(ValueKind kind, std::string_view bytes) {
  values_.push_back(TypedValue::Of(kind, bytes_.size(), bytes.size()));
  bytes_.append(bytes);
}

void TypedPage::Reserve(std::size_t values, std::size_t rows, std::size_t bytes) {
  if (values_.capacity() == 0 && rowEnds_.capacity() == 0 && bytes_.empty()) {
    if (std::optional<PageBuffers> kept = BufferShelf::Shared().Take()) {
      values_ = std::move(kept->values);
      rowEnds_ = std::move(kept->rowEnds);
      bytes_ = std::move(kept->bytes);
    }
  }
  values_.reserve(values);
  rowEnds_.reserve(rows);
  bytes_.reserve(bytes);
}

TypedPage TypedPage::TakeRows() {
  TypedPage rows;
  rows.values_ = std::exchange(values_, {});
  rows.rowEnds_ = std::exchange(rowEnds_, {});
  rows.bytes_ = std::exchange(bytes_, {});
  return rows;
}

std::span<const TypedValue> TypedPage::Row(std::size_t i) const {
  const std::size_t first = i == 0 ? 0 : rowEnds_[i - 1];
  return std::span(values_).subspan(first, rowEnds_[i] - first);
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
