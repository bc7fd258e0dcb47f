#include "backends/nta/nta.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "backends/nta/queue_name.h"
#include "backends/nta/tls_files.h"
#include "error_utils/error_utils.h"
#include "platform/log/log.h"
#include "platform/sync/mutex.h"
#include "platform/text/text.h"
#include "utils/files.h"

namespace nta::backends::nta {
namespace {

std::string Errno(int err) { return std::strerror(err); }

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status WriteWhole(const std::string& path, std::string_view header, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, Errno(errno)));
  int err = header.empty() ? 0 : utils::WriteFull(fd, header);
  if (!err) err = utils::WriteFull(fd, bytes);
  if (err) {
    ::close(fd);
    return Fail(fmt::format("write {}: {}", path, Errno(err)));
  }
  if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", path, Errno(errno)));
  return {};
}

// One file of the queue held open while it is sent, so that its inode cannot be reused
// by a newer document before we compare them.
struct OpenFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string bytes;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// What an initialisation depends on, to notice a change whose wake-up was missed.
std::string SettingsKey(const config::NTABackendConfig& n) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", n.Address, n.UseSystemCAs.value_or(true),
                     n.CACertFile, n.CertFile, n.KeyFile, n.Token, n.QueuePath, n.QueueWorkers);
}

struct Settings {
  std::string ca_cert_file, cert_file, key_file, queue_path, token;
  int64_t workers = 0;
  bool use_system_cas = true;
};

}  // namespace

Status EnsureQueueDir(const std::string& path) {
  if (path.empty()) return Fail("mkdir : no such file or directory");
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("mkdir {}: not a directory", path));
  }
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string current = path.substr(0, next);
    pos = next + 1;
    if (current.empty()) continue;
    if (::mkdir(current.c_str(), 0750) != 0 && errno != EEXIST) {
      return Fail(fmt::format("mkdir {}: {}", current, Errno(errno)));
    }
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(fmt::format("mkdir {}: not a directory", path));
  return {};
}

// What one initialisation installs: the client and the credential. Sends take a
// reference under the context's lock and post without it, so an initialisation never
// waits for the network and the old client lives until its last send ends.
struct Upstream {
  std::shared_ptr<RootPool> roots;
  std::shared_ptr<http::Client> client;
  auth::ProxyTokenPtr token;
  // The first use of a client credential fetches its bearer; workers that start together
  // wait for that one exchange instead of each making their own.
  mutable std::mutex token_mu;
};

struct NTAContext::Core : std::enable_shared_from_this<NTAContext::Core> {
  Core(configmanager::ConfigManager m, ForwarderOptions o)
      : mgr(std::move(m)), options(o), queue(o.backoff), workers_ctx(Context::Background().WithCancel()) {}

  configmanager::ConfigManager mgr;
  const ForwarderOptions options;
  WorkQueue queue;
  Context workers_ctx;

  mutable sync::SharedMutex lock;
  std::shared_ptr<const Upstream> upstream NTA_GUARDED_BY(lock);

