// A one-line progress bar for a terminal: "<done>/<total> [####....] 42%", redrawn in
// place with "\r" at most ten times a second and ended by a line feed. When the stream
// is not a terminal nothing is drawn, so redirected output stays clean.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace nta::cmd::dev {

class ProgressBar {
 public:
  // Draws on `fd` when `draw` is set.
  ProgressBar(int64_t total, int fd, bool draw);
  // Draws on standard error exactly when it is a terminal.
  static ProgressBar ForStderr(int64_t total);

  ProgressBar(ProgressBar&& other) noexcept;
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Increment();
  // The last drawing and its line feed; later calls do nothing.
  void Finish();
  int64_t Done() const { return done_.load(std::memory_order_relaxed); }

  // The line for `done` of `total`, without "\r".
  static std::string Line(int64_t done, int64_t total);

 private:
  void Draw(int64_t done);

  const int64_t total_;
  const int fd_;
  const bool draw_;
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> last_draw_ns_{0};
  std::mutex draw_mu_;
  bool finished_ = false;
};

}  // namespace nta::cmd::dev
