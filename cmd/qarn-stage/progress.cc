/*
 * Shows the progress of running tables from a ticker thread while other threads begin, finish and
 * log. One mutex guards the running list, the count of drawn lines and the output, so log lines
 * and progress lines do not interleave. Row counts are atomics read without the mutex. On a
 * terminal, a log line first erases the drawn progress lines and then draws them again below it.
 */
#include "cmd/qarn-stage/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "internal/platform/format.h"
#include "cmd/qarn-stage/outcome.h"

namespace qarnstage {
namespace {

using namespace std::chrono_literals;

constexpr auto kTerminalTick = 200ms;
constexpr auto kLogTick = 5s;

std::string duration(double seconds) {
  // Rounds to the nearest second before splitting: 59.6 becomes 60 and prints "1 min 0 s", not "60
  // s".
  const auto whole = static_cast<std::int64_t>(seconds + 0.5);
  if (whole < 60) return std::to_string(whole) + " s";
  return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

// The terminal's width; a longer line would wrap and no longer be erased whole.
std::size_t terminalWidth(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

Progress::Progress(std::FILE* out, Mode mode) : out_(out), mode_(mode) {
  if (mode_ != Mode::Quiet) ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress() {
  {
    // Setting the flag under the lock means the ticker cannot miss it between testing it and going
    // to sleep. The lock must be released before the join, because the ticker needs it to wake up
    // and leave its loop.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard lock(mu_);
  eraseLocked();
}

std::string Progress::Describe(const TableProgress& table, TableProgress::Clock::time_point now) {
  const std::int64_t done = table.RowsDone.load();
  const double seconds = std::chrono::duration<double>(now - table.Started).count();
  std::string line = platform::Sprintf("%s: %d of %d rows", {DisplayName(table.Table), done, table.TotalRows});
  if (table.ReadingBack.load()) return line + ", reading back";
  // No rate without rows or in the first half second; this also keeps the divisions below away
  // from zero.
  if (seconds < 0.5 || done == 0) return line;
  // With 1000 of 10000 rows done after 10 s, the rate is 100 rows/s and the remaining 9000 rows
  // give "1 min 30 s left".
  const double rate = static_cast<double>(done) / seconds;
  line += platform::Sprintf(", %d rows/s", {static_cast<std::int64_t>(rate)});
  if (table.TotalRows > done) line += ", " + duration(static_cast<double>(table.TotalRows - done) / rate) + " left";
  return line;
}

std::shared_ptr<TableProgress> Progress::Begin(const std::string& table, std::int64_t totalRows) {
  auto progress = std::make_shared<TableProgress>();
  progress->Table = table;
  progress->TotalRows = totalRows;
  std::lock_guard lock(mu_);
  running_.push_back(progress);
  if (mode_ == Mode::Log) {
    std::fprintf(out_, "%s: staging %lld rows\n", DisplayName(table).c_str(), static_cast<long long>(totalRows));
    std::fflush(out_);
  }
  return progress;
}

void Progress::Finish(const std::shared_ptr<TableProgress>& table, const std::string& line) {
  std::lock_guard lock(mu_);
  // Removed before the redraw, so that the finished table is not drawn again under its own log
  // line.
  std::erase(running_, table);
  if (mode_ == Mode::Quiet) return;
  eraseLocked();
  std::fprintf(out_, "%s\n", line.c_str());
  drawLocked();
}

void Progress::Log(const std::string& line) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::Quiet) return;
  eraseLocked();
  std::fprintf(out_, "%s\n", line.c_str());
  drawLocked();
}

void Progress::tick() {
  const auto period = mode_ == Mode::Terminal ? std::chrono::milliseconds(kTerminalTick) : kLogTick;
  std::unique_lock lock(mu_);
  // Returns false on a timeout, which means one more tick, and true once stopping. The lock is
  // held through the loop body and released only while waiting.
  while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
    if (mode_ == Mode::Terminal) {
      eraseLocked();
      drawLocked();
      continue;
    }
    const auto now = TableProgress::Clock::now();
    for (const auto& table : running_) std::fprintf(out_, "%s\n", Describe(*table, now).c_str());
    std::fflush(out_);
  }
}

void Progress::eraseLocked() {
  // Moves up one line and clears it, once per drawn line, so drawn_ must match exactly what
  // drawLocked printed.
  for (; drawn_ > 0; --drawn_) std::fputs("\x1b[1A\x1b[2K", out_);
  std::fflush(out_);
}

void Progress::drawLocked() {
  if (mode_ != Mode::Terminal) {
    std::fflush(out_);
    return;
  }
  const auto now = TableProgress::Clock::now();
  const std::size_t width = terminalWidth(out_);
  for (const auto& table : running_) {
    std::string line = "  " + Describe(*table, now);
    if (line.size() >= width) line.resize(width - 1);
    std::fprintf(out_, "%s\n", line.c_str());
    ++drawn_;
  }
  std::fflush(out_);
}

}  // namespace qarnstage
