// A read of the SQLite file run on a thread of its own from construction
// on, beside the work that will need its result, and waited for when that
// work asks for it. A read still running when its reader is destroyed is
// stopped (its context is cancelled) and waited for.
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qarnstage {

template <class T>
class ReadBeside {
 public:
  using Read = std::function<platform::Result<T>(const platform::Context&)>;

  ReadBeside(const platform::Context& ctx, Read read)
      : ctx_(platform::WithCancel(ctx)), reader_([this, read = std::move(read)] { result_ = read(ctx_.first); }) {}
  ~ReadBeside() { ctx_.second(); }
  ReadBeside(const ReadBeside&) = delete;
  ReadBeside& operator=(const ReadBeside&) = delete;

  // Waits for the read to end: its result, which the caller may move from.
  platform::Result<T>& Wait() {
    if (reader_.joinable()) reader_.join();
    return result_;
  }

  // The result, when it was waited for and the read succeeded.
  std::optional<T> Known() const {
    if (reader_.joinable() || !result_) return std::nullopt;
    return *result_;
  }

 private:
  std::pair<platform::Context, platform::CancelFunc> ctx_;
  platform::Result<T> result_ = platform::Fail("not read yet");
  // Last: it starts once the members it uses exist.
  std::jthread reader_;
};

}  // namespace qarnstage
