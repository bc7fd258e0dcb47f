#include "backends/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <optional>

#include "backends/shared/names.h"
#include "platform/log/log.h"
#include "utils/files.h"

namespace nta::backends::file {

Status MakeDirs(const std::string& path) {
  if (path.empty()) return Fail("Could not make directory: empty path");
  struct stat existing{};
  // The common case: the directory is there already.
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  std::string current;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    current = path.substr(0, next);
    pos = next + 1;
    if (current.empty()) continue;  // leading "/"
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(fmt::format("mkdir {}: {}", current, std::strerror(errno)));
    }
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("mkdir {}: not a directory", path));
  }
  return {};
}

namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  if (int err = utils::WriteFull(fd, data)) return Fail(fmt::format("write {}: {}", path, std::strerror(err)));
  return {};
}

// Writes beside the target under a temporary name, then renames it over the target.
Status WriteByRename(const std::string& dir, const std::string& path, std::string_view data) {
  static std::atomic<uint64_t> seq{0};
  std::string tmp = fmt::format("{}/.tmp-{}-{}", dir, ::getpid(), seq.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  Status st = WriteAll(fd, data, path);
  if (::close(fd) != 0 && st) st = Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(fmt::format("rename {}: {}", path, std::strerror(errno)));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// An unnamed file in `dir`, written and then given its name. Creating it does not lock
// the directory, so writers into one directory contend only once per document instead
// of twice (create and rename); a crash leaves no temporary file behind. Returns
// nothing where the file system or /proc cannot do it.
std::optional<Status> WriteUnnamed(const std::string& dir, const std::string& path, std::string_view data) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  if (Status st = WriteAll(fd, data, path); !st) {
    ::close(fd);
    return st;
  }
  // The descriptor's name in /proc, without a printf per document.
  char self[32] = "/proc/self/fd/";
  constexpr size_t kPrefix = sizeof "/proc/self/fd/" - 1;
  *std::to_chars(self + kPrefix, self + sizeof self - 1, fd).ptr = '\0';
  if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    // EEXIST: a document of the same name this second, which the rename path replaces.
    ::close(fd);
    return std::nullopt;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(fmt::format("close {}: {}", path, std::strerror(err)));
  }
  return Status{};
}

// So that a reader never sees half a document.
Status WriteWhole(const std::string& dir, const std::string& path, std::string_view data) {
  if (auto st = WriteUnnamed(dir, path, data)) return *st;
  return WriteByRename(dir, path, data);
}

// Appended piece by piece: this runs once per stored document.
void AppendFileBackendName(std::string& out, int64_t now_unix, const DataUploadRequest& request) {
  auto number = [&out](int64_t v) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  number(now_unix);
  out += '-';
  number(request.ProducerTimestamp.Unix());
  out += '_';
  out += request.DocType;
  out += '_';
  out += request.Version;
  out += '_';
  out += request.Certname;
  out += ".json";
}

}  // namespace

std::string FileBackendName(int64_t now_unix, const DataUploadRequest& request) {
  std::string name;
  AppendFileBackendName(name, now_unix, request);
  return name;
}

std::string FileIngestionContext::RootDir() const { return cfgMgr_.Read()->Backends.File.RootDir; }

Result<std::shared_ptr<FileIngestionContext>> FileIngestionContext::NewContext(
    configmanager::ConfigManager cfgMgr) {
  std::shared_ptr<FileIngestionContext> ctx(new FileIngestionContext(std::move(cfgMgr)));
  // Taken before the first read: a change made before the task starts waiting still
  // wakes it.
  uint64_t seen = ctx->cfgMgr_.Generation();
  NTA_TRY(MakeDirs(ctx->RootDir()));
  // The task holds only the manager; it ends with the backend.
  ctx->watcher_ = std::jthread([mgr = ctx->cfgMgr_, seen](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      uint64_t now = mgr.WaitPast(seen, std::chrono::milliseconds(500));
      if (now == seen) continue;
      seen = now;
      std::string root = mgr.Read()->Backends.File.RootDir;
      if (auto st = MakeDirs(root); !st) LOG_INFO("Could not make the file backend's root directory: {}", st.error().Text());
    }
  });
  return ctx;
}

FileIngestionContext::~FileIngestionContext() = default;

Status FileIngestionContext::UploadData(const Context&, const DataUploadRequest& request,
                                        const config::FilterSet&) {
  const std::string root = RootDir();
  // Every part must stay within its own path component.
  if (auto st = CheckNamePart("organization", request.Organization.String(), true); !st) return st;
  if (auto st = CheckNamePart("region", request.Region.String(), true); !st) return st;
  if (auto st = CheckNamePart("document type", request.DocType, true); !st) return st;
  if (auto st = CheckNamePart("certname", request.Certname, false); !st) return st;
  if (auto st = CheckNamePart("version", request.Version, false); !st) return st;

  std::string dir = root;
  for (const std::string* part : {&request.Organization.String(), &request.Region.String(), &request.DocType}) {
    if (part->empty()) continue;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += *part;
  }
  if (auto st = MakeDirs(dir); !st) return st;

  // The file's path is written once into its own buffer (the directory, then the name).
  std::string path;
  path.reserve(dir.size() + request.DocType.size() + request.Version.size() + request.Certname.size() + 56);
  path += dir;
  path += '/';
  AppendFileBackendName(path, time::Time::Now().Unix(), request);
  return WriteWhole(dir, path, request.RawData);
}

}  // namespace nta::backends::file