  // Temporary files older than this were left by a process that died mid-write.
  const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();

  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> successful{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<bool> stopping{false};

  // Serialises, per path, what writes a ready file with what decides about it after a
  // send (unlink or offer again), so a newer document can never be unlinked unsent.
  std::array<std::mutex, 64> stripes;
  std::mutex& Stripe(const std::string& path) { return stripes[std::hash<std::string>{}(path) % stripes.size()]; }

  sync::Mutex init_mu;  // one initialisation at a time
  std::string settings_key NTA_GUARDED_BY(init_mu);  // of the last initialisation
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  sync::Mutex threads_mu;
  std::vector<Worker> workers NTA_GUARDED_BY(threads_mu);
  std::jthread watcher;

  Status Init();
  bool SettingsChanged() {
    std::string now = SettingsKey(mgr.Read()->Backends.NTA);
    sync::MutexLock init_lock(init_mu);
    return now != settings_key;
  }
  Status Scan(const std::string& dir);
  void Rescan(const std::string& dir);
  void RemoveStaleTemp(const std::string& path);
  void RunWorker(uint64_t generation);
  void Process(const std::string& path);
  void Finish(const std::string& path, const OpenFile* sent);
  // The upstream refused the document itself: out of the queue, into the rejected folder.
  void Reject(const std::string& path, const OpenFile& sent, int status, std::string_view answer);
  Status Queue(const std::string& certname, const std::string& doc_type, const std::string& version,
               const time::Time& producer_time, std::string_view bytes);
  void Shutdown();
};

Status NTAContext::Core::Init() {
  sync::MutexLock init_lock(init_mu);
  Settings s;
  {
    auto cfg = mgr.Read();
    const auto& n = cfg->Backends.NTA;
    s.ca_cert_file = n.CACertFile;
    s.cert_file = n.CertFile;
    s.key_file = n.KeyFile;
    s.queue_path = n.QueuePath;
    s.workers = n.QueueWorkers;
    s.token = n.Token;
    s.use_system_cas = n.UseSystemCAs.value_or(true);
    settings_key = SettingsKey(n);
  }
  NTA_TRY_WRAP(EnsureQueueDir(s.queue_path), "Failed to ensure queue directory exists at {} ", s.queue_path);
  auto up = std::make_shared<Upstream>();
  auto roots = RootPool::Build(s.use_system_cas, s.ca_cert_file);
  NTA_TRY(roots);
  up->roots = *roots;
  if (!s.token.empty()) {
    auto token = auth::Deserialize(s.token);
    NTA_TRY_WRAP(token, "Failed to unwrap token");
    up->token = *token;
  }
  http::ClientOptions copts;
  copts.timeout = std::chrono::seconds(60);
  copts.ca_file = up->roots->CAFile();
  if (!s.cert_file.empty() || !s.key_file.empty()) {
    if (auto st = CheckKeyPair(s.cert_file, s.key_file); !st) return st;
    copts.cert_file = s.cert_file;
    copts.key_file = s.key_file;
  }
  up->client = std::make_shared<http::Client>(copts);
  // The queue directory is fixed for the life of the process.
  queue.SetRescan([this, dir = s.queue_path] { Rescan(dir); });

  {
    sync::WriterLock guard(lock);
    upstream = up;
  }
  // A new set of workers; the previous ones stop at their next Take, finishing the file
  // they hold. Paths live in the queue, not in the workers, so none is lost or doubled.
  {
    sync::MutexLock threads(threads_mu);
    if (!stopping) {
      std::erase_if(workers, [](Worker& w) {
        if (!w.finished->load()) return false;
        w.thread.join();
        return true;
      });
      uint64_t generation = queue.NewGeneration();
      for (int64_t i = 0; i < s.workers; ++i) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto self = shared_from_this();
        workers.push_back({std::thread([self, generation, finished] {
                             self->RunWorker(generation);
                             finished->store(true);
                           }),
                           finished});
      }
    }
  }
  return Scan(s.queue_path);
}

Status NTAContext::Core::Scan(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(fmt::format("Failed to open queue directory {} : open {}: {}", dir, dir, Errno(errno)));
  std::vector<std::string> names;
  Status result;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) result = Fail(fmt::format("Failed to read files from directory {} : {}", dir, Errno(errno)));
      break;
    }
    std::string_view name = e->d_name;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (name.starts_with(kTempPrefix)) {
      RemoveStaleTemp(JoinPath(dir, name));
      continue;
    }
    if (!name.starts_with(kReadyPrefix)) continue;
    names.emplace_back(name);
  }
  if (::closedir(d) != 0) LOG_ERROR("Error closing file: {}", Errno(errno));
  size_t added = 0, backlog = 0;
  for (const auto& name : names) {
    std::string path = JoinPath(dir, name);
    std::lock_guard stripe(Stripe(path));
    struct stat st{};
    // Sent and removed since the directory was read, or not a plain file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto offer = queue.OfferScanned(path);
    if (offer == WorkQueue::Offer::kQueued) ++added;
    if (offer == WorkQueue::Offer::kBacklog) ++backlog;
  }
  if (added + backlog > 0) {
    LOG_INFO("Queued {} files from {} ({} of them waiting for room in the channel)", added + backlog, dir, backlog);
  }
  return result;
}

