// Objects of one test alone: a name no other test or user uses, and a schema
// under that name that the test creates and drops again with all it holds.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "internal/pgstore/names.h"
#include "internal/platform/numbers.h"
#include "internal/platform/random.h"
#include "tests/integration/own_server.h"
#include "tests/integration/staging_support.h"

namespace stagetest {

// The run's own prefix, "<tag>_" and 16 random hexadecimal digits.
inline std::string UniqueName(const std::string& tag) {
  std::array<std::uint8_t, 8> bytes{};
  EXPECT_TRUE(platform::SecureRandom(bytes).has_value());
  return pgtest::OwnName(tag + "_" +
                         platform::HexBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

class OwnSchema {
 public:
  explicit OwnSchema(const std::string& tag) : name_(UniqueName(tag)) {
    Sql("CREATE SCHEMA " + pgstore::QuoteIdentifier(name_));
  }
  ~OwnSchema() { Sql("DROP SCHEMA " + pgstore::QuoteIdentifier(name_) + " CASCADE"); }
  OwnSchema(const OwnSchema&) = delete;
  OwnSchema& operator=(const OwnSchema&) = delete;

  const std::string& name() const { return name_; }
  // The ordinary tables in the schema.
  std::int64_t Tables() const {
    return pgtest::Count("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                         "WHERE n.nspname = $1 AND c.relkind = 'r'",
                         {name_});
  }

 private:
  std::string name_;
};

}  // namespace stagetest
