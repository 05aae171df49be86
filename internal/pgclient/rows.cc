/*
 * Reads a running query row by row: each step fetches one result from the connection and decodes
 * it into the current values. The connection is marked as being read until the last result arrives
 * or the statement is abandoned. A leased connection goes back to the pool only after that, and
 * the error that ended the reading stays available.
 */
#include "internal/pgclient/rows.h"

#include "internal/pgclient/connection.h"
#include "internal/pgclient/decode.h"
#include "internal/pgclient/pool.h"
#include "internal/pgclient/pq_error.h"

namespace pgclient {

Rows::Rows(Connection& conn, platform::Context ctx) : conn_(&conn), ctx_(std::move(ctx)) { conn.reading_ = true; }

Rows::Rows(Rows&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      ctx_(other.ctx_),
      lease_(std::move(other.lease_)),
      values_(std::move(other.values_)),
      types_(std::move(other.types_)),
      err_(std::move(other.err_)),
      done_(other.done_) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    conn_ = std::exchange(other.conn_, nullptr);
    ctx_ = other.ctx_;
    lease_ = std::move(other.lease_);
    values_ = std::move(other.values_);
    types_ = std::move(other.types_);
    err_ = std::move(other.err_);
    done_ = other.done_;
  }
  return *this;
}

Rows::~Rows() { Close(); }

bool Rows::Next() {
  if (done_ || conn_ == nullptr) return false;
  auto result = conn_->nextResult(ctx_);
  if (!result) {
    finish(std::move(result).error());
    return false;
  }
  const PGresult* r = result->get();
  // A null result means nothing is left, and counts as a normal end.
  const ExecStatusType status = r != nullptr ? PQresultStatus(r) : PGRES_TUPLES_OK;
  if (status == PGRES_SINGLE_TUPLE) {
    if (auto decoded = decodeRow(r); !decoded) {
      finish(std::move(decoded).error());
      return false;
    }
    return true;
  }
  std::optional<platform::Error> error;
  // Built before reset(), which frees the result r points to.
  if (IsFailure(status)) error = PqError(conn_->conn_.get(), r);
  result->reset();
  // The statement's last result has arrived: read up to its end.
  conn_->reading_ = false;
  // After a null result there is nothing to drain.
  auto drained = r != nullptr ? conn_->drain(ctx_, std::move(error)) : platform::Result<void>();
  done_ = true;
  if (!drained) err_ = std::move(drained).error();
  values_.clear();
  return false;
}

platform::Result<void> Rows::Err() const {
  if (err_) return platform::Fail(*err_);
  return {};
}

void Rows::Close() {
  if (conn_ == nullptr) return;
  // Stopping early is no error, so Err() reports none.
  if (!done_) finish(std::nullopt);
  conn_ = nullptr;
  lease_.reset();
}

platform::Result<void> Rows::decodeRow(const PGresult* result) {
  const int columns = PQnfields(result);
  // Types are taken from the first row and reused, as they are the same for the whole result.
  if (types_.empty()) {
    types_.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) types_.push_back(PQftype(result, i));
  }
  values_.resize(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    // Checked first because libpq gives NULL the length 0, just like an empty string.
    if (PQgetisnull(result, 0, i)) {
      values_[static_cast<std::size_t>(i)] = Null{};
      continue;
    }
    QARN_ASSIGN_OR_RETURN(values_[static_cast<std::size_t>(i)],
                          DecodeValue(types_[static_cast<std::size_t>(i)], PQgetvalue(result, 0, i),
                                      PQgetlength(result, 0, i)));
  }
  return {};
}

void Rows::finish(std::optional<platform::Error> error) {
  // The statement is still running: cancel it and give up the connection.
  conn_->abandon(ctx_);
  conn_->reading_ = false;
  done_ = true;
  err_ = std::move(error);
  values_.clear();
}

}  // namespace pgclient
