// Errors and results. Every operation of the library that can fail returns
// Result<T> = std::expected<T, Error> (Result<void> when there is no value);
// nothing is thrown. An Error holds its message text, the cause it wraps (if
// any) and, for an error the PostgreSQL server reported, its SQLSTATE and the
// rest of the server's report. Error::Is(text) asks whether the error or one of
// its causes has exactly that message.
//
//   QARN_TRY(expr);                      returns expr's error, if it has one
//   QARN_ASSIGN_OR_RETURN(lhs, expr);    declares lhs from expr's value, or
//                                        returns its error
// Both work in any function that returns a Result.
#pragma once

#include "internal/platform/error.h"

namespace qarn::pgstore {

using ::platform::DescribeServerReport;
using ::platform::Error;
using ::platform::Fail;
using ::platform::Result;
using ::platform::ServerReport;

}  // namespace qarn::pgstore
