#include "kv/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "error_utils/error_utils.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "utils/files.h"

namespace nta::kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "kv.json";
constexpr std::string_view kTempPrefix = ".kv.json.tmp-";

Error SysError(std::string_view op, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

// One writer's wait for the rewrite that carries its change.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status result;
};

Status SyncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("fsync", dir, err));
  return {};
}

// Replaces `path` by `data`: temporary file, fsync, rename, fsync of the directory.
Status ReplaceFile(const fs::path& path, std::string_view data) {
  const fs::path dir = path.parent_path();
  // Keep the mode of the file being replaced (0600 unless someone changed it).
  mode_t mode = 0600;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmpl = dir.string();
  tmpl += "/.kv.json.tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SysError("create temporary file in", dir, errno));
  const fs::path tmp = tmpl;
  auto fail = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (::fchmod(fd, mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (int err = utils::WriteFull(fd, data)) return fail(SysError("write", tmp, err));
  if (::fsync(fd) != 0) return fail(SysError("fsync", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", tmp, err));
  }
  return SyncDirectory(dir);
}

// mkdir -p with 0700 for every directory it creates.
Status MakeDirectories(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return Fail(SysError("mkdir", current, errno));
    struct stat st{};
    if (::stat(current.c_str(), &st) != 0) return Fail(SysError("stat", current, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", current, ENOTDIR));
  }
  return {};
}

// Temporary files left by a crash between their creation and the rename.
void RemoveStaleTemporaries(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(kTempPrefix)) {
      std::error_code rm;
      fs::remove(entry.path(), rm);
    }
  }
}

Result<std::string> ReadWhole(int fd, const fs::path& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string EncodeLocalKV(const std::map<std::string, std::string>& content) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : content) {
    if (!first) out.push_back(',');
    first = false;
    json::QuoteTo(out, k, true);
    out.push_back(':');
    json::QuoteTo(out, v, true);
  }
  out.push_back('}');
  return out;
}

struct LocalKVStore::State {
  fs::path path;

  // Guards the content; a change and its place in the rewrite order are taken together.
  std::mutex mu;
  std::map<std::string, std::string> internal;
  bool closed = false;

  // The rewrite task: one per store, so rewrites follow one another in the order of the
  // changes. It writes the content as it stands when it starts, which covers every change
  // queued before, so waiting writers are answered together.
  std::mutex wmu;
  std::condition_variable wcv;
  std::deque<std::shared_ptr<Pending>> queue;
  bool stop = false;
  bool worker_started = false;
  // Joined by the store's destructor, after it has written what was queued.
  std::thread worker;

  // Fails when the rewrite task has not started and the system gives no thread for it: the
  // change is then not queued (it is written with the next one), and the next change tries
  // to start the task again, so that no writer waits on a task that does not exist.
  Result<std::shared_ptr<Pending>> Enqueue(const std::shared_ptr<State>& self) {
    auto p = std::make_shared<Pending>();
    std::lock_guard g(wmu);
    if (!worker_started) {
      try {
        worker = std::thread([self] { self->Run(); });
      } catch (const std::system_error& e) {
        return Fail(fmt::format("write {}: no thread for the writer: {}", path.string(), e.what()));
      }
      worker_started = true;
    }
    queue.push_back(p);
    wcv.notify_one();
    return p;
  }

  void Run() {
    for (;;) {
      std::deque<std::shared_ptr<Pending>> batch;
      {
        std::unique_lock g(wmu);
        wcv.wait(g, [&] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        batch.swap(queue);
      }
      Status result;
      std::string data;
      bool is_closed;
      {
        std::lock_guard g(mu);
        is_closed = closed;
        if (!is_closed) data = EncodeLocalKV(internal);
      }
      if (is_closed) {
        result = Fail(fmt::format("write {}: file already closed", path.string()));
      } else {
        result = ReplaceFile(path, data);
        if (!result) LOG_ERROR("Failed to write the local key-value file: {}", result.error().Text());
      }
      for (auto& p : batch) {
        std::lock_guard pg(p->mu);
        p->result = result;
        p->done = true;
        p->cv.notify_all();
      }
    }
  }

  // Waits for the rewrite or the end of ctx.
  static Status Await(const Context& ctx, Pending& p) {
    std::unique_lock g(p.mu);
    while (!p.done) {
      if (ctx.Done()) return Fail(error_utils::ErrContextCanceled);
      auto until = Context::Clock::now() + std::chrono::milliseconds(50);
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      p.cv.wait_until(g, until);
    }
    return p.result;
  }
};

namespace {

std::mutex& RegistryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// One store per file while anyone holds it, so that two openers of one directory never
// rewrite the file over each other.
std::map<std::string, std::weak_ptr<LocalKVStore>>& Registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<LocalKVStore>>;
  return *r;
}

}  // namespace

LocalKVStore::LocalKVStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

LocalKVStore::~LocalKVStore() {
  {
    std::lock_guard g(state_->wmu);
    state_->stop = true;
    state_->wcv.notify_all();
  }
  if (state_->worker.joinable()) state_->worker.join();
}

const fs::path& LocalKVStore::Path() const { return state_->path; }

Result<std::string> LocalKVStore::Get(const Context&, const ID& org, const ID& region, std::string_view key) {
  auto name = types::GetNamespacedKey(org, region, key);
  NTA_TRY(name);
  std::lock_guard g(state_->mu);
  auto it = state_->internal.find(*name);
  return it == state_->internal.end() ? std::string() : it->second;
}

Status LocalKVStore::Set(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                         std::string_view value) {
  auto name = types::GetNamespacedKey(org, region, key);
  NTA_TRY(name);
  {
    std::lock_guard g(state_->mu);
    state_->internal[*name] = std::string(value);
  }
  auto p = state_->Enqueue(state_);
  NTA_TRY(p);
  return State::Await(ctx, **p);
}

Result<int64_t> LocalKVStore::Del(const Context& ctx, const ID& org, const ID& region, std::string_view key) {
  auto name = types::GetNamespacedKey(org, region, key);
  NTA_TRY(name);
  {
    std::lock_guard g(state_->mu);
    state_->internal.erase(*name);
  }
  auto p = state_->Enqueue(state_);
  NTA_TRY(p);
  NTA_TRY(State::Await(ctx, **p));
  return 0;
}

Status LocalKVStore::Publish(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                             std::string_view value) {
  return Set(ctx, org, region, key, value);
}

Result<std::shared_ptr<FailLocker>> LocalKVStore::LockContext(const Context& ctx, std::string_view name) {
  return LocalLockContext(ctx, name);
}

Status LocalKVStore::Close() {
  {
    std::lock_guard g(state_->mu);
    if (state_->closed) return Fail(fmt::format("close {}: invalid argument", state_->path.string()));
    state_->closed = true;
  }
  std::lock_guard g(RegistryMutex());
  auto& reg = Registry();
  if (auto it = reg.find(state_->path.string()); it != reg.end() && it->second.lock().get() == this) reg.erase(it);
  return {};
}

Result<std::shared_ptr<LocalKVStore>> InitLocalKVStore(const std::string& directory) {
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(directory.empty() ? "." : directory), ec);
  if (ec) return Fail(fmt::format("local key-value directory {}: {}", directory, ec.message()));
  dir = dir.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  const fs::path path = (dir / kFileName).lexically_normal();

  std::lock_guard g(RegistryMutex());
  auto& reg = Registry();
  if (auto it = reg.find(path.string()); it != reg.end()) {
    if (auto live = it->second.lock()) return live;
    reg.erase(it);
  }

  NTA_TRY(MakeDirectories(dir));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open", path, errno));
  auto content = ReadWhole(fd, path);
  ::close(fd);
  NTA_TRY(content);

  auto state = std::make_shared<LocalKVStore::State>();
  state->path = path;
  if (!content->empty()) {
    auto parsed = json::Parse(*content);
    NTA_TRY_WRAP(parsed, "decode {}", path.string());
    if (!parsed->is_object()) return Fail(fmt::format("decode {}: not a JSON object", path.string()));
    for (auto& [k, v] : parsed->items()) {
      if (!v.is_string()) return Fail(fmt::format("decode {}: the value of {} is not a string", path.string(), k));
      state->internal.emplace(k, v.get<std::string>());
    }
  }
  RemoveStaleTemporaries(dir);
  auto store = std::make_shared<LocalKVStore>(std::move(state));
  reg[path.string()] = store;
  return store;
}

}  // namespace nta::kv
