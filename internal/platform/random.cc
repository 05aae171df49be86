/*
 * Fills buffers through a replaceable function pointer that starts out as the getrandom reader;
 * the pointer is atomic, and each draw loads it once.
 */
#include "internal/platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/platform/format.h"

namespace platform {
namespace {

Result<void> systemRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // One call may deliver fewer bytes than asked for, so the loop continues behind those already
  // written.
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The front of `out` may already be filled here, so its contents count only when the result
      // is a success.
      return Fail(Errorf("read secure random source: %s", {std::strerror(errno)}));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::atomic<RandomSource> currentSource{&systemRandom};

}  // namespace

Result<void> SecureRandom(std::span<std::uint8_t> out) { return currentSource.load()(out); }

RandomSource SetRandomSourceForTesting(RandomSource source) { return currentSource.exchange(source); }

}  // namespace platform
