/*
 * Checks how ParseSettings sorts a connection string, in key/value or URI form, into the parts of
 * PoolSettings. The pool keys become MaxConns and MinConns, connect_timeout becomes
 * ConnectTimeout, application_name goes to RuntimeParams, and the other settings used here stay in
 * ConnParams. Refusals are compared by their full message, which must not give away a password.
 * EffectiveConnectTimeout is applied later, to the settings as they stand then, and supplies the
 * default for a timeout that is not positive.
 */
#include "internal/pgclient/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pgclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseSettings, AcceptedForms) {
  // ConnParams is compared in order, and that order is not the string's: "host=... port=...
  // dbname=d user=u" comes back as user, dbname, host, port. A key in a URI is matched after
  // percent decoding, so pool%5Fmin_conns is pool_min_conns and the value %33 is 3. With several
  // hosts the values become comma lists, and port=5,6 in the query replaces the 5 given beside the
  // first host.
  static const struct Case {
    const char* name;
    const char* dsn;
    Pairs params;
    std::int32_t max;
    std::int32_t min;
    std::chrono::nanoseconds timeout;
    const char* applicationName;  // nullptr: none
  } kCases[] = {
      {"key/value", "host=db.example port=5433 dbname=d user=u",
       {{"user", "u"}, {"dbname", "d"}, {"host", "db.example"}, {"port", "5433"}}, kDefaultMaxConns, 0, 0s,
       nullptr},
      {"key/value with pool keys", "host=h pool_max_conns=7 dbname=d pool_min_conns = 2",
       {{"dbname", "d"}, {"host", "h"}}, 7, 2, 0s, nullptr},
      {"quoted values", R"(host = 'h' password='a b\'c\\' dbname=x\ y)",
       {{"password", R"(a b'c\)"}, {"dbname", "x y"}, {"host", "h"}}, kDefaultMaxConns, 0, 0s, nullptr},
      {"run-time parameter and connect timeout", "host=h application_name=other connect_timeout=7",
       {{"host", "h"}}, kDefaultMaxConns, 0, 7s, "other"},
      {"URL", "postgresql://u:pw@h:5432/d?sslmode=disable",
       {{"user", "u"}, {"password", "pw"}, {"dbname", "d"}, {"host", "h"}, {"port", "5432"}, {"sslmode", "disable"}},
       kDefaultMaxConns, 0, 0s, nullptr},
      {"URL with pool keys first, between and last",
       "postgres://h/d?pool_max_conns=9&sslmode=disable&pool%5Fmin_conns=3&application_name=x",
       {{"dbname", "d"}, {"host", "h"}, {"sslmode", "disable"}}, 9, 3, 0s, "x"},
      {"URL with only a pool key", "postgresql://h/d?pool_min_conns=1", {{"dbname", "d"}, {"host", "h"}},
       kDefaultMaxConns, 1, 0s, nullptr},
      {"empty string", "", {}, kDefaultMaxConns, 0, 0s, nullptr},
      // libpq's reading of a trailing backslash: dropped, not kept.
      {"trailing backslash", R"(host=\)", {{"host", ""}}, kDefaultMaxConns, 0, 0s, nullptr},
      {"trailing backslash in a password", R"(host=h password=abc\)", {{"password", "abc"}, {"host", "h"}},
       kDefaultMaxConns, 0, 0s, nullptr},
      {"value ending at a quote", "host='h'port=5 pool_min_conns='1'dbname=d",
       {{"dbname", "d"}, {"host", "h"}, {"port", "5"}}, kDefaultMaxConns, 1, 0s, nullptr},
      {"later setting wins", "host=a host=b pool_max_conns=1 pool_max_conns=2", {{"host", "b"}}, 2, 0, 0s, nullptr},
      // In a URI the user part runs to an "@" before any "/", so a "?" there starts no query.
      {"URL with a question mark in the password", "postgresql://u:p?pool_max_conns=5@h/d",
       {{"user", "u"}, {"password", "p?pool_max_conns=5"}, {"dbname", "d"}, {"host", "h"}}, kDefaultMaxConns, 0,
       0s, nullptr},
      {"URL with IPv6 hosts and ports", "postgresql://[::1]:5,h2/d?pool_min_conns=2&port=5,6",
       {{"dbname", "d"}, {"host", "::1,h2"}, {"port", "5,6"}}, kDefaultMaxConns, 2, 0s, nullptr},
      {"URL without database", "postgresql://h?pool_max_conns=3&", {{"host", "h"}}, 3, 0, 0s, nullptr},
      {"URL with percent escapes", "postgresql://h/d%3Fx?pool_max_conns=%33",
       {{"dbname", "d?x"}, {"host", "h"}}, 3, 0, 0s, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto settings = ParseSettings(c.dsn);
    ASSERT_TRUE(settings.has_value()) << settings.error().message();
    EXPECT_THAT(settings->ConnParams, ElementsAreArray(c.params));
    EXPECT_EQ(settings->MaxConns, c.max);
    EXPECT_EQ(settings->MinConns, c.min);
    EXPECT_EQ(settings->ConnectTimeout, c.timeout);
    // The absent case is asked with contains, since at() throws for a missing key.
    if (c.applicationName != nullptr) {
      EXPECT_EQ(settings->RuntimeParams.at("application_name"), c.applicationName);
    } else {
      EXPECT_FALSE(settings->RuntimeParams.contains("application_name"));
    }
  }
}

