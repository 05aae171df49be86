/*
 * Renders a Value for messages and names its kind. Describe hands the held alternative to
 * Describer, whose overloads build three texts: the plain value, a form that marks strings and
 * numbers by quotes or a type name, and the kind. KindName instead looks the kind up by the
 * variant's index, so both must follow any change to Value's alternatives.
 */
#include "internal/pgclient/value.h"

#include <bit>
#include <cstdio>

#include "internal/platform/numbers.h"
#include "internal/platform/text.h"

namespace pgclient {
namespace {

// Shortest text that reads back as the same float; "-0" keeps its sign.
template <class F>
std::string floatText(F number) {
  char buffer[64];
  // The cast back to F sets when to stop: 0.1f ends at "0.1", while comparing as double would need
  // many more digits. Seventeen digits identify any finite double; NaN equals nothing and runs to
  // the last pass.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, static_cast<double>(number));
    if (static_cast<F>(std::strtod(buffer, nullptr)) == number) break;
  }
  return buffer;
}

struct Describer {
  platform::Formatted operator()(Null) const { return {"<nil>", "<nil>", "null"}; }
  platform::Formatted operator()(const std::string& text) const {
    return {text, platform::Quote(text), "text"};
  }
  platform::Formatted operator()(const Bytes& bytes) const {
    return {bytes.data, "bytes(" + platform::Quote(bytes.data) + ")", "bytes"};
  }
  template <class I>
    requires std::is_integral_v<I>
  platform::Formatted operator()(I number) const {
    const std::string text = std::to_string(number);
    return {text, std::string(kindOf(number)) + "(" + text + ")", kindOf(number)};
  }
  platform::Formatted operator()(float number) const {
    const std::string text = floatText(number);
    return {text, "float32(" + text + ")", "float32"};
  }
  platform::Formatted operator()(double number) const {
    const std::string text = floatText(number);
    return {text, "float64(" + text + ")", "float64"};
  }
  static const char* kindOf(std::int16_t) { return "int16"; }
  static const char* kindOf(std::int32_t) { return "int32"; }
  static const char* kindOf(std::int64_t) { return "int64"; }
};

}  // namespace

const char* KindName(const Value& value) {
  // Must stay in the order of Value's alternatives: a Value holding int16 has index 3 and yields
  // "int16".
  static constexpr const char* kNames[] = {"null", "text", "bytes", "int16", "int32", "int64", "float32", "float64"};
  return kNames[value.index()];
}

platform::Formatted Describe(const Value& value) { return std::visit(Describer{}, value); }

}  // namespace pgclient
