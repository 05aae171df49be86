// Small reads of the publish on its own connection: the first row of a query
// as values, or as texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pgclient/connection.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qarnstage {

// The values of the first row; empty when there is none.
platform::Result<std::vector<pgclient::Value>> QueryRow(const platform::Context& ctx, pgclient::Connection& conn,
                                                        std::string_view sql);

// Every row of a query whose columns are text (or NULL: nullopt).
platform::Result<std::vector<std::vector<std::optional<std::string>>>> QueryTexts(const platform::Context& ctx,
                                                                                  pgclient::Connection& conn,
                                                                                  std::string_view sql);

// An integer value of a row (smallint, integer or bigint); `fallback` for NULL.
std::int64_t IntegerOf(const pgclient::Value& value, std::int64_t fallback);

}  // namespace qarnstage
