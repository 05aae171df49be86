#include "internal/platform/error.h"

namespace platform {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error& Error::SetSQLState(std::string sqlstate) {
  sqlstate_ = std::move(sqlstate);
  return *this;
}

Error& Error::SetServerFields(std::string detail, std::string context, std::string column) {
  detail_ = std::move(detail);
  context_ = std::move(context);
  column_ = std::move(column);
  return *this;
}

bool Error::Is(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->message_ == message) return true;
  }
  return false;
}

}  // namespace platform
