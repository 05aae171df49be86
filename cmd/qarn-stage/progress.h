// The progress display. On a terminal: one line per running table (rows done
// of the manifest's total, rows/s, time left), redrawn in place, with the log
// lines scrolling above it. Otherwise: plain log lines, and every few seconds
// one progress line per running table. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarnstage {

// The progress of one table, advanced by its staging thread.
struct TableProgress {
  using Clock = std::chrono::steady_clock;
  std::string Table;
  std::int64_t TotalRows = 0;
  Clock::time_point Started = Clock::now();
  std::atomic<std::int64_t> RowsDone{0};
  std::atomic<bool> ReadingBack{false};  // every page copied; verifying
};

class Progress {
 public:
  enum class Mode { Terminal, Log, Quiet };

  Progress(std::FILE* out, Mode mode);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::shared_ptr<TableProgress> Begin(const std::string& table, std::int64_t totalRows);
  // Takes the table off the display and logs `line` for it.
  void Finish(const std::shared_ptr<TableProgress>& table, const std::string& line);
  // One log line (not in Quiet mode).
  void Log(const std::string& line);

  // The line shown for a running table.
  static std::string Describe(const TableProgress& table, TableProgress::Clock::time_point now);

 private:
  void tick();
  void eraseLocked();
  void drawLocked();

  std::FILE* out_;
  const Mode mode_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<TableProgress>> running_;
  std::size_t drawn_ = 0;  // progress lines on the terminal now
  std::thread ticker_;
};

}  // namespace qarnstage
