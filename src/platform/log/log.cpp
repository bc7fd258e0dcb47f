/*
 * Formats log lines, holds back those over a thread's budget, and sends the rest to stderr and to
 * every live Capture. Write and WriteFields check the level, build the text and pass it to Emit,
 * which consults the gate that GateScope set for the current thread. WriteFatal skips both the
 * level check and the gate, then ends the process.
 */
#include "platform/log/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

namespace nta::log {
namespace {

std::atomic<Level> g_level{Level::info};

std::mutex g_capture_mu;
std::vector<Capture*> g_captures;

// Indexed by the numeric value of Level, so the order must match the enum.
constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

std::shared_ptr<spdlog::logger> MakeLogger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("nta", sink);
  // The level is ours; spdlog only formats and writes.
  logger->set_level(spdlog::level::trace);
  // The Z is literal text, true only because the formatter is told to use UTC.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %v", spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

spdlog::logger& Logger() {
  static std::shared_ptr<spdlog::logger> logger = MakeLogger();
  return *logger;
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string Format(Level level, const char* file, int line, const char* func, std::string_view message) {
  return fmt::format("{:<5} [{}:{} {}] {}", kNames[static_cast<int>(level)], BaseName(file), line, func, message);
}

thread_local Gate* t_gate = nullptr;
thread_local RunMark* t_run = nullptr;

void Emit(Level level, std::string text) {
  if (t_gate && level != Level::fatal) {
    uint64_t held = 0;
    // The level is tested before Take, so info lines cannot use up the run's pass. A line let
    // through by the pass skips Gate::Pass and spends no budget, yet still collects the held
    // count.
    if (level >= Level::warn && t_run && t_run->Take()) {
      held = t_gate->TakeHeld();
    } else if (!t_gate->Pass(level, held)) {
      return;
    }
    if (held > 0) text += fmt::format(" ({} lines of this job held back)", held);
  }
  // The pattern prints no spdlog level, so this choice only decides flushing: warnings, errors and
  // fatal lines are flushed at once.
  Logger().log(level >= Level::warn ? spdlog::level::warn : spdlog::level::info, text);
  // Held through the Append calls, so no Capture can finish its destructor while a line is being
  // added to it.
  std::lock_guard lock(g_capture_mu);
  for (Capture* c : g_captures) c->Append(text);
}

}  // namespace

// A window opens at its first passed line. With a burst of 2, ten quick lines pass two and raise
// held_ to 8; the next line after the period passes and receives 8. Both windows share held_, so
// an error can report info lines held back. On refusal `held` stays as the caller set it.
bool Gate::Pass(Level level, uint64_t& held) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  const bool alarm = level >= Level::warn;
  Window& w = alarm ? alarm_ : info_;
  const size_t burst = alarm ? alarm_burst_ : burst_;
  if (w.used == 0 || now - w.start >= period_) {
    w.start = now;
    w.used = 0;
  }
  uint64_t parent_held = 0;
  // The parent is asked last, so a line refused here costs it nothing. Its lock is taken while
  // this gate's is held, always child before parent.
  if (w.used >= burst || (parent_ && !parent_->Pass(level, parent_held))) {
    ++held_;
    return false;
  }
  ++w.used;
  held = held_;
  held_ = 0;
  return true;
}

uint64_t Gate::TakeHeld() {
  std::lock_guard lock(mu_);
  return std::exchange(held_, 0);
}

// Keeps the previous pair so that scopes can nest; they must end on the thread that made them,
// innermost first.
GateScope::GateScope(Gate* gate, RunMark* run) : previous_(t_gate), previous_run_(t_run) {
  t_gate = gate;
  t_run = run;
}
GateScope::~GateScope() {
  t_gate = previous_;
  t_run = previous_run_;
}

Level ParseLevel(std::string_view name) {
  if (name == "trace") return Level::trace;
  if (name == "debug") return Level::debug;
  if (name == "info") return Level::info;
  if (name == "warn") return Level::warn;
  if (name == "error") return Level::error;
  // Unknown names, "fatal" among them, give info.
  return Level::info;
}

void SetLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level CurrentLevel() { return g_level.load(std::memory_order_relaxed); }

void Write(Level level, const char* file, int line, const char* func, std::string_view message) {
  if (!Enabled(level)) return;
  Emit(level, Format(level, file, line, func, message));
}

namespace {

// Plain values go out bare; an empty one becomes "" so that the key still has a visible value.
// Bytes outside printable ASCII are escaped one at a time, so a two-byte UTF-8 character c3 a9
// reads \xc3\xa9.
void AppendFieldValue(std::string& out, std::string_view value) {
  bool plain = !value.empty();
  for (unsigned char c : value)
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '=' || c == '\\') plain = false;
  if (plain) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < ' ' || c >= 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

void WriteFields(Level level, const char* file, int line, const char* func, std::string_view message,
                 std::initializer_list<Field> fields) {
  if (!Enabled(level)) return;
  std::string text = Format(level, file, line, func, message);
  for (const auto& f : fields) {
    text.push_back(' ');
    text.append(f.key);
    text.push_back('=');
    AppendFieldValue(text, f.value);
  }
  Emit(level, std::move(text));
}

void WriteFatal(const char* file, int line, const char* func, std::string_view message) {
  Emit(Level::fatal, Format(Level::fatal, file, line, func, message));
  // _Exit runs no destructors and need not flush stdio, so buffered output is pushed out first.
  Logger().flush();
  std::fflush(nullptr);
  // Not std::exit: other threads (listeners, the scheduler, watchers) still run, and
  // destroying the statics they use under them crashed the process instead of exiting 1.
  std::_Exit(1);
}

Capture::Capture() {
  std::lock_guard lock(g_capture_mu);
  g_captures.push_back(this);
}

Capture::~Capture() {
  std::lock_guard lock(g_capture_mu);
  std::erase(g_captures, this);
}

void Capture::Append(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can walk it while other threads keep logging.
  return lines_;
}

bool Capture::Contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace nta::log
