// Column type mapping: any table, column name and declared type maps to one of
// the six types or is refused; the params-JSON column is text.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/support/check.h"
#include "fuzz/support/fuzz_input.h"
#include "internal/pgstore/mapping.h"
#include "internal/pgstore/projection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> kTypes = {"text", "jsonb", "smallint", "bigint", "double precision", "bytea"};
  fuzz::FuzzInput in(data, size);
  const std::string table = in.Choice({"_params", "qarn_space_rooms", "sys_auth_api_clients"});
  protocol::Column column;
  column.Name = in.Choice({"value", "rooms_height", "api_clients_scopes"});
  column.DeclaredType = in.Rest();
  const platform::Result<std::string> type = pgstore::postgresType(table, column);
  if (type) FUZZ_CHECK(kTypes.contains(*type), "a mapped type is one of the six: " + *type);
  if (pgstore::isParamsJSONValue(table, column)) FUZZ_CHECK(type && *type == "text", "the params-JSON column is text");
  const std::string_view trimmed = pgstore::trimUnicodeSpace(column.DeclaredType);
  FUZZ_CHECK(std::string_view(column.DeclaredType).find(trimmed) != std::string_view::npos, "trimming keeps a piece of the text");
  (void)pgstore::upperForWords(column.DeclaredType);
  return 0;
}