void NTAContext::Core::RemoveStaleTemp(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A newer one may be a write in progress of this process.
  if (mtime >= started) return;
  if (::unlink(path.c_str()) != 0) {
    LOG_ERROR("Failed to remove interrupted queue file {} : {}", path, Errno(errno));
  } else {
    LOG_INFO("Removed interrupted queue file {}", path);
  }
}

// Offers ready files that are on disk but not known, until the channel is full again;
// the rest wait for the next drain. Reading and offering go together so that neither the
// channel nor this scan holds more than the channel's places.
void NTAContext::Core::Rescan(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    LOG_ERROR("Failed to open queue directory {} : open {}: {}", dir, dir, Errno(errno));
    return;
  }
  size_t added = 0;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) LOG_ERROR("Failed to read files from directory {} : {}", dir, Errno(errno));
      break;
    }
    std::string_view name = e->d_name;
    if (!name.starts_with(kReadyPrefix)) continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    std::string path = JoinPath(dir, name);
    std::lock_guard stripe(Stripe(path));
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto offer = queue.OfferRescanned(path);
    if (offer == WorkQueue::Offer::kFull) break;
    if (offer == WorkQueue::Offer::kQueued) ++added;
  }
  if (::closedir(d) != 0) LOG_ERROR("Error closing file: {}", Errno(errno));
  if (added > 0) LOG_DEBUG("Queued {} files from {} that waited on disk for room in the channel", added, dir);
}

void NTAContext::Core::RunWorker(uint64_t generation) {
  while (auto path = queue.Take(generation)) Process(*path);
  LOG_INFO("Command queue channel closed, closing worker process.");
}

void NTAContext::Core::Finish(const std::string& path, const OpenFile* sent) {
  std::lock_guard stripe(Stripe(path));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    queue.Done(path);
    return;
  }
  if (!sent || st.st_dev != sent->dev || st.st_ino != sent->ino) {
    // A newer document took the name while we held the old one: it still has to go.
    queue.Again(path);
    return;
  }
  if (::unlink(path.c_str()) != 0) LOG_ERROR("Failed to remove file for command {} : {}", path, Errno(errno));
  queue.Done(path);
}

void NTAContext::Core::Reject(const std::string& path, const OpenFile& sent, int status, std::string_view answer) {
  std::lock_guard stripe(Stripe(path));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    queue.Done(path);
    return;
  }
  if (st.st_dev != sent.dev || st.st_ino != sent.ino) {
    // A newer document took the name: it has its own chance.
    queue.Again(path);
    return;
  }
  std::string dir = path.substr(0, path.size() - BaseName(path).size());
  std::string rejected_dir = JoinPath(dir, kRejectedDir);
  std::string target = JoinPath(rejected_dir, BaseName(path));
  Status moved = EnsureQueueDir(rejected_dir);
  if (moved && ::rename(path.c_str(), target.c_str()) != 0) {
    moved = Fail(fmt::format("rename {} {}: {}", path, target, Errno(errno)));
  }
  if (!moved) {
    // It keeps cycling rather than being lost.
    LOG_ERROR("Failed to move refused file {} aside: {}", path, moved.error().Text());
    queue.Retry(path, false);
    return;
  }
  ++rejected;
  if (options.rejected) metrics::Get(*options.rejected).Inc();
  constexpr size_t kShown = 256;
  LOG_ERROR("Upstream refused {} with status {}, moved to {} - answer: {} - document starts: {}", path, status, target,
            text::Quote(answer.substr(0, kShown)), text::Quote(std::string_view(sent.bytes).substr(0, kShown)));
  queue.Done(path);
}

