// The process-wide levelled logger.
//
// Every line names the source file, line and function that logged it. The level starts
// at info; the server applies the admin setting `log_level` once its listeners are set
// up. LOG_FATAL writes its line and ends the process with exit status 1.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nta::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, fatal = 5 };

// "trace", "debug", "info", "warn" or "error"; any other text selects info.
Level ParseLevel(std::string_view name);
void SetLevel(Level level);
Level CurrentLevel();

inline bool Enabled(Level level) { return static_cast<int>(level) >= static_cast<int>(CurrentLevel()); }

void Write(Level level, const char* file, int line, const char* func, std::string_view message);

// A structured field of a log line, written after the message as key=value; values
// with spaces, quotes, "=" or bytes outside printable ASCII are double-quoted and escaped.
struct Field {
  std::string_view key;
  std::string_view value;
};
void WriteFields(Level level, const char* file, int line, const char* func, std::string_view message,
                 std::initializer_list<Field> fields);
[[noreturn]] void WriteFatal(const char* file, int line, const char* func, std::string_view message);

// The lines of one kind of repeated work (a scheduled job's runs): `burst` lines a period
// pass, the rest are held back and counted, and the next line to pass says how many were.
// Warning and error lines have a budget of their own (`alarm_burst` a period), so that a
// flood of info lines never hides a failure. A line passes a gate with a parent only when the
// parent lets it through too (a job's gate under its organization's); a line the parent holds
// back is counted by the child.
class Gate {
 public:
  Gate(size_t burst, std::chrono::milliseconds period, std::shared_ptr<Gate> parent = nullptr, size_t alarm_burst = 0)
      : burst_(burst), alarm_burst_(alarm_burst == 0 ? burst : alarm_burst), period_(period), parent_(std::move(parent)) {}
  // Whether a line of `level` may be written now; `held` is set to the lines held back
  // before it.
  bool Pass(Level level, uint64_t& held);
  bool Pass(uint64_t& held) { return Pass(Level::info, held); }
  // The lines held back so far, now reported by a line that passed by other means.
  uint64_t TakeHeld();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    size_t used = 0;
  };
  const size_t burst_;
  const size_t alarm_burst_;
  const std::chrono::milliseconds period_;
  const std::shared_ptr<Gate> parent_;
  std::mutex mu_;
  Window info_;
  Window alarm_;
  uint64_t held_ = 0;
};

// One run of a job: its first warning or error line passes whatever its gates' budgets,
// so that every run's failure reaches the log; the run rate bounds how many such lines
// there are. Shared by everything that works for the run (a post it handed off).
class RunMark {
 public:
  // True once: for the run's first warning or error line.
  bool Take() { return !used_.exchange(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> used_{false};
};

// While it lives, every line this thread writes (fatal ones aside) goes through `gate`,
// and the first warning or error line through `run`'s pass, when one is given; the
// scope in place before it is restored after it.
class GateScope {
 public:
  explicit GateScope(Gate* gate, RunMark* run = nullptr);
  ~GateScope();
  GateScope(const GateScope&) = delete;
  GateScope& operator=(const GateScope&) = delete;

 private:
  Gate* previous_;
  RunMark* previous_run_;
};

// Collects the lines logged while it lives (for tests); lines still go to stderr.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view text) const;

  void Append(std::string line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace nta::log

#define NTA_LOG_AT(level, ...)                                                                      \
  do {                                                                                             \
    if (::nta::log::Enabled(level))                                                                \
      ::nta::log::Write(level, __FILE__, __LINE__, __func__, ::fmt::format(__VA_ARGS__));          \
  } while (0)

#define LOG_TRACE(...) NTA_LOG_AT(::nta::log::Level::trace, __VA_ARGS__)
#define LOG_DEBUG(...) NTA_LOG_AT(::nta::log::Level::debug, __VA_ARGS__)
#define LOG_INFO(...) NTA_LOG_AT(::nta::log::Level::info, __VA_ARGS__)
#define LOG_WARN(...) NTA_LOG_AT(::nta::log::Level::warn, __VA_ARGS__)
#define LOG_ERROR(...) NTA_LOG_AT(::nta::log::Level::error, __VA_ARGS__)
#define LOG_FATAL(...) ::nta::log::WriteFatal(__FILE__, __LINE__, __func__, ::fmt::format(__VA_ARGS__))
