// The target's name comes from the server, and asking for it leaves the
// connection to the statements after it.

#include <gtest/gtest.h>

#include "cmd/qarn-stage/target_name.h"
#include "tests/integration/pg_support.h"

namespace qarnstage {
namespace {

TEST(TargetName, NamesTheServersAddressAndKeepsTheConnection) {
  QARN_REQUIRE_PG();
  auto pool = pgtest::NewPool("qarn_test_target_name", 1);
  const std::string name = TargetName(platform::Context::Background(), *pool, "s");
  EXPECT_TRUE(name.starts_with("schema s of database ")) << name;
  EXPECT_NE(name.find(" on 127.0.0.1:"), std::string::npos) << name;
  EXPECT_EQ(pool->stats().Open, 1) << "the connection was given up";
}

}  // namespace
}  // namespace qarnstage