void NTAContext::Core::Process(const std::string& path) {
  auto entry = ParseQueueName(BaseName(path));
  if (!entry) {
    // The file stays; the next rescan offers it again.
    LOG_ERROR("{}", entry.error().Text());
    ++failed;
    queue.Done(path);
    return;
  }

  OpenFile file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file.fd < 0) {
    int err = errno;
    ++failed;
    if (err == ENOENT) {
      LOG_ERROR("File for command {} did not exist: {}", path, Errno(err));
      Finish(path, nullptr);
    } else {
      LOG_ERROR("Failed to read file {} : {}", path, Errno(err));
      queue.Retry(path, false);
    }
    return;
  }
  struct stat st{};
  bool read_ok = ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode);
  if (read_ok) {
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(file.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_ok = false;
        break;
      }
      if (n == 0) break;
      file.bytes.append(buf, static_cast<size_t>(n));
    }
  }
  if (!read_ok) {
    LOG_ERROR("Failed to read file {} : {}", path, Errno(errno ? errno : EINVAL));
    ++failed;
    queue.Retry(path, false);
    return;
  }
  if (auto st = ReadContentHeader(*entry, BaseName(path), file.bytes); !st) {
    // Not written by this forwarder: it stays for the operator, like a name that does not parse.
    LOG_ERROR("{}", st.error().Text());
    ++failed;
    queue.Done(path);
    return;
  }

  std::string organization, region, address;
  {
    auto cfg = mgr.Read();
    organization = cfg->Backends.NTA.Organization.String();
    region = cfg->Backends.NTA.Region.String();
    address = cfg->Backends.NTA.Address;
  }
  std::shared_ptr<const Upstream> up;
  {
    sync::ReaderLock guard(lock);
    up = upstream;
  }

  if (up->token) {
    auto regions = [&] {
      std::lock_guard first_fetch(up->token_mu);
      return up->token->GetRegions();
    }();
    if (!regions) {
      LOG_ERROR("Failed to get regions for token: {}", regions.error().Text());
      ++failed;
      queue.Retry(path, false);
      return;
    }
    if (!regions->empty()) region = (*regions)[0].String();
  }

  config::FilterSet filters;
  {
    auto ctx = workers_ctx.WithTimeout(std::chrono::seconds(60));
    auto rc = mgr.LoadRegionConfig(ctx, types::ID(organization), types::ID(region));
    if (!rc) {
      LOG_ERROR("Failed to load region config for admin org and region: {}", rc.error().Text());
      // A fact set must not leave without its region's archive deny list: it waits.
      if (entry->DocType == "fact") {
        ++failed;
        queue.Retry(path, false);
        return;
      }
    } else {
      filters = (*rc)->AllFilters();
    }
  }

  auto sent = SendToUpstream(workers_ctx, *up->client, up->token.get(), address, organization, region, *entry,
                             file.bytes, filters, options.send);
  if (!sent.status) {
    LOG_ERROR("Failed to upload data for command {} : {}", path, sent.status.error().Text());
    ++failed;
    if (sent.refused_status != 0) {
      Reject(path, file, sent.refused_status, sent.refused_body);
      return;
    }
    queue.Retry(path, sent.unreachable);
    return;
  }
  ++successful;
  Finish(path, &file);
  queue.UpstreamReachable();
}

