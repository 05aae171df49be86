// A streaming reader over the rows of one query: each row is decoded by its
// column types into Values as it arrives; nothing is collected.
//   while (rows.Next()) use(rows.Values());
//   if (auto err = rows.Err(); !err) ...;
// Decoded kinds: NULL; text, varchar, char, name, json, jsonb and uuid as
// text; bytea as bytes; smallint, integer, bigint, oid as int16/int32/int64;
// real and double precision as float32/float64. Other column types end the
// rows with an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/pgclient/handles.h"
#include "internal/pgclient/value.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace pgclient {

class Connection;
class PooledConn;

class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();  // Close()

  // Advances to the next row; false after the last row or on an error.
  bool Next();
  // The current row's values, valid until the next call of Next.
  const std::vector<Value>& Values() const { return values_; }
  // Success, or the error that ended the rows.
  platform::Result<void> Err() const;
  // Ends the query. Rows not read are not waited for: the statement is
  // cancelled and the connection is not used again. Gives back a pooled
  // connection the rows hold. A second call does nothing.
  void Close();

 private:
  friend class Connection;
  friend class Pool;
  Rows(Connection& conn, platform::Context ctx);
  platform::Result<void> decodeRow(const PGresult* result);
  void finish(std::optional<platform::Error> error);

  Connection* conn_;
  platform::Context ctx_;
  std::unique_ptr<PooledConn> lease_;  // the pooled connection, when the rows own it
  std::vector<Value> values_;
  std::vector<unsigned> types_;
  std::optional<platform::Error> err_;
  bool done_ = false;
};

}  // namespace pgclient
