// The bootstrap script the loader applies with --bootstrap: the service's own
// script, held to its contract, written for the target schema with nothing of
// the schema's name able to reach a comment.

#include <gtest/gtest.h>

#include "cmd/qarn-stage/bootstrap_script.h"
#include "cmd/qarn-stage/provenance.h"
#include "internal/pgstore/bootstrap_contract.h"

namespace qarnstage {
namespace {

TEST(BootstrapScript, IsTheServicesScriptWrittenForTheTargetSchema) {
  EXPECT_TRUE(pgstore::checkBootstrapContract(kBootstrapScript));
  auto script = BootstrapFor("shop_1");
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(script->find("qarn_backup"), std::string::npos);
  EXPECT_EQ(script->find("--"), std::string::npos) << "no comment is left";
  EXPECT_NE(script->find("CREATE SCHEMA IF NOT EXISTS \"shop_1\";"), std::string::npos);
  EXPECT_NE(script->find("CREATE TABLE IF NOT EXISTS \"shop_1\"._zem_backup_sync_state ("), std::string::npos);
  EXPECT_NE(script->find("ADD COLUMN IF NOT EXISTS conversions_json jsonb"), std::string::npos);
  EXPECT_NE(BootstrapFor("a\"b")->find("\"a\"\"b\"._zem_backup_files"), std::string::npos);
}

}  // namespace
}  // namespace qarnstage
