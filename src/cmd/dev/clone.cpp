/*
 * Multiplies a directory of dump files into many uploads, each under a made-up certname and a
 * shifted time. Run lists the directory, groups the file names by certname to learn the time each
 * group spans, and builds one request per file. A pool then hands the requests to uploadWorker,
 * which reads a file once and uploads n times m altered copies of it. Bad options or an unreadable
 * directory end the run early, while a failing file or upload is printed and counted and the rest
 * goes on. Workers share the output stream, guarded by out_mu_, and the error counter.
 */
#include "cmd/dev/clone.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "auth/encoding.h"
#include "cmd/dev/progress.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/task/parallel_for.h"

namespace nta::cmd::dev {

namespace fs = std::filesystem;

namespace {

// The parts before the certname cannot hold an underscore, so the split is unambiguous even when
// the certname has some: "5-9_facts_v4_a_b.json" gives type facts, version v4 and certname a_b.
// The second number is the time used. The pattern is compiled once and shared.
const RE2& NamePattern() {
  static const RE2 pattern(R"(^([0-9]+)-([0-9]+)_([a-zA-Z]+)_([a-zA-Z0-9]+)_([a-zA-Z0-9._-]+)\.json$)");
  return pattern;
}

// Compares whole path components, so /data2/x is not inside /data, and a directory counts as
// inside itself. The test is purely textual: both paths must be canonical already, or links and
// ".." would mislead it.
bool Inside(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // trailing separator
    if (p == path.end() || *d != *p) return false;
  }
  return true;
}

// Whole file, refused beyond kMaxDumpBytes.
Result<std::string> ReadDump(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st{};
  // Asks the open descriptor and not the path, so the file checked is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("read {}: not a regular file", path));
  }
  if (st.st_size > kMaxDumpBytes) {
    ::close(fd);
    return Fail(fmt::format("read {}: file of {} bytes is larger than the limit of {} bytes", path, st.st_size,
                            kMaxDumpBytes));
  }
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
    // The file grew after the check.
    if (static_cast<int64_t>(out.size()) > kMaxDumpBytes) {
      ::close(fd);
      return Fail(fmt::format("read {}: file is larger than the limit of {} bytes", path, kMaxDumpBytes));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<ParsedName> parseName(std::string_view name) {
  std::string written, produced, doc_type, version, certname;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), NamePattern(), &written, &produced, &doc_type,
                      &version, &certname)) {
    return Fail(fmt::format("Invalid name passed to parseName: {}", name));
  }
  int64_t seconds = 0;
  // The pattern guarantees digits but not their number: a value above 9223372036854775807 does not
  // fit and is refused here.
  auto [end, ec] = std::from_chars(produced.data(), produced.data() + produced.size(), seconds);
  if (ec != std::errc() || end != produced.data() + produced.size()) {
    return Fail(fmt::format("Invalid name passed to parseName: {}", name));
  }
  return ParsedName{doc_type, version, certname, time::Time::FromUnix(seconds).Local()};
}

// The time between the certname's earliest and latest file: files at 1000 s and 4600 s give one
// hour. A single file gives zero, as does an unknown certname, and then all copies of a file carry
// the same time.
std::chrono::nanoseconds Windows::Window(const std::string& certname) const {
  auto lo = earliest.find(certname);
  auto hi = latest.find(certname);
  if (lo == earliest.end() || hi == latest.end()) return std::chrono::nanoseconds(0);
  return hi->second.Sub(lo->second);
}

size_t Windows::FileCount() const {
  size_t count = 0;
  for (const auto& [_, list] : files) count += list.size();
  return count;
}

// Groups names by certname while tracking each group's earliest and latest time. A name that does
// not parse is reported and dropped, without counting as an error. Run relies on this when it
// parses the kept names again without checking the result.
Windows buildWindows(const std::vector<std::string>& names, std::ostream& out) {
  Windows w;
  for (const auto& name : names) {
    auto parsed = parseName(name);
    if (!parsed) {
      out << parsed.error().Text() << "\n";
      continue;
    }
    // try_emplace inserts just for a new certname and otherwise returns the stored entry. Times
    // 50, 20, 80 move the earliest 50, 20, 20 and the latest 50, 50, 80.
    auto& lo = w.earliest.try_emplace(parsed->certname, parsed->time).first->second;
    if (parsed->time < lo) lo = parsed->time;
    auto& hi = w.latest.try_emplace(parsed->certname, parsed->time).first->second;
    if (parsed->time > hi) hi = parsed->time;
    w.files[parsed->certname].push_back(name);
  }
  return w;
}

// The prefix depends only on the index and the start time, so within a run copy i of each file of
// a node gets the same new certname and the clone stays one node. Two 64-bit draws give 16 bytes,
// 24 characters in Base64, of which the first 16 are kept.
std::string getCertname(std::string_view certname, int64_t index, int64_t start_unix) {
  std::mt19937_64 gen(static_cast<uint64_t>(index + start_unix));
  std::string bytes;
  for (int i = 0; i < 2; ++i) {
    uint64_t v = gen();
    for (int b = 0; b < 8; ++b, v >>= 8) bytes += static_cast<char>(v & 0xff);
  }
  return fmt::format("{}-{}", auth::Base64StdEncode(bytes).substr(0, 16), certname);
}

// Zero passes: no threads still means one worker in Run, and a zero n or m uploads nothing.
Status CheckCloneOptions(const CloneOptions& options) {
  if (options.threads < 0) return Fail("threads must not be negative");
  if (options.n < 0) return Fail("n must not be negative");
  if (options.m < 0) return Fail("m must not be negative");
  return {};
}

