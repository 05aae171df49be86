// The two restore errors that wrap the envelope reader's error keep it
// attached as their cause, as a wrapping error does.
#include <gtest/gtest.h>

#include <string>

#include "internal/pgstore/projection.h"

namespace pgstore {
namespace {

TEST(RestoreEnvelopeCauseTest, WrappedEnvelopeErrorsKeepTheirCause) {
  protocol::Column params;
  params.Name = "value";
  params.DeclaredType = "JSON";
  static const struct Case {
    const char* stored;
    const char* prefix;
    const char* cause;
  } kCases[] = {
      {"ZEM-SQLITE-V1:{", "decode SQLite value envelope for _params.value: ", "unexpected end of JSON input"},
      {"ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"x\"}", "invalid SQLite value envelope for _params.value: ",
       "parse integer: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    const auto restored = restoreSQLiteValue("_params", params, pgclient::Value(std::string(c.stored)));
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().message(), std::string(c.prefix) + c.cause);
    ASSERT_NE(restored.error().cause(), nullptr);
    EXPECT_EQ(restored.error().cause()->message(), c.cause);
  }
}

}  // namespace
}  // namespace pgstore
