// The data cloner: documents dumped by the file backend are indexed many times over
// through the search backend, m clones under new certnames, each in n copies moved back
// in time by the node's window (the span of its dump files).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "backends/backend.h"
#include "config/region.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "types/ids.h"

namespace nta::cmd::dev {

class ProgressBar;

// Dump files larger than this are refused.
inline constexpr int64_t kMaxDumpBytes = 64 << 20;

struct ParsedName {
  std::string doc_type;
  std::string version;
  std::string certname;
  // The producer second of the name, in the process's local zone.
  time::Time time;
};

// Splits a file-backend name "<written>-<produced>_<doc type>_<version>_<certname>.json";
// anything else, or a producer second beyond int64, gives
// "Invalid name passed to parseName: <name>".
Result<ParsedName> parseName(std::string_view name);

// Per certname: the earliest and latest name time and its files in the given order.
struct Windows {
  std::map<std::string, time::Time> earliest;
  std::map<std::string, time::Time> latest;
  std::map<std::string, std::vector<std::string>> files;
  // latest - earliest of the certname.
  std::chrono::nanoseconds Window(const std::string& certname) const;
  size_t FileCount() const;
};

// Names that do not parse are printed on `out` (one line each) and left out.
Windows buildWindows(const std::vector<std::string>& names, std::ostream& out);

// "<prefix>-<certname>": the prefix is the first 16 characters of the padded standard
// Base64 of 16 bytes from a generator seeded with index + start_unix, so a clone index
// keeps its certname across all files of a node within one run.
std::string getCertname(std::string_view certname, int64_t index, int64_t start_unix);

struct CloneOptions {
  std::string data_dir = "./data";
  int64_t n = 100;
  int64_t m = 1;
  int64_t threads = 10;
};

// Refuses negative counts: "threads must not be negative" (likewise n, m).
Status CheckCloneOptions(const CloneOptions& options);

// The plain files of the data directory (directories and symlinks that lead out of it
// or to a directory are left out and logged), sorted by name.
Result<std::vector<std::string>> ListDataDir(const std::string& dir);

struct CloneTarget {
  backends::DataBackend& backend;
  types::ID organization;
  types::ID region;
  config::FilterSet filters;
};

// One run: lists the directory, prints "Uploading %d nodes cloned %d times...", indexes
// the copies with `threads` workers and prints "Finished with %d errors...". Per-file and
// per-copy failures are printed on `out` and counted; only a listing failure is returned.
class Cloner {
 public:
  Cloner(CloneOptions options, CloneTarget target, int64_t start_unix, std::ostream& out)
      : options_(std::move(options)), target_(std::move(target)), start_unix_(start_unix), out_(out) {}

  // `make_bar` is handed the total number of copies.
  Status Run(const std::function<ProgressBar(int64_t total)>& make_bar);
  uint64_t Errors() const { return errors_.load(); }

  // Adds one to the error count and prints the error.
  void logErr(const Error& err);

 private:
  struct Request {
    std::string file;
    int64_t n = 0;
    int64_t m = 0;
    std::chrono::nanoseconds window{0};
    std::string certname;  // from the file name
    ParsedName name;
  };
  void uploadWorker(const Request& request, ProgressBar& bar);
  void Print(std::string_view line);

  const CloneOptions options_;
  CloneTarget target_;
  const int64_t start_unix_;
  std::ostream& out_;
  std::mutex out_mu_;
  std::atomic<uint64_t> errors_{0};
};

}  // namespace nta::cmd::dev
