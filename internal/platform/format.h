// Message formatting with the verbs of the system's messages:
//   %s text unchanged   %d decimal integer   %q quoted text (see Quote)
//   %v plain form, an absent error as "<nil>"   %#v source-like form
//   %w the text of a wrapped cause   %T the name of a value's kind   %% a percent sign
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform {

// How a value of a record or variant type prints. A type takes part in
// formatting by providing `Formatted Describe(const T&)` in its own namespace.
struct Formatted {
  std::string plain;   // %v and %s
  std::string source;  // %#v
  std::string kind;    // %T
};

template <class T>
concept Describable = requires(const T& value) {
  { Describe(value) } -> std::same_as<Formatted>;
};

// One argument of Sprintf/Errorf. Arguments are copied; formatting happens on
// failure paths only.
class FormatArg {
 public:
  FormatArg(std::string_view text);
  FormatArg(const std::string& text) : FormatArg(std::string_view(text)) {}
  FormatArg(const char* text) : FormatArg(std::string_view(text)) {}
  FormatArg(bool value);  // true or false
  FormatArg(char character);  // the character itself
  FormatArg(std::integral auto number)
      : FormatArg(static_cast<std::int64_t>(number), std::is_signed_v<decltype(number)>) {}
  FormatArg(const Error& error);
  FormatArg(const std::optional<Error>& error);
  FormatArg(const Error* error);
  template <Describable T>
  FormatArg(const T& value) : described_(Describe(value)) {}

  const Formatted& described() const { return described_; }
  bool isText() const { return isText_; }
  const Error* error() const { return error_ ? &*error_ : nullptr; }

 private:
  FormatArg(std::int64_t number, bool isSigned);

  Formatted described_;
  bool isText_ = false;
  std::optional<Error> error_;
};

std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args);

// An error whose text is Sprintf(format, args); the argument formatted by %w,
// if any, is attached as the cause.
Error Errorf(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace platform
