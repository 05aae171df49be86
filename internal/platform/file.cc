/*
 * Reads a whole file into memory through one descriptor, appending block by block until the system
 * reports the end, and turns a failed system call into an error naming the operation and path.
 */
#include "internal/platform/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/platform/defer.h"

namespace platform {
namespace {

// The code comes in as a value, so errno is read before the string building here can change it.
Error fileError(std::string_view operation, const std::string& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + std::system_category().message(code));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fileError("open", path, errno));
  // Registered only once open has succeeded, so every return below closes a valid descriptor.
  const Defer closeFile([fd] { ::close(fd); });

  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      // A signal interrupted the call before any byte was read, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return Fail(fileError("read", path, errno));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace platform
