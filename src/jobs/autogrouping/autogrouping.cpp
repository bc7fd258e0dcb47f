/*
 * Generates host groups for one region by handing archived facts to an external clustering script.
 * AutogroupingGenerationJob takes the process-wide lock, pages through the hosts, writes one JSON
 * file per usable host into a FactDir, and passes that directory to RunScript. The script's
 * standard output is parsed and encoded again before it goes to the key-value store and, if
 * configured, the archive. One context with the run's timeout governs these steps, and the fact
 * directory is removed however the job returns.
 */
#include "jobs/autogrouping/autogrouping.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/time/duration.h"
#include "platform/time/time.h"
#include "requestvalues/requestvalues.h"
#include "types/records.h"

extern char** environ;

namespace nta::jobs::autogrouping {

namespace model = graphql::model;

namespace {

// Reads errno, so it has to be called before any other call that may change it.
std::string Errno(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The run's fact directory: made private, emptied and removed on every path.
class FactDir {
 public:
  static Result<std::unique_ptr<FactDir>> Make(const std::string& root) {
    std::string tmpl = root + "/autogrouping-env-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    // The directory it makes is accessible to its owner only.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return Fail(Errno("mkdtemp " + tmpl));
    auto d = std::unique_ptr<FactDir>(new FactDir(buf.data()));
    // Files are later created and deleted relative to this descriptor, so they stay tied to this
    // directory even if its path changes meaning.
    d->fd_ = ::open(d->path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d->fd_ < 0) return Fail(Errno("open " + d->path_));
    return d;
  }
  ~FactDir() {
    // The files go first because rmdir removes only an empty directory, and they need fd_ while it
    // is still open.
    for (const auto& name : written_) ::unlinkat(fd_, name.c_str(), 0);
    if (fd_ >= 0) ::close(fd_);
    ::rmdir(path_.c_str());
  }
  const std::string& Path() const { return path_; }

  // Writes `name` once, below the directory only; false (with a warning) for a name
  // already written.
  Result<bool> Write(const std::string& name, std::string_view data) {
    // O_EXCL makes creation fail when the name exists, which is how a repeated name is noticed
    // without overwriting the first file.
    int f = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f < 0) {
      if (errno == EEXIST) return false;
      return Fail(Errno("open " + name));
    }
    // Recorded before any data is written, so the destructor also removes a file whose write
    // failed halfway.
    written_.insert(name);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(f, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string e = Errno("write " + name);
        ::close(f);
        return Fail(e);
      }
      // write may take only part of the data; the loop goes on from the first unwritten byte.
      off += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(f) != 0) return Fail(Errno("close " + name));
    return true;
  }

 private:
  explicit FactDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
  int fd_ = -1;
  std::set<std::string> written_;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string JobDirectoryFromEnvironment() {
  const char* v = std::getenv("NTA_JOB_DIRECTORY");
  return v && *v ? std::string(v) : std::string(kDefaultJobDirectory);
}

bool SafeCertname(std::string_view c) {
  // The job appends ".json" and opens the result below the fact directory. A slash would make
  // "a/b" point into a subdirectory, and a NUL would cut the name short when it is passed as a C
  // string.
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos &&
         c.find('\0') == std::string_view::npos;
}

Status RunScript(const Context& ctx, const std::vector<std::string>& argv, size_t max_out, size_t max_err,
                 ScriptResult& result) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the child and of other processes started
  // meanwhile. The copies that dup2 makes at 1 and 2 do not carry the flag, so the child keeps
  // those.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Errno("pipe"));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    CloseFd(out_pipe[0]);
    CloseFd(out_pipe[1]);
    return Fail(Wrap(Error(Errno("pipe")), "Could not connect to Stderr Pipe - this shouldn't happen"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is what lets kill(-pid) reach the
  // script's own children too.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the reads below would never see end of file.
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (rc != 0) {
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
    // posix_spawnp returns the error number and does not report through errno, hence strerror(rc).
    return Fail(fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc)));
  }

