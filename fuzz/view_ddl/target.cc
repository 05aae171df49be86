// The view and expression compilers on descriptors decoded from the bytes:
// every statement or expression text they return keeps all source text inside
// quoted tokens and names no empty identifier.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/check.h"
#include "fuzz/support/descriptors.h"
#include "fuzz/support/sql_tokens.h"
#include "internal/pgstore/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string schema = in.Choice({"qarn_backup", "s", "", std::string_view("\0", 1)});
  const protocol::SchemaObject object = fuzz::DecodeView(in);
  if (object.Descriptor.View) {
    const platform::Result<std::string> where = pgstore::compileViewExpression(object.Descriptor.View->Where);
    if (where) fuzz::CheckStatement(*where);
  }
  const platform::Result<std::string> sql = pgstore::createViewSQL(schema, object);
  if (!sql) {
    FUZZ_CHECK(!sql.error().message().empty(), "a refusal says why");
    return 0;
  }
  FUZZ_CHECK(sql->starts_with("CREATE VIEW "), *sql);
  fuzz::CheckStatement(*sql);
  return 0;
}