TEST(ParseSettings, Refused) {
  // The string is a std::string because one case holds a NUL byte: "host=h", the NUL and "x" make
  // the 8 bytes passed to its constructor, where a const char* would stop at 6. The messages name
  // the kind of mistake but do not quote the unknown keyword. A hint appears for a near miss such
  // as "hots", not for "bogus".
  static const struct Case {
    std::string dsn;
    const char* error;
  } kCases[] = {
      {"host=h bogus=1", "invalid connection option"},
      {"host=h hots=1", "invalid connection option (did you mean \"host\"?)"},
      {"host=h passwordS3cret=1", "invalid connection option (did you mean \"password\"?)"},
      {"host", "missing \"=\" after a connection keyword"},
      {"host=h dbname='d", "unterminated quoted connection value"},
      {"host=h pool_max_conns=x", "invalid pool_max_conns value"},
      {"host=h pool_min_conns=99999999999", "invalid pool_min_conns value"},
      {"host=h connect_timeout=soon", "invalid connect_timeout value"},
      {"postgresql://h/d?pool_max_conns=", "invalid pool_max_conns value"},
      {"postgresql://h/d?pool_max_conns", "invalid pool_max_conns value"},
      {"postgresql://h/d?pool_max_conns=%zz", "invalid pool_max_conns value"},
      {"postgresql://h/d?bogus=1", "invalid URI query parameter"},
      // A missing "=" glues the value to its keyword.
      {"postgresql://h/d?passwordS3cret", "invalid URI query parameter (did you mean \"password\"?)"},
      {"postgresql://h/d?sslmode=require&sslmdoe=x", "invalid URI query parameter (did you mean \"sslmode\"?)"},
      {std::string("host=h\0x", 8), "connection string contains a NUL byte"},
      // Not a URI: libpq reads a key/value string, whose keyword is not one.
      {" postgres://evil/db=x", "invalid connection option"},
      // Cutting the pool key out leaves no URI behind.
      {"pool_max_conns='2'postgres://evil/db=x", "invalid connection option"},
      {"postgresql://h/d?pool_max_conns=1&&sslmode=disable", "invalid connection URI"},
      {"postgresql://h/d?pool_max_conns=1=2", "invalid pool_max_conns value"},
      {"postgresql://h/d?pool_max_conns=%00", "invalid pool_max_conns value"},
      {"postgresql://h/d?ssl=false", "invalid URI query parameter"},
      {"postgresql://[::1", "invalid connection URI"},
      {"postgresql://h/d?x%zz=1", "invalid connection URI"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dsn);
    auto settings = ParseSettings(c.dsn);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().message(), c.error);
    // In "passwordS3cret" the unknown keyword contains the secret itself, so the hint may show the
    // known keyword it resembles, but not the text that was given.
    EXPECT_EQ(settings.error().message().find("S3cret"), std::string::npos);
  }
}

TEST(ParseSettings, ErrorsDoNotRepeatThePassword) {
  // The password is present while parsing fails in different ways: an unknown option, a bad pool
  // value that is itself the secret, an unclosed IPv6 bracket, a bad percent escape, an open
  // quote, and a keyword without "=". The wording is left open here; what counts is that the
  // secret is not in it.
  for (const char* dsn : {"host=h password=s3cret bogus=1", "postgresql://u:s3cret@h/d?bogus=1",
                          "password=s3cret pool_max_conns=s3cret", "postgresql://user:s3cret@[::1",
                          "postgresql://u:s3cret@h/d?sslmode=%zz", "password='s3cret", "password=s3cret host"}) {
    auto settings = ParseSettings(dsn);
    ASSERT_FALSE(settings.has_value()) << dsn;
    EXPECT_THAT(settings.error().message(), Not(HasSubstr("s3cret")));
  }
}

// Settings are plain fields that a caller may change after parsing. A timeout reset to zero yields
// the default of 120 seconds, not the 3 seconds from the string, so the parsed value is not
// remembered elsewhere.
TEST(ParseSettings, FieldsCanBeOverwritten) {
  auto settings = ParseSettings("host=h pool_max_conns=10 connect_timeout=3 application_name=x");
  ASSERT_TRUE(settings.has_value());
  settings->MaxConns = 2;
  settings->ConnectTimeout = 0s;
  settings->RuntimeParams["application_name"] = "y";
  EXPECT_EQ(settings->MaxConns, 2);
  EXPECT_EQ(EffectiveConnectTimeout(*settings), 120s);
  EXPECT_EQ(settings->RuntimeParams.at("application_name"), "y");
}

TEST(EffectiveConnectTimeout, ZeroOrLessIs120Seconds) {
  static const struct Case {
    std::chrono::nanoseconds given;
    // The limit lies exactly at zero: 1ns is positive and is kept as given, neither rounded up nor
    // replaced by the default.
    std::chrono::nanoseconds want;
  } kCases[] = {{0s, 120s}, {-1s, 120s}, {1ns, 1ns}, {5s, 5s}};
  for (const Case& c : kCases) {
    PoolSettings settings;
    settings.ConnectTimeout = c.given;
    EXPECT_EQ(EffectiveConnectTimeout(settings), c.want) << c.given.count();
  }
}

}  // namespace
}  // namespace pgclient
