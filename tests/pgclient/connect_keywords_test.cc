/*
 * Pins the exact keyword list, order included, that ConnectKeywords builds from a PoolSettings.
 * Connection parameters come first, then the keepalive defaults they do not name, then the
 * run-time parameters, and client_encoding closes the list.
 */
#include "internal/pgclient/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pgclient {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ConnectKeywordsTest, KeepalivesUnlessTheConnectionStringNamesThem) {
  PoolSettings settings;
  settings.ConnParams = {{"host", "db.example"}, {"dbname", "qarn"}};
  settings.RuntimeParams = {{"application_name", "web_zem_qarn_sync"}};
  EXPECT_THAT(ConnectKeywords(settings),
              ElementsAre(Pair("host", "db.example"), Pair("dbname", "qarn"), Pair("keepalives", "1"),
                          Pair("keepalives_idle", "60"), Pair("keepalives_interval", "10"),
                          Pair("keepalives_count", "6"), Pair("application_name", "web_zem_qarn_sync"),
                          Pair("client_encoding", "UTF8")));

  // What the connection string says is kept; only the keywords it does not
  // name are added.
  settings.ConnParams = {{"host", "db.example"}, {"keepalives", "0"}, {"keepalives_idle", "5"}};
  // ElementsAre admits no extra element, so the application_name left over from the first half has
  // to go, or the second list would have one pair too many.
  settings.RuntimeParams.clear();
  EXPECT_THAT(ConnectKeywords(settings),
              ElementsAre(Pair("host", "db.example"), Pair("keepalives", "0"), Pair("keepalives_idle", "5"),
                          Pair("keepalives_interval", "10"), Pair("keepalives_count", "6"),
                          Pair("client_encoding", "UTF8")));
}

}  // namespace
}  // namespace pgclient
