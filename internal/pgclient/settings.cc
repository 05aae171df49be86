#include "internal/pgclient/settings.h"

#include <algorithm>
#include <optional>

#include "internal/pgclient/handles.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"

namespace pgclient {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One setting of a connection string and the bytes [begin, end) it takes.
struct Item {
  std::string key;
  std::optional<std::string> value;  // none: a URI query item without "=" or with a bad escape
  std::size_t begin;
  std::size_t end;
};

// isspace() of the C locale, as libpq uses it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isUrl(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

bool isPoolKey(std::string_view key) { return key == "pool_max_conns" || key == "pool_min_conns"; }

// The settings of a key/value string, read by libpq's rules: blanks, a key up
// to "=" or a blank, blanks, "=", blanks, then a value in single quotes or up
// to the next blank; a backslash takes the next character literally and is
// dropped at the end of the string.
platform::Result<std::vector<Item>> keyValueItems(std::string_view text) {
  std::vector<Item> items;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && isSpace(text[i])) ++i;
  };
  for (skipSpace(); i < text.size(); skipSpace()) {
    Item item{.begin = i};
    while (i < text.size() && text[i] != '=' && !isSpace(text[i])) ++i;
    item.key = text.substr(item.begin, i - item.begin);
    skipSpace();
    if (i == text.size() || text[i] != '=') return platform::Fail("missing \"=\" after a connection keyword");
    ++i;
    skipSpace();
    std::string value;
    const bool quoted = i < text.size() && text[i] == '\'';
    if (quoted) ++i;
    while (true) {
      if (i == text.size()) {
        if (quoted) return platform::Fail("unterminated quoted connection value");
        break;
      }
      const char c = text[i];
      if (quoted ? c == '\'' : isSpace(c)) {
        if (quoted) ++i;
        break;
      }
      ++i;
      if (c != '\\') {
        value += c;
      } else if (i < text.size()) {
        value += text[i++];
      }
    }
    item.value = std::move(value);
    item.end = i;
    items.push_back(std::move(item));
  }
  return items;
}