  std::optional<Error> failure;
  bool killed = false;
  auto kill_group = [&] {
    // The child has not been reaped yet, so its pid cannot have been reused for another process.
    if (!killed) ::kill(-pid, SIGKILL);
    killed = true;
  };
  size_t err_seen = 0;
  char buf[65536];
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    if (ctx.Done()) {
      kill_group();
      failure = Error("signal: killed");
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_pipe[0] >= 0) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[n++] = {err_pipe[0], POLLIN, 0};
    auto remaining = ctx.Remaining();
    // Caps each wait so that cancellation is checked regularly even when the script is silent: a
    // remaining count of 5000 becomes 200, and a negative one becomes 0.
    int wait_ms = static_cast<int>(std::clamp<int64_t>(remaining.count(), 0, 200));
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) {
      failure = Error(Errno("poll"));
      kill_group();
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // A hang-up counts as readable because the pipe may still hold data; the read returns 0 once
      // it is drained.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = fds[i].fd == out_pipe[0];
      if (got <= 0) {
        // End of file or a read error retires this stream. The outer loop ends when both are
        // closed.
        CloseFd(is_out ? out_pipe[0] : err_pipe[0]);
        continue;
      }
      if (is_out) {
        // Output of exactly max_out bytes is accepted. With a limit of 10 and 8 bytes held, a
        // chunk of 3 fails and is not appended.
        if (result.out.size() + static_cast<size_t>(got) > max_out) {
          failure = Error(fmt::format("script output exceeds {} bytes", max_out));
          kill_group();
          break;
        }
        result.out.append(buf, static_cast<size_t>(got));
      } else {
        // Beyond the cap stderr is drained and dropped, so the child never blocks on it.
        if (err_seen < max_err) result.err.append(buf, std::min(static_cast<size_t>(got), max_err - err_seen));
        err_seen += static_cast<size_t>(got);
      }
    }
    if (failure) break;
  }
  CloseFd(out_pipe[0]);
  CloseFd(err_pipe[0]);
  int status = 0;
  // Reaps the child on success and failure alike, so no zombie is left; an interrupted wait is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    result.status = -1;
    return Fail(failure ? *failure : Error("signal: killed"));
  }
  if (failure) return Fail(*failure);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
    if (result.status != 0) return Fail(fmt::format("exit status {}", result.status));
    return {};
  }
  if (WIFSIGNALED(status)) return Fail(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return Fail("script ended in an unknown state");
}

