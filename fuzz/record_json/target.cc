// The record JSON readers: any text gives a record or an error, never a crash;
// a record read writes again, and what it writes reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "internal/protocol/json.h"

namespace {

template <protocol::JSONRecord T>
void readWriteRead(std::string_view json) {
  const platform::Result<T> record = protocol::FromJSON<T>(json);
  if (!record) {
    FUZZ_CHECK(!record.error().message().empty(), "an error says what is wrong");
    return;
  }
  FUZZ_CHECK(json.find('\0') == std::string_view::npos, "a text with a NUL byte is no JSON");
  const platform::Result<std::string> written = protocol::ToJSON(*record);
  FUZZ_CHECK(written.has_value(), "a record read from JSON holds valid UTF-8 and writes");
  const platform::Result<T> back = protocol::FromJSON<T>(*written);
  FUZZ_CHECK(back.has_value() && *back == *record, "the writer's output reads back as the record: " + *written);
}

}  // namespace

// The first byte picks the record; the rest is the JSON text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: readWriteRead<protocol::SQLiteValue>(json); break;
    case 1: readWriteRead<protocol::Column>(json); break;
    case 2: readWriteRead<protocol::ViewDescriptor>(json); break;
    case 3: readWriteRead<protocol::ViewColumn>(json); break;
    case 4: readWriteRead<protocol::ViewJoin>(json); break;
    case 5: readWriteRead<protocol::TableReference>(json); break;
    case 6: readWriteRead<protocol::Expression>(json); break;
    default: readWriteRead<protocol::Literal>(json); break;
  }
  return 0;
}