// %XX decoding as libpq does it for URIs; none for a malformed escape or %00.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = platform::HexDigitValue(text[i + 1]);
    const int low = platform::HexDigitValue(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Where the query of a URI begins, found as libpq finds it: past the user
// part (up to an "@" that comes before any "/"), the hosts with their ports
// (an IPv6 host in brackets) and the database name. npos when there is none.
std::size_t uriQueryStart(std::string_view uri) {
  const std::size_t n = uri.size();
  std::size_t p = uri.find("://") + 3;
  const std::size_t credentialsEnd = uri.find_first_of("@/", p);
  if (credentialsEnd != std::string_view::npos && uri[credentialsEnd] == '@') p = credentialsEnd + 1;
  while (true) {
    if (p < n && uri[p] == '[') {
      p = uri.find(']', p);
      if (p == std::string_view::npos) return p;
      ++p;
    } else {
      p = std::min(uri.find_first_of(":/?,", p), n);
    }
    if (p < n && uri[p] == ':') p = std::min(uri.find_first_of("/?,", p), n);
    if (p < n && uri[p] == ',') {
      ++p;
      continue;
    }
    break;
  }
  if (p < n && uri[p] == '/') p = uri.find('?', p);
  if (p >= n || uri[p] != '?') return std::string_view::npos;
  return p + 1;
}

// The query items of a URI, "&"-separated; each item's bytes include its "&".
std::vector<Item> uriQueryItems(std::string_view uri) {
  std::vector<Item> items;
  std::size_t begin = uriQueryStart(uri);
  if (begin == std::string_view::npos) return items;
  while (begin < uri.size()) {
    const std::size_t amp = std::min(uri.find('&', begin), uri.size());
    const std::string_view text = uri.substr(begin, amp - begin);
    const std::size_t eq = text.find('=');
    Item item{.begin = begin, .end = std::min(amp + 1, uri.size())};
    item.key = percentDecode(text.substr(0, eq)).value_or("");
    if (eq != std::string_view::npos) item.value = percentDecode(text.substr(eq + 1));
    items.push_back(std::move(item));
    begin = amp + 1;
  }
  return items;
}

// `text` with the bytes of `items` cut out. In a key/value string each is
// replaced by a blank, so that the settings around it stay apart and the
// string cannot come to begin like a URI; a URI query item takes its own "&".
std::string withoutItems(std::string_view text, const std::vector<Item>& items, bool url) {
  std::string out;
  std::size_t from = 0;
  for (const Item& item : items) {
    out.append(text.substr(from, item.begin - from));
    if (!url) out += ' ';
    from = item.end;
  }
  out.append(text.substr(from));
  return out;
}

std::vector<std::string> libpqKeywords() {
  std::vector<std::string> keywords;
  const ConninfoHandle defaults(PQconndefaults());
  if (!defaults) return keywords;
  for (const PQconninfoOption* option = defaults.get(); option->keyword != nullptr; ++option) {
    keywords.emplace_back(option->keyword);
  }
  return keywords;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known keyword an unknown one is nearest to: the longest that begins it
// (a value glued to its keyword by a missing "="), else one within two edits.
std::optional<std::string> nearestKeyword(std::string_view unknown, const std::vector<std::string>& keywords) {
  constexpr std::size_t kMostEdits = 2;
  std::optional<std::string> prefix, near;
  std::size_t nearest = kMostEdits + 1;
  for (const std::string& keyword : keywords) {
    if (unknown.starts_with(keyword) && (!prefix || keyword.size() > prefix->size())) prefix = keyword;
    if (const std::size_t edits = editDistance(unknown, keyword); edits < nearest) {
      nearest = edits;
      near = keyword;
    }
  }
  return prefix ? prefix : near;
}

// Why libpq refused `text`, told without any of its text: the known keyword
// nearest to the first one libpq does not know, or a general reason.
platform::Error refusal(std::string_view text, bool url) {
  const platform::Result<std::vector<Item>> items = url ? uriQueryItems(text) : keyValueItems(text);
  if (items) {
    const std::vector<std::string> keywords = libpqKeywords();
    for (const Item& item : *items) {
      if (std::ranges::find(keywords, item.key) != keywords.end()) continue;
      if (url && item.key.empty()) continue;                           // not decodable: libpq says why
      if (url && item.key == "ssl" && item.value == "true") continue;  // libpq's alias of sslmode=require
      std::string message = url ? "invalid URI query parameter" : "invalid connection option";
      if (auto nearest = nearestKeyword(item.key, keywords)) message += " (did you mean \"" + *nearest + "\"?)";
      return platform::Error(message);
    }
  }
  return platform::Error(url ? "invalid connection URI" : "invalid connection string");
}

// libpq's own reading of `text`: the keywords it was given, with their values.
platform::Result<Pairs> libpqParse(const std::string& text, bool url) {
  char* message = nullptr;
  const ConninfoHandle options(PQconninfoParse(text.c_str(), &message));
  const PqMemory messageOwner(message);  // it may repeat the string: never passed on
  if (!options) return platform::Fail(refusal(text, url));
  Pairs pairs;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val != nullptr) pairs.emplace_back(option->keyword, option->val);
  }
  return pairs;
}

platform::Result<std::int32_t> poolSize(const Item& item) {
  if (item.value) {
    if (auto number = platform::ParseInt(*item.value, 32)) return static_cast<std::int32_t>(*number);
  }
  return platform::Fail(platform::Sprintf("invalid %s value", {item.key}));
}

}  // namespace

platform::Result<PoolSettings> ParseSettings(std::string_view connString) {
  if (connString.find('\0') != std::string_view::npos) {
    return platform::Fail("connection string contains a NUL byte");
  }
  const bool url = isUrl(connString);
  std::vector<Item> items;
  if (url) {
    items = uriQueryItems(connString);
  } else {
    QARN_ASSIGN_OR_RETURN(items, keyValueItems(connString));
  }
  std::erase_if(items, [](const Item& item) { return !isPoolKey(item.key); });

  PoolSettings settings;
  for (const Item& item : items) {
    QARN_ASSIGN_OR_RETURN(std::int32_t size, poolSize(item));
    (item.key == "pool_max_conns" ? settings.MaxConns : settings.MinConns) = size;
  }
  QARN_ASSIGN_OR_RETURN(Pairs parsed, libpqParse(withoutItems(connString, items, url), url));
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