Result<std::vector<std::string>> ListDataDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
  // Link targets are resolved before they are compared, so the root has to be resolved as well.
  fs::path root = fs::canonical(dir, ec);
  if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(fmt::format("readdir {}: {}", dir, ec.message()));
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    std::error_code st_ec;
    // Looks at the entry without following it; a plain status call would hide that it is a link.
    auto link = it->symlink_status(st_ec);
    if (st_ec) continue;
    if (fs::is_symlink(link)) {
      fs::path target = fs::canonical(path, st_ec);
      // A dangling link fails to resolve and is skipped with the same warning.
      if (st_ec || !Inside(root, target)) {
        LOG_WARN("Skipping {}: a link that leads outside {}", name, dir);
        continue;
      }
      if (fs::is_directory(target, st_ec)) {
        LOG_WARN("Skipping {}: a link to a directory", name);
        continue;
      }
    } else if (fs::is_directory(link)) {
      LOG_WARN("Skipping {}: a directory", name);
      continue;
    }
    names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the order of requests repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// One lock around text, line break and flush keeps lines from different workers whole.
void Cloner::Print(std::string_view line) {
  std::lock_guard lock(out_mu_);
  out_ << line << "\n";
  out_.flush();
}

void Cloner::logErr(const Error& err) {
  errors_.fetch_add(1);
  Print(err.Text());
}

// Handles one file on a pool thread. Any problem with the file itself is logged and ends this
// request alone; the parsed document is local, so rewriting it needs no lock.
void Cloner::uploadWorker(const Request& request, ProgressBar& bar) {
  std::string path = (fs::path(options_.data_dir) / request.file).lexically_normal().string();
  auto raw = ReadDump(path);
  if (!raw) return logErr(raw.error());
  auto parsed = json::Parse(*raw);
  if (!parsed) return logErr(Error(fmt::format("{}: {}", request.file, parsed.error().Text()), parsed.error()));
  json::Value doc = std::move(*parsed);
  if (!doc.is_object()) return logErr(Error(fmt::format("{}: the document is not a JSON object", request.file)));
  auto ts = doc.find("producer_timestamp");
  if (ts == doc.end() || ts->is_null()) return logErr(Error("Missing producer_timestamp timestamp..."));
  if (!ts->is_string()) return logErr(Error("producer_timestamp is not a text"));
  auto produced = time::Time::Parse(ts->get_ref<const std::string&>());
  if (!produced) return logErr(produced.error());

  for (int64_t i = 0; i < request.m; ++i) {
    std::string certname = getCertname(request.certname, i, start_unix_);
    // Copy j lies j windows back, stepped one window at a time: the time saturates where
    // j times a window would overflow.
    time::Time at = *produced;
    // With a time of 10:00, a window of one hour and n of 3, the copies carry 10:00, 09:00 and
    // 08:00; the first keeps the original time.
    for (int64_t j = 0; j < request.n; ++j, at = at.Add(-request.window)) {
      // Counted before the attempt, so failed uploads move the bar too.
      bar.Increment();
      // The same document is overwritten for each copy, so both members must be set before it is
      // encoded below.
      doc["producer_timestamp"] = at.FormatSeconds();
      doc["certname"] = certname;
      backends::DataUploadRequest upload;
      upload.Certname = certname;
      upload.DocType = request.name.doc_type;
      upload.Version = request.name.version;
      upload.ProducerTimestamp = at;
      upload.RawData = json::Encode(doc, {.escape_html = true});
      upload.Organization = target_.organization;
      upload.Region = target_.region;
      // A fresh deadline per upload: a slow one does not use up the time of the next.
      auto ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
      if (auto st = target_.backend.UploadData(ctx, upload, target_.filters); !st) logErr(st.error());
    }
  }
}

Status Cloner::Run(const std::function<ProgressBar(int64_t total)>& make_bar) {
  // Comes first because the products of n and m below must not be negative.
  if (auto st = CheckCloneOptions(options_); !st) return st;
  auto names = ListDataDir(options_.data_dir);
  NTA_TRY(names);
  Windows windows;
  {
    // The block releases out_mu_ before Print takes it again.
    std::lock_guard lock(out_mu_);
    windows = buildWindows(*names, out_);
  }
  Print(fmt::format("Uploading {} nodes cloned {} times...", windows.files.size(), options_.n * options_.m));
  // Three files with n 2 and m 4 make a total of 24. Names dropped by buildWindows are not part of
  // it.
  ProgressBar bar = make_bar(options_.n * options_.m * static_cast<int64_t>(windows.FileCount()));

  const int64_t workers = std::max<int64_t>(options_.threads, 1);
  std::vector<Request> requests;
  for (const auto& [certname, files] : windows.files) {
    for (const auto& file : files) {
      Request request;
      request.file = file;
      request.n = options_.n;
      request.m = options_.m;
      // All files of a certname share one window, so each step back moves the group as a whole and
      // keeps the spacing between its files.
      request.window = windows.Window(certname);
      request.certname = certname;
      // Parsed once more per file: the windows keep only names.
      request.name = *parseName(file);
      requests.push_back(std::move(request));
    }
  }
  {
    // The tool's own pool: `threads` uploads side by side, this thread one of them, on
    // the stacks the tool's threads always had.
    task::ElasticPool pool({.max_threads = static_cast<size_t>(workers), .stack_bytes = 8u << 20, .name = "clone"});
    // The list is complete by now and workers just read it. Each index is one file, so all copies
    // of a file are uploaded one after another by the same worker.
    task::ParallelFor(&pool, requests.size(), static_cast<size_t>(workers),
                      [&](size_t i) { uploadWorker(requests[i], bar); });
  }
  bar.Finish();
  Print(fmt::format("Finished with {} errors...", errors_.load()));
  // Success even when uploads failed: those show in the printed count, not in the status.
  return {};
}

}  // namespace nta::cmd::dev
