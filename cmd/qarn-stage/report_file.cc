#include "cmd/qarn-stage/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/platform/defer.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"
#include "internal/platform/random.h"

namespace qarnstage {
namespace {

using platform::Errorf;
using platform::Fail;
using platform::Result;

// As many links as the system follows in one path (Linux's MAXSYMLINKS).
constexpr int kMostLinks = 40;
// How often a report waiting for the reader of a pipe looks again.
constexpr std::chrono::milliseconds kReaderPoll{50};
// Fresh names tried for the temporary before giving up.
constexpr int kTemporaryAttempts = 8;

platform::Error failure(const char* step, const std::string& path, int error) {
  return Errorf("%s report %s: %s", {step, path, std::strerror(error)});
}

std::optional<struct stat> statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The file `path` names with every symbolic link followed, as an absolute
// path whose directory is free of links. Its last part need not exist.
Result<std::string> resolvedPath(const std::string& path, const std::string& shown) {
  std::filesystem::path current = path;
  for (int hops = 0; hops <= kMostLinks; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      std::filesystem::path directory = current.parent_path();
      std::filesystem::path name = current.filename();
      if (name.empty() || name == "." || name == "..") {
        directory = current;
        name.clear();
      }
      char* real = ::realpath(directory.empty() ? "." : directory.c_str(), nullptr);
      if (real == nullptr) return Fail(failure("write", shown, errno));
      std::filesystem::path out(real);
      std::free(real);
      return (name.empty() ? out : out / name).string();
    }
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) == target.size()) {
      return Fail(failure("write", shown, length < 0 ? errno : ENAMETOOLONG));
    }
    const std::filesystem::path next(std::string(target.data(), static_cast<std::size_t>(length)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return Fail(failure("write", shown, ELOOP));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where the report goes. `existing`: the file `path` names as the kernel
// follows its links (also a link of /proc that names a pipe). `resolved`:
// for a regular file, or none yet, the path of the file that the temporary
// replaces; empty when the file is written in place.
struct Target {
  std::optional<struct stat> existing;
  std::string resolved;
};

Result<Target> checkedTarget(const std::string& path, const std::vector<RunInput>& inputs) {
  const auto refused = [&](const RunInput& input) {
    return Fail(Errorf("the report %s would overwrite %s %s", {path, input.What, input.Path}));
  };
  Target target{statOf(path), ""};
  if (target.existing) {
    for (const RunInput& input : inputs) {
      if (const auto read = statOf(input.Path); read && sameFile(*read, *target.existing)) return refused(input);
    }
    if (!S_ISREG(target.existing->st_mode)) return target;
  }
  QARN_ASSIGN_OR_RETURN(target.resolved, resolvedPath(path, path));
  if (target.existing) {
    // A file that no path leads to (one a process holds open, deleted) is written in place.
    const auto there = statOf(target.resolved);
    if (!there || !sameFile(*there, *target.existing)) target.resolved.clear();
    return target;
  }
  for (const RunInput& input : inputs) {
    if (const auto read = resolvedPath(input.Path, input.Path); read && *read == target.resolved) return refused(input);
  }
  return target;
}

Result<void> writeAll(int fd, std::string_view text, const std::string& shown) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(failure("write", shown, errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A pipe is opened without blocking: until a reader comes, the open is
// tried again, for as long as `ctx` lasts.
Result<int> openInPlace(const std::string& path, bool pipe, const platform::Context& ctx, const std::string& shown) {
  while (true) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (!pipe || errno != ENXIO) return Fail(failure("write", shown, errno));
    if (ctx.done()) return Fail(Errorf("write report %s: the pipe has no reader", {shown}));
    std::this_thread::sleep_for(kReaderPoll);
  }
}

Result<void> writeInPlace(const std::string& path, std::string_view text, bool pipe, const platform::Context& ctx,
                          const std::string& shown) {
  QARN_ASSIGN_OR_RETURN(const int fd, openInPlace(path, pipe, ctx, shown));
  struct stat st {};
  Result<void> written;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    written = Fail(failure("write", shown, errno));
  }
  if (written) written = writeAll(fd, text, shown);
  if (::close(fd) != 0 && written) return Fail(failure("write", shown, errno));
  return written;
}

// A name beside `resolved` that no file has, created exclusively.
Result<std::pair<std::string, int>> createTemporary(const std::string& resolved, mode_t mode,
                                                    const std::string& shown) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::array<std::uint8_t, 8> bytes{};
    QARN_TRY(platform::SecureRandom(bytes));
    const std::string suffix =
        platform::HexBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const std::filesystem::path target(resolved);
    const std::string name =
        (target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp")).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return std::pair{name, fd};
    if (errno != EEXIST) return Fail(failure("write", shown, errno));
  }
  return Fail(failure("write", shown, EEXIST));
}

Result<void> replaceRegular(const std::string& resolved, std::string_view text, const std::optional<struct stat>& old,
                            const std::string& shown) {
  QARN_ASSIGN_OR_RETURN(auto created, createTemporary(resolved, 0666, shown));
  auto [temporary, fd] = created;
  platform::Defer removeTemporary([&] { ::unlink(temporary.c_str()); });
  Result<void> written = writeAll(fd, text, shown);
  // A report that replaces one keeps the permissions it had.
  if (written && old && ::fchmod(fd, old->st_mode & 07777) != 0) written = Fail(failure("write", shown, errno));
  if (written && ::fsync(fd) != 0) written = Fail(failure("write", shown, errno));
  if (::close(fd) != 0 && written) written = Fail(failure("write", shown, errno));
  if (!written) return written;
  if (::rename(temporary.c_str(), resolved.c_str()) != 0) return Fail(failure("rename", shown, errno));
  removeTemporary.Dismiss();
  return {};
}

}  // namespace

Result<void> CheckReportPath(const std::string& path, const std::vector<RunInput>& inputs) {
  // A path that cannot be resolved names no input; writing the report says why it fails.
  if (!statOf(path) && !resolvedPath(path, path)) return {};
  QARN_TRY(checkedTarget(path, inputs));
  return {};
}

Result<void> WriteReportFile(const std::string& path, std::string_view text, const std::vector<RunInput>& inputs,
                             const platform::Context& ctx) {
  QARN_ASSIGN_OR_RETURN(const Target target, checkedTarget(path, inputs));
  if (target.existing && S_ISDIR(target.existing->st_mode)) return Fail(failure("write", path, EISDIR));
  if (target.resolved.empty()) return writeInPlace(path, text, S_ISFIFO(target.existing->st_mode), ctx, path);
  return replaceRegular(target.resolved, text, target.existing, path);
}

}  // namespace qarnstage
