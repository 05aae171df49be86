/*
 * Reads KEY=VALUE settings from a regular file or a named pipe and parses them into a map. The two
 * sources differ only in how the text is fetched: a pipe is polled so that the run's context can
 * end the wait, and the parser sees the complete text either way. Parsing goes line by line and
 * stops at the first bad line with its number, so a caller gets all the settings or none.
 */
#include "cmd/qarn-stage/env_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include "internal/config/envfile.h"
#include "internal/platform/defer.h"
#include "internal/platform/file.h"
#include "internal/platform/format.h"

namespace qarnstage {
namespace {

using platform::Errorf;
using platform::Fail;
using platform::Result;

// The carriage return is here so that files with CRLF line ends parse like the others.
constexpr std::string_view kBlanks = " \t\r";
// How often a wait on a pipe looks at the run's context.
constexpr std::chrono::milliseconds kPipePoll{50};

platform::Error readError(const std::string& path, int code) {
  return platform::Error("read environment file: read " + path + ": " + std::system_category().message(code));
}

// The text of a pipe, read without blocking so that the run's context ends
// the wait: for a writer to come, and for it to finish.
Result<std::string> readPipe(int fd, const std::string& path, const platform::Context& ctx) {
  std::string text;
  char buffer[16 * 1024];
  bool writerSeen = false;
  for (;;) {
    if (ctx.done()) return Fail(Errorf("read environment file %s: the pipe's writer did not finish", {path}));
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(kPipePoll.count()));
    if (ready < 0 && errno != EINTR) return Fail(readError(path, errno));
    // A timeout or an interrupted poll goes round again, which is how the context gets checked
    // about every 50 ms while the pipe is silent.
    if (ready <= 0) continue;
    // On a non-blocking pipe, 0 bytes can also mean that no writer has opened it yet. It counts as
    // the end only after some data or with POLLHUP, which also covers a writer that closes without
    // sending anything.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      writerSeen = true;
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 && (writerSeen || (waiting.revents & POLLHUP) != 0)) {
      return text;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Fail(readError(path, errno));
    }
  }
}

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // Both searches find something here, since a non-blank character exists: " a b " has first 1 and
  // last 3, so 3 characters are kept.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The value after "=": bare, "double-quoted" or 'single-quoted'.
Result<std::string> parseValue(std::string_view raw) {
  const std::string_view value = trim(raw);
  // A bare value is taken whole, with no escapes and no trailing comments: a # b stays as it is. A
  // quote counts only as the first character.
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::string(value);
  const char quote = value.front();
  std::string out;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == quote) {
      if (!trim(value.substr(i + 1)).empty()) return Fail("text after the closing quote");
      return out;
    }
    // The escaped character is consumed here, so \" does not close the value. In single quotes a
    // backslash is an ordinary character, and one at the very end of the text falls through to the
    // missing-quote error.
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
    // Blank lines and comments are counted too, so that the number matches what an editor shows.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    // Splits at the first equals sign, so a value may contain more of them: K=a=b gives "a=b", as
    // a DSN with parameters needs.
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
      // Gives the line and the reason but not the value, which may hold a password.
      return Fail(Errorf("environment file %s line %d: %s", {path, number, value.error().message()}));
    }
    // A key given twice keeps its last value.
    settings[std::string(key)] = std::move(*value);
  }
  return settings;
}

Result<EnvSettings> ReadEnvFile(const std::string& path, const platform::Context& ctx) {
  struct stat st {};
  // A path that stat cannot reach also goes this way, so that ReadFile reports the error.
  if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    auto text = platform::ReadFile(path);
    if (!text) return Fail(Errorf("read environment file: %w", {text.error()}));
    return ParseEnvText(path, *text);
  }
  // Opened without O_NONBLOCK, a pipe would wait for its writer beyond any signal.
  const int reading = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (reading < 0) return Fail(readError(path, errno));
  // Closes the descriptor on every way out, including a failed or cancelled read.
  const platform::Defer closeReading([reading] { ::close(reading); });
  QARN_ASSIGN_OR_RETURN(const std::string text, readPipe(reading, path, ctx));
  return ParseEnvText(path, text);
}

}  // namespace qarnstage
