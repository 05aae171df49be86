/*
 * Turns a format string and its arguments into text in one left-to-right pass. An argument's
 * plain, source-like and kind forms are built when it is constructed, so rendering merely picks
 * one by verb. Errorf shares this pass with Sprintf and also keeps the error found under %w as the
 * cause. An unknown verb or a missing argument leaves a marker in the text instead of failing.
 */
#include "internal/platform/format.h"

#include <vector>

#include "internal/platform/text.h"

namespace platform {

FormatArg::FormatArg(std::string_view text)
    : described_{std::string(text), Quote(text), "string"}, isText_(true) {}

FormatArg::FormatArg(bool value) {
  const std::string word = value ? "true" : "false";
  described_ = {word, word, "bool"};
}

FormatArg::FormatArg(char character) {
  const std::string text(1, character);
  described_ = {text, Quote(text), "char"};
}

FormatArg::FormatArg(std::int64_t number, bool isSigned) {
  // Unsigned values arrive as the same 64 bits in a signed type; casting back restores them, so
  // the largest uint64 prints as 18446744073709551615 and not as -1.
  const std::string decimal =
      isSigned ? std::to_string(number) : std::to_string(static_cast<std::uint64_t>(number));
  described_ = {decimal, decimal, isSigned ? "int64" : "uint64"};
}

FormatArg::FormatArg(const Error& error)
    : described_{error.message(), error.message(), "error"},
      error_(error) {}

FormatArg::FormatArg(const std::optional<Error>& error)
    : FormatArg(error ? &*error : static_cast<const Error*>(nullptr)) {}

FormatArg::FormatArg(const Error* error) {
  if (error != nullptr) {
    *this = FormatArg(*error);
  } else {
    described_ = {"<nil>", "<nil>", "<nil>"};
  }
}

namespace {

struct Rendering {
  std::string text;
  // Points into the caller's argument list, so it must be copied before that list goes away, as
  // Errorf does.
  const Error* wrapped = nullptr;
};

std::string renderVerb(char verb, bool sharp, const FormatArg& arg, Rendering& rendering) {
  const Formatted& d = arg.described();
  switch (verb) {
    case 'v': return sharp ? d.source : d.plain;
    case 's':
    case 'd': return d.plain;
    // A text argument was already quoted at construction; other kinds are quoted here from their
    // plain form.
    case 'q': return arg.isText() ? d.source : Quote(d.plain);
    case 'T': return d.kind;
    case 'w':
      // The first %w that holds an error supplies the cause; later ones add only their text.
      if (rendering.wrapped == nullptr) rendering.wrapped = arg.error();
      return d.plain;
    // For example, %x with the argument 5 gives "%!x(5)".
    default: return std::string("%!") + verb + "(" + d.plain + ")";
  }
}

Rendering render(std::string_view format, std::initializer_list<FormatArg> args) {
  Rendering rendering;
  const std::vector<const FormatArg*> list = [&] {
    std::vector<const FormatArg*> pointers;
    for (const FormatArg& arg : args) pointers.push_back(&arg);
    return pointers;
  }();
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no verb and is copied as it stands.
    if (format[i] != '%' || i + 1 == format.size()) {
      rendering.text += format[i];
      continue;
    }
    bool sharp = false;
    char verb = format[++i];
    if (verb == '#' && i + 1 < format.size()) {
      sharp = true;
      verb = format[++i];
    }
    if (verb == '%') {
      rendering.text += '%';
    } else if (next < list.size()) {
      // Only this branch consumes an argument, so %% does not shift the later ones. Surplus
      // arguments are ignored.
      rendering.text += renderVerb(verb, sharp, *list[next++], rendering);
    } else {
      rendering.text += std::string("%!") + verb + "(MISSING)";
    }
  }
  return rendering;
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args) {
  return render(format, args).text;
}

Error Errorf(std::string_view format, std::initializer_list<FormatArg> args) {
  Rendering rendering = render(format, args);
  if (rendering.wrapped != nullptr) return Error(std::move(rendering.text), *rendering.wrapped);
  return Error(std::move(rendering.text));
}

}  // namespace platform
