#include "cmd/qarn-stage/env_file.h"

#include <string_view>

#include "internal/config/envfile.h"
#include "internal/platform/file.h"
#include "internal/platform/format.h"

namespace qarnstage {
namespace {

using platform::Errorf;
using platform::Fail;
using platform::Result;

constexpr std::string_view kBlanks = " \t\r";

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The value after "=": bare, "double-quoted" or 'single-quoted'.
Result<std::string> parseValue(std::string_view raw) {
  const std::string_view value = trim(raw);
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::string(value);
  const char quote = value.front();
  std::string out;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == quote) {
      if (!trim(value.substr(i + 1)).empty()) return Fail("text after the closing quote");
      return out;
    }
    if (quote == '"' && c == '\\' && i + 1 < value.size()) {
      const char escaped = value[++i];
      switch (escaped) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '"':
        case '\\': out += escaped; break;
        default: return Fail("unknown escape in a double-quoted value");
      }
      continue;
    }
    out += c;
  }
  return Fail("the quoted value has no closing quote");
}

}  // namespace

Result<EnvSettings> ParseEnvText(const std::string& path, std::string_view text) {
  EnvSettings settings;
  std::int64_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return Fail(Errorf("environment file %s line %d: not a KEY=VALUE setting", {path, number}));
    }
    const std::string_view key = trim(line.substr(0, equals));
    if (!config::MatchesEnvKeyPattern(key)) {
      return Fail(Errorf("environment file %s line %d: %q is not a key", {path, number, key}));
    }
    auto value = parseValue(line.substr(equals + 1));
    if (!value) {
      return Fail(Errorf("environment file %s line %d: %s", {path, number, value.error().message()}));
    }
    settings[std::string(key)] = std::move(*value);
  }
  return settings;
}

Result<EnvSettings> ReadEnvFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return Fail(Errorf("read environment file: %w", {text.error()}));
  return ParseEnvText(path, *text);
}

}  // namespace qarnstage