Status NTAContext::Core::Queue(const std::string& certname, const std::string& doc_type, const std::string& version,
                               const time::Time& producer_time, std::string_view bytes) {
  std::string dir = mgr.Read()->Backends.NTA.QueuePath;
  auto name = MakeQueueName({certname, doc_type, version, producer_time});
  NTA_TRY(name);
  std::string ready = JoinPath(dir, std::string(kReadyPrefix) + name->body);
  std::string temp = JoinPath(dir, std::string(kTempPrefix) + name->body);

  // Two uploads of the same document share the temporary name: one at a time.
  std::lock_guard stripe(Stripe(ready));
  if (auto st = WriteWhole(temp, name->header, bytes); !st) {
    ::unlink(temp.c_str());
    return Fail(Wrap(st.error(), "Failed to write temp file for {} ", ready));
  }
  if (::rename(temp.c_str(), ready.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(fmt::format("Failed atomic rename for {} : rename {} {}: {}", ready, temp, ready, Errno(err)));
  }
  if (queue.OfferNew(ready) == WorkQueue::Offer::kFull) {
    // The document is safe on disk under its ready name; the workers fetch it with a
    // rescan once the channel drains. Refusing it here would lose an upload that the
    // caller is told was accepted.
    LOG_DEBUG("Command channel full: {} waits on disk for a rescan", ready);
  }
  return {};
}

void NTAContext::Core::Shutdown() {
  stopping = true;
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  queue.Close();
  workers_ctx.Cancel();
  std::vector<Worker> all;
  {
    sync::MutexLock threads(threads_mu);
    all.swap(workers);
  }
  for (auto& w : all) w.thread.join();
}

Result<std::shared_ptr<NTAContext>> NTAContext::NewContext(configmanager::ConfigManager mgr,
                                                           ForwarderOptions options) {
  auto core = std::make_shared<Core>(std::move(mgr), options);
  std::shared_ptr<NTAContext> ctx(new NTAContext(core));
  // The task holds the core, never the context, so dropping the context ends it.
  // Taken before the first initialisation, so a change made meanwhile is not missed.
  uint64_t seen = core->mgr.Generation();
  core->watcher = std::jthread([weak = std::weak_ptr<Core>(core), interval = options.watch_interval,
                                mgr = core->mgr, seen](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      uint64_t now = mgr.WaitPast(seen, interval);
      bool woken = now != seen;
      seen = now;
      if (stop.stop_requested()) break;
      auto c = weak.lock();
      if (!c || c->stopping) break;
      // The settings are compared too, as a guard against changes that bypass the lock.
      if (!woken && !c->SettingsChanged()) continue;
      if (auto st = c->Init(); !st) LOG_INFO("Failed to re-initialise the NTA backend: {}", st.error().Text());
    }
  });
  NTA_TRY(core->Init());
  return ctx;
}

NTAContext::~NTAContext() { core_->Shutdown(); }

Status NTAContext::UploadData(const Context&, const DataUploadRequest& request, const config::FilterSet&) {
  return core_->Queue(request.Certname, request.DocType, request.Version, request.ProducerTimestamp, request.RawData);
}

Status NTAContext::QueueData(const std::string& certname, const std::string& doc_type, const std::string& version,
                             const time::Time& producer_time, std::string_view bytes) {
  return core_->Queue(certname, doc_type, version, producer_time, bytes);
}

uint64_t NTAContext::Failures() const { return core_->failed.load(); }
uint64_t NTAContext::Successes() const { return core_->successful.load(); }
uint64_t NTAContext::Rejected() const { return core_->rejected.load(); }

Status NTAContext::WaitForSuccesses(const Context& ctx, uint64_t n) const {
  while (core_->successful.load() < n) {
    if (!ctx.SleepFor(std::chrono::milliseconds(5))) return Fail(error_utils::ErrContextCanceled);
  }
  return {};
}

Status NTAContext::Init() { return core_->Init(); }

WorkQueue::Stats NTAContext::QueueStats() const { return core_->queue.GetStats(); }

Result<std::shared_ptr<DataBackend>> MakeForwarderBackend(configmanager::ConfigManager mgr,
                                                          metrics::Registry& registry) {
  ForwarderOptions options;
  std::string ns = mgr.Read()->Admin.Prometheus.Namespace;
  auto counter = metrics::NewCounter({.ns = ns, .subsystem = "backend_writers", .name = "nta_rejected",
                                      .help = "Queued documents the upstream refused for good, moved to rejected/"});
  // One forwarder per registry; a second one counts in a metric of its own.
  if (auto st = registry.Register(counter); !st) LOG_DEBUG("Forwarder metric not registered: {}", st.error().Text());
  options.rejected = counter;
  auto ctx = NTAContext::NewContext(std::move(mgr), options);
  NTA_TRY(ctx);
  return std::shared_ptr<DataBackend>(*ctx);
}

}  // namespace nta::backends::nta
