#include "internal/pgclient/settings.h"

#include <optional>

#include "internal/pgclient/handles.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"

namespace pgclient {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isUrl(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// Splits a key/value string by libpq's rules: key, optional blanks, "=",
// optional blanks, then a value either in single quotes or up to the next
// blank, with backslash escaping the next character in both.
platform::Result<Pairs> splitKeyValues(std::string_view text) {
  Pairs pairs;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && isSpace(text[i])) ++i;
  };
  for (skipSpace(); i < text.size(); skipSpace()) {
    std::string key;
    while (i < text.size() && text[i] != '=' && !isSpace(text[i])) key += text[i++];
    skipSpace();
    if (i == text.size() || text[i] != '=') return platform::Fail("missing \"=\" after a connection keyword");
    ++i;
    skipSpace();
    std::string value;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '\'') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size()) c = text[i++];
        value += c;
      }
      if (!closed) return platform::Fail("unterminated quoted connection value");
    } else {
      while (i < text.size() && !isSpace(text[i])) {
        char c = text[i++];
        if (c == '\\' && i < text.size()) c = text[i++];
        value += c;
      }
    }
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

std::string joinKeyValues(const Pairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += ' ';
    out += key;
    out += "='";
    for (char c : value) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto digit = platform::ParseHexUint64(text.substr(i + 1, 2));
    if (!digit) return std::nullopt;
    out += static_cast<char>(*digit);
    i += 2;
  }
  return out;
}

bool isPoolKey(std::string_view key) { return key == "pool_max_conns" || key == "pool_min_conns"; }

// Removes the pool keys from the query string of a URL.
platform::Result<std::string> stripUrlPoolKeys(std::string_view url, Pairs& poolKeys) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, question));
  std::string_view query = url.substr(question + 1);
  char separator = '?';
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t eq = item.find('=');
    std::optional<std::string> key = percentDecode(item.substr(0, eq));
    if (key && isPoolKey(*key)) {
      std::optional<std::string> value =
          eq == std::string_view::npos ? std::optional<std::string>() : percentDecode(item.substr(eq + 1));
      if (!value) return platform::Fail(platform::Sprintf("invalid %s value", {*key}));
      poolKeys.emplace_back(std::move(*key), std::move(*value));
    } else {
      out += separator;
      out += item;
      separator = '&';
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

platform::Result<Pairs> libpqParse(const std::string& text) {
  char* message = nullptr;
  ConninfoHandle options(PQconninfoParse(text.c_str(), &message));
  PqMemory messageOwner(message);
  if (!options) {
    std::string why = message != nullptr ? message : "invalid connection string";
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return platform::Fail(std::move(why));
  }
  Pairs pairs;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val != nullptr) pairs.emplace_back(option->keyword, option->val);
  }
  return pairs;
}

platform::Result<std::int32_t> poolSize(const std::string& key, const std::string& value) {
  auto number = platform::ParseInt(value, 32);
  if (!number) return platform::Fail(platform::Sprintf("invalid %s value", {key}));
  return static_cast<std::int32_t>(*number);
}

}  // namespace

platform::Result<PoolSettings> ParseSettings(std::string_view connString) {
  if (connString.find('\0') != std::string_view::npos) {
    return platform::Fail("connection string contains a NUL byte");
  }
  Pairs poolKeys;
  std::string forLibpq;
  if (isUrl(connString)) {
    QARN_ASSIGN_OR_RETURN(forLibpq, stripUrlPoolKeys(connString, poolKeys));
  } else {
    QARN_ASSIGN_OR_RETURN(Pairs pairs, splitKeyValues(connString));
    std::erase_if(pairs, [&](auto& pair) {
      if (!isPoolKey(pair.first)) return false;
      poolKeys.push_back(std::move(pair));
      return true;
    });
    forLibpq = joinKeyValues(pairs);
  }
  QARN_ASSIGN_OR_RETURN(Pairs parsed, libpqParse(forLibpq));

  PoolSettings settings;
  for (const auto& [key, value] : poolKeys) {
    QARN_ASSIGN_OR_RETURN(std::int32_t size, poolSize(key, value));
    (key == "pool_max_conns" ? settings.MaxConns : settings.MinConns) = size;
  }
  for (auto& [key, value] : parsed) {
    if (key == "connect_timeout") {
      auto seconds = platform::ParseInt(value, 32);
      if (!seconds) return platform::Fail("invalid connect_timeout value");
      settings.ConnectTimeout = std::chrono::seconds(*seconds);
    } else if (key == "application_name") {
      settings.RuntimeParams[key] = std::move(value);
    } else {
      settings.ConnParams.emplace_back(std::move(key), std::move(value));
    }
  }
  return settings;
}

std::chrono::nanoseconds EffectiveConnectTimeout(const PoolSettings& settings) {
  return settings.ConnectTimeout > std::chrono::nanoseconds::zero() ? settings.ConnectTimeout
                                                                    : kDefaultConnectTimeout;
}

}  // namespace pgclient
