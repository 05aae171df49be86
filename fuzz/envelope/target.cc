// The value envelope's reader and writer. The reader takes any text to a value
// or an error; a value read writes, and reads back as itself; the writer's
// output for any value reads back as that value; and the record reader, where
// it accepts the same text, reads the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "fuzz/support/fuzz_input.h"
#include "internal/pgstore/envelope.h"
#include "internal/platform/format.h"
#include "internal/protocol/json.h"

namespace {

std::string describe(const protocol::SQLiteValue& value) { return platform::Sprintf("%#v", {value}); }

void writeRead(const protocol::SQLiteValue& value) {
  const platform::Result<std::string> json = pgstore::encodeEnvelopeJSON(value);
  if (!json) return;  // text that is not valid UTF-8
  const platform::Result<protocol::SQLiteValue> back = pgstore::decodeEnvelopeJSON(*json);
  FUZZ_CHECK(back.has_value() && *back == value, "the envelope of " + describe(value) + " reads back: " + *json);
}

// The record reader knows only the keys "t" and "v"; the envelope also "T" and "V".
bool namesOnlyLowerCaseKeys(std::string_view json) {
  return json.find_first_of("TV") == std::string_view::npos && json.find("\\u0054") == std::string_view::npos &&
         json.find("\\u0056") == std::string_view::npos;
}

void readWrite(std::string_view json) {
  const platform::Result<protocol::SQLiteValue> value = pgstore::decodeEnvelopeJSON(json);
  if (!value) return;
  const platform::Result<std::string> written = pgstore::encodeEnvelopeJSON(*value);
  FUZZ_CHECK(written.has_value(), "a value read from an envelope is valid UTF-8: " + describe(*value));
  writeRead(*value);
  const platform::Result<protocol::SQLiteValue> record = protocol::FromJSON<protocol::SQLiteValue>(json);
  if (record && namesOnlyLowerCaseKeys(json)) {
    FUZZ_CHECK(*record == *value, "both readers read " + describe(*value) + ", not " + describe(*record));
  }
}

}  // namespace

// First byte even: the rest is an envelope's JSON; odd: a value to write.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    readWrite(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    fuzz::FuzzInput in(data + 1, size - 1);
    protocol::SQLiteValue value;
    value.Type = in.Choice({"null", "integer", "real", "text", "blob"});
    value.Value = in.Rest();
    writeRead(value);
  }
  return 0;
}
