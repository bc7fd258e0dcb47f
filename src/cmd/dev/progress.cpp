/*
 * Counts finished work from several threads and keeps one terminal line up to date. Each Increment
 * adds to an atomic counter, then at most one caller per 100 ms wins the right to draw, so the
 * others need no lock. Finish draws the last state and sets a flag under the same mutex that
 * drawing takes, so no late Increment can write after the closing line feed.
 */
#include "cmd/dev/progress.h"

#include <unistd.h>

#include <algorithm>

#include "utils/files.h"

namespace nta::cmd::dev {

namespace {
constexpr int kWidth = 40;
constexpr int64_t kRedrawNs = 100'000'000;  // ten drawings a second at most

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

ProgressBar::ProgressBar(int64_t total, int fd, bool draw) : total_(std::max<int64_t>(total, 0)), fd_(fd), draw_(draw) {}

ProgressBar ProgressBar::ForStderr(int64_t total) { return ProgressBar(total, STDERR_FILENO, ::isatty(STDERR_FILENO) == 1); }

ProgressBar::ProgressBar(ProgressBar&& other) noexcept
    : total_(other.total_), fd_(other.fd_), draw_(other.draw_), done_(other.done_.load()) {}

std::string ProgressBar::Line(int64_t done, int64_t total) {
  // 3 of 8 gives 300 / 8 = 37 percent and 120 / 8 = 15 filled cells. The caps keep `kWidth -
  // filled` from going negative once `done` passes `total`; a total of 0 shows a full bar.
  int64_t percent = total > 0 ? std::min<int64_t>(done * 100 / total, 100) : 100;
  int64_t filled = total > 0 ? std::min<int64_t>(done * kWidth / total, kWidth) : kWidth;
  std::string line = std::to_string(done) + "/" + std::to_string(total) + " [";
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(kWidth - filled), '.');
  line += "] " + std::to_string(percent) + "%";
  return line;
}

void ProgressBar::Draw(int64_t done) {
  std::string text = "\r" + Line(done, total_);
  utils::WriteFull(fd_, text);
}

void ProgressBar::Increment() {
  int64_t done = done_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!draw_) return;
  int64_t now = NowNs();
  int64_t last = last_draw_ns_.load(std::memory_order_relaxed);
  if (now - last < kRedrawNs) return;
  // One caller per interval draws; the others go on with their work.
  if (!last_draw_ns_.compare_exchange_strong(last, now)) return;
  std::lock_guard lock(draw_mu_);
  if (!finished_) Draw(done);
}

void ProgressBar::Finish() {
  std::lock_guard lock(draw_mu_);
  if (finished_) return;
  finished_ = true;
  if (!draw_) return;
  Draw(done_.load());
  utils::WriteFull(fd_, "\n");
}

}  // namespace nta::cmd::dev
