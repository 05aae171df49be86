// The connection-string parser. Its errors never repeat a password; and for a
// string without pool keys it reads what libpq's PQconninfoParse reads:
// accepted by both or refused by both, with the same settings.
#include <libpq-fe.h>

#include <cctype>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/support/check.h"
#include "internal/pgclient/handles.h"
#include "internal/pgclient/settings.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The first byte chooses between a comparison with libpq and a search of ParseSettings' errors for
// kSecret. In the comparison, checkAgainstLibpq first settles whether both parsers accept the
// text, and only then does checkSameSettings go through the values. Texts with a NUL byte are
// settled before that choice, because libpq takes a C string and would read only the part in front
// of it. Texts that may name a pool key are parsed without being compared.
constexpr std::string_view kSecret = "Zq9xWsecret";

std::optional<Pairs> libpqReading(const std::string& text) {
  char* message = nullptr;
  const pgclient::ConninfoHandle options(PQconninfoParse(text.c_str(), &message));
  const pgclient::PqMemory messageOwner(message);
  if (!options) return std::nullopt;
  Pairs pairs;
  // The array ends at an entry with a null keyword. A null val marks an option the text leaves
  // unset, so the pairs hold just the options given, in the order of libpq's table and not of the
  // text.
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val != nullptr) pairs.emplace_back(option->keyword, option->val);
  }
  return pairs;
}

// The settings read, split as ParseSettings splits libpq's reading.
void checkSameSettings(const pgclient::PoolSettings& settings, const Pairs& libpq) {
  Pairs params;
  for (const auto& [key, value] : libpq) {
    if (key == "connect_timeout") {
      // The count is in nanoseconds, so 10'000'000'000 is compared as 10 seconds. stoll throws on
      // text that is no number; this point is reached only after ParseSettings has accepted the
      // value.
      FUZZ_CHECK(std::to_string(settings.ConnectTimeout.count() / 1'000'000'000) == std::to_string(std::stoll(value)),
                 "connect_timeout is libpq's: " + value);
    } else if (key == "application_name") {
      FUZZ_CHECK(settings.RuntimeParams.at(key) == value, "application_name is libpq's");
    } else {
      params.emplace_back(key, value);
    }
  }
  // Vector equality includes the order, so ConnParams must list its pairs as libpq does, without
  // the two keys handled above.
  FUZZ_CHECK(settings.ConnParams == params, "the connection parameters are libpq's reading");
}

// `text` with every %XX decoded, so that an encoded pool key shows.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "pool%5Fx" becomes "pool_x"; a '%' without two hexadecimal digits after it is kept as it is.
    // isxdigit is undefined for negative values, hence the casts.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // The loop's own step passes the third character. Decoding is a single pass: "%255F" gives
      // "%5F", not "_".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void checkAgainstLibpq(const std::string& text) {
  const platform::Result<pgclient::PoolSettings> settings = pgclient::ParseSettings(text);
  const std::optional<Pairs> libpq = libpqReading(text);
  if (!libpq) {
    FUZZ_CHECK(!settings.has_value(), "what libpq refuses is refused");
    return;
  }
  if (!settings) {
    // This is the one difference allowed: PQconninfoParse keeps connect_timeout as text without
    // checking it, so "connect_timeout=abc" parses there.
    FUZZ_CHECK(settings.error().message() == "invalid connect_timeout value",
               "what libpq reads is read, unless its connect_timeout is no integer: " + settings.error().message());
    return;
  }
  checkSameSettings(*settings, *libpq);
}

void checkNoSecretInError(const std::string& text) {
  const platform::Result<pgclient::PoolSettings> settings = pgclient::ParseSettings(text);
  if (!settings) {
    FUZZ_CHECK(settings.error().message().find(kSecret) == std::string::npos,
               "an error repeats the password: " + settings.error().message());
  }
}

}  // namespace

// First byte: 0 the rest as it is, 1 after a key/value password, 2 after a
// URI's password.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (rest.find('\0') != std::string::npos) {
    FUZZ_CHECK(!pgclient::ParseSettings(rest).has_value(), "a NUL byte is refused");
    return 0;
  }
  switch (data[0] % 3) {
    case 0:
      // The search also matches inside a value, which costs only a comparison, whereas an
      // overlooked pool key would be reported as a false mismatch.
      if (percentDecoded(rest).find("pool_") == std::string::npos) {
        checkAgainstLibpq(rest);
      } else {
        (void)pgclient::ParseSettings(rest);
      }
      break;
    case 1:
      if (rest.find(kSecret) == std::string::npos) checkNoSecretInError("password=" + std::string(kSecret) + " " + rest);
      break;
    default:
      // In a URI, "%5Aq9xWsecret" would decode to the marker, so '%' is excluded as well. The
      // key/value form has no percent escapes and needs only the literal search.
      if (rest.find(kSecret) == std::string::npos && rest.find('%') == std::string::npos) {
        checkNoSecretInError("postgresql://u:" + std::string(kSecret) + "@" + rest);
      }
      break;
  }
  return 0;
}