Status AutogroupingGenerationJob(const Context& parent, const ID& org, const ID& region, const Deps& deps) {
  // The timeout starts before the lock is taken, so time spent waiting for another run counts
  // against this one.
  auto ctx = parent.WithTimeout(deps.timeout);
  if (!deps.lock) return Fail("autogrouping: no run lock in this process");
  // The lock is waited for only as long as the run may last.
  std::unique_lock<std::timed_mutex> held(deps.lock->mu, std::defer_lock);
  auto deadline = std::chrono::steady_clock::now() + ctx.Remaining();
  // Waits in slices of at most 200 ms, because the mutex knows nothing of the context and a
  // cancelled run would otherwise wait until its deadline.
  while (!held.try_lock_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)))) {
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline)
      return Fail(fmt::format("autogrouping: another run held the lock for {}",
                              time::FormatDuration(std::chrono::duration_cast<time::Duration>(deps.timeout))));
  }
  // Taken once the lock is held, so the recorded duration leaves out the wait.
  const auto start = std::chrono::steady_clock::now();
  if (!deps.kv) return Fail("autogrouping: no key-value store in this process");
  if (!deps.resolver) return Fail("autogrouping: no analytics resolver in this process");

  // The organization goes in with the region: archived facts are read from its buckets.
  graphql::graph::TenantContext qctx(requestvalues::WithOrgAndRegion(ctx, org, region), {org, region});
  // Declared after the lock guard and so destroyed before it: the directory is gone by the time
  // the next run can start.
  auto dir = FactDir::Make(deps.tmp_root);
  NTA_TRY_WRAP(dir, "Could not create tmp dir for writing env files");

  int64_t written = 0;
  std::optional<model::JSONData> cursor;
  std::set<std::string> seen_cursors;
  for (int page = 0; page < kMaxPages; ++page) {
    auto got = deps.resolver->LostHosts(qctx, nullptr, cursor, std::nullopt,
                                        time::Time::Now().Add(std::chrono::hours(1)));
    NTA_TRY_WRAP(got, "Failed to get host list for autogroup env setup");
    const auto& conn = **got;
    if (conn.hosts.empty()) break;
    for (const auto& host : conn.hosts) {
      if (!host) continue;
      if (!SafeCertname(host->certname)) {
        LOG_WARN("Skipping host {}: its certname cannot name a file", json::Quote(host->certname));
        continue;
      }
      auto archived = deps.resolver->FetchArchivedFacts(qctx, {host->certname}, 1, host->latestFactTime);
      NTA_TRY(archived);
      // A host without exactly one archived fact set is left out; an error from the fetch ends the
      // whole run.
      if (archived->size() != 1 || !(*archived)[0]) continue;
      const auto& facts = (*archived)[0]->facts;
      std::string body;
      try {
        body = json::Encode(facts ? facts->GetData() : json::Value(nullptr));
      } catch (const std::exception& e) {
        return Fail(fmt::format("json: {}", e.what()));
      }
      auto wrote = (*dir)->Write(host->certname + ".json", body);
      NTA_TRY_WRAP(wrote, "Failed to write file for autogrouping setup");
      if (!*wrote) {
        LOG_WARN("Skipping host {}: a file of that name was written already", json::Quote(host->certname));
        continue;
      }
      ++written;
    }
    if (!conn.after) break;
    auto key = conn.after->Marshal();
    // A cursor seen before would repeat pages endlessly, so paging stops there and the run goes on
    // with the hosts written so far.
    if (!key || !seen_cursors.insert(*key).second) break;
    cursor = conn.after;
  }
  LOG_INFO("Using {} nodes in the host grouping model generation...", written);

  ScriptResult run;
  std::string script = deps.job_directory + "/" + std::string(kScript);
  auto st = RunScript(ctx, {deps.python, script, "--factdir", (*dir)->Path()}, kMaxScriptOutput, kMaxLoggedStderr, run);
  // RunScript fills the result even when it fails, so standard error is logged before the status
  // is examined.
  if (!run.err.empty()) LOG_INFO("{}", run.err);
  if (!st) {
    LOG_INFO("{}", run.out.substr(0, kMaxLoggedStderr));
    return Fail(Wrap(st.error(), "Failed to execute node_clustering script"));
  }
  auto parsed = json::Parse(run.out);
  NTA_TRY(parsed);
  // Parsing and converting come before the store is touched, so malformed output fails the run and
  // leaves the previous groups in place.
  auto groups = types::AutogroupingOutputFromJSON(*parsed);
  NTA_TRY(groups);
  std::string encoded = json::Encode(types::ToJSON(*groups));

  NTA_TRY(deps.kv->Set(ctx, org, region, kGroupsKey, encoded));
  if (deps.archive_put) {
    auto actx = ctx.WithTimeout(kArchiveTimeout);
    std::string name = fmt::format("{}_{}.json.gz", time::Time::Now().Unix(), kJobName);
    // The groups are already stored, so a failed archive copy is only logged and does not fail the
    // run.
    if (auto put = deps.archive_put(actx, org, region, name, encoded); !put)
      LOG_INFO("{}", put.error().Text());
  }
  if (deps.metrics) deps.metrics->RecordTime(kJobName, std::chrono::steady_clock::now() - start);
  return {};
}

}  // namespace nta::jobs::autogrouping
