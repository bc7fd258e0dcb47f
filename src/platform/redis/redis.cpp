#include "platform/redis/redis.h"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/log/log.h"
#include "platform/redis/connection.h"
#include "platform/sync/futex_word.h"

namespace nta::redis {

const Error ErrServerReply = Error::Sentinel("redis: error reply");
const Error ErrNil = Error::Sentinel("redis: nil");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

using detail::ContextPtr;
using detail::Convert;
using detail::Dial;

}  // namespace

// Commands of many threads share a few connections. A caller that finds a connection with
// no one on it writes its command and reads the reply itself: one system call each way
// and no hand-over to another thread. Callers that come while a connection is in use
// queue behind it and pipeline: whoever holds the sending side writes everything queued
// in one go, and one caller at a time, the reader, reads the replies and hands each to
// its command (in the order sent). A reader that has its own reply passes the reading on
// to the oldest caller still waiting, whose wake-up it needed anyway. Each connection
// also has a thread of its own that dials it, writes what does not fit into the socket
// at once, and reads for callers that gave up; on the common path it sleeps.
namespace {

// A command's progress. Queued: not yet written (dropped unsent when its caller gives up).
// Sent: written, reply pending. Done: the outcome is set. Abandoned: the caller gave up.
// Lead: written, and its caller is now the connection's reader.
enum : uint32_t { kQueued = 0, kSent = 1, kDone = 2, kAbandoned = 3, kLead = 4 };

struct Call {
  std::string wire;
  std::atomic<uint32_t> state{kQueued};
  Clock::time_point sent_at;
  void* reply = nullptr;           // hiredis reply, set before Done
  std::optional<Error> failure;    // or the I/O failure, set before Done

  ~Call() {
    if (reply) freeReplyObject(reply);
  }
};

using sync::WaitWord;
using sync::WakeWord;

// Hands the outcome to the caller, unless it gave up (the outcome is then dropped).
void Complete(const std::shared_ptr<Call>& call, void* reply, std::optional<Error> failure) {
  call->reply = reply;
  call->failure = std::move(failure);
  for (uint32_t s = call->state.load(std::memory_order_relaxed);;) {
    if (s == kAbandoned) {
      if (call->reply) freeReplyObject(call->reply);
      call->reply = nullptr;
      return;
    }
    if (call->state.compare_exchange_weak(s, kDone, std::memory_order_release, std::memory_order_relaxed)) break;
  }
  WakeWord(call->state);
}

void AppendBulk(std::string& out, char mark, size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.push_back(mark);
  out.append(digits, end);
  out.append("\r\n");
}

// The command in the protocol's array-of-bulk-strings form.
std::string Encode(const std::vector<std::string>& argv) {
  size_t size = 16;
  for (const auto& a : argv) size += a.size() + 16;
  std::string out;
  out.reserve(size);
  AppendBulk(out, '*', argv.size());
  for (const auto& a : argv) {
    AppendBulk(out, '$', a.size());
    out.append(a);
    out.append("\r\n");
  }
  return out;
}

int PollMillis(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that a wake-up is never early.
  return int(std::min<int64_t>(duration_cast<milliseconds>(left).count() + 1, 1 << 30));
}

class Conn {
 public:
  explicit Conn(Options options) : options_(std::move(options)), reader_(redisReaderCreate()) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Until the dial is over, its thread owns the sending side: callers only queue.
    writing_ = true;
    thread_ = std::thread([this] { Run(); });
  }

  ~Conn() {
    {
      std::lock_guard guard(mu_);
      stopping_ = true;
      Wake();  // under mu_: a connection retired for idleness closes its wake-up under it
    }
    thread_.join();
    if (reader_) redisReaderFree(reader_);
    if (wake_ >= 0) ::close(wake_);
  }

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Ready() const { return ready_.load(std::memory_order_acquire); }

  // Callers between their pick of this connection and their return; the pool sends new
  // callers to a connection with none, so that they write and read by themselves.
  std::atomic<int> callers{0};

  // What broke the connection.
  Error Failure() {
    std::lock_guard guard(mu_);
    return failure_ ? *failure_ : Error(fmt::format("redis {}: connection lost", options_.address));
  }

  // Whether a new command must go to a fresh connection instead.
  bool Retired(Clock::time_point now) {
    if (broken_flag_.load(std::memory_order_acquire)) return true;
    if (now.time_since_epoch().count() - last_used_.load(std::memory_order_relaxed) <
        std::chrono::duration_cast<Clock::duration>(options_.idle_timeout).count())
      return false;
    std::lock_guard guard(mu_);
    return inflight_.empty() && queued_.empty() && callers.load() == 0;
  }

  // Queues the command and writes what is queued unless someone else is writing.
  // False when the connection is broken (the command was not queued, so another
  // connection may take it).
  bool Submit(const std::shared_ptr<Call>& call) {
    std::unique_lock lock(mu_);
    if (broken_) return false;
    if (ready_.load(std::memory_order_relaxed) && reader_role_ == Role::None && !writing_) {
      // No one watches an idle connection: one the server closed meanwhile is found here,
      // before anything is sent on it.
      if (auto gone = Closed()) {
        lock.unlock();
        Break(*gone);
        return false;
      }
    }
    queued_.push_back(call);
    last_used_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (!writing_) {
      writing_ = true;
      Flush(lock, false, call.get());
    }
    return true;
  }

  // Waits for the command's outcome, reading for every caller of the connection while it
  // is the reader. `dialling`: the connection was not yet dialled when the command came.
  Result<Reply> Await(const Context& ctx, const std::shared_ptr<Call>& call, bool dialling) {
    // The I/O and dial time-outs are enforced by whoever reads (a caller or the
    // connection's thread): it drops a silent connection and fails what waits on it, so
    // that the next command dials anew. A waiting caller's own limit, a time-out later,
    // is a backstop.
    auto backstop = Clock::now() + 2 * options_.io_timeout;
    if (dialling) backstop += options_.dial_timeout + options_.io_timeout;
    auto deadline = backstop;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    for (;;) {
      uint32_t s = call->state.load(std::memory_order_acquire);
      if (s == kDone) return Outcome(*call);
      if (s == kLead) return Lead(ctx, call);
      if (Clock::now() >= deadline) {
        if (!call->state.compare_exchange_strong(s, kAbandoned, std::memory_order_acq_rel)) continue;
        return Fail(GaveUp(ctx, s == kQueued && !Ready()));
      }
      WaitWord(call->state, s, deadline);
    }
  }

 private:
  enum class Role { None, Caller, Thread };

  static Result<Reply> Outcome(const Call& call) {
    if (call.failure) return Fail(*call.failure);
    auto* r = static_cast<redisReply*>(call.reply);
    if (r->type == REDIS_REPLY_ERROR) return Fail(Error(std::string(r->str, r->len), ErrServerReply));
    return Convert(r);
  }

  Error GaveUp(const Context& ctx, bool dialling) const {
    const char* why = dialling ? "Connection timed out" : "i/o timeout";
    const char* what = dialling ? "dial redis" : "redis";
    if (ctx.Done()) return Wrap(ctx.Err().error(), "{} {}: {}", what, options_.address, why);
    return Error(fmt::format("{} {}: {}", what, options_.address, why));
  }

  // Why an idle connection cannot be used, if it cannot: the server closed it, or sent
  // something no command asked for.
  std::optional<Error> Closed() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
    if (n == 0) return Error(fmt::format("redis {}: Server closed the connection", options_.address));
    if (n > 0) return Error(fmt::format("redis {}: reply without a command", options_.address));
    return Error(fmt::format("redis {}: {}", options_.address, std::strerror(errno)));
  }

  // The caller of `call` reads until its own reply is in, then passes the reading on.
  Result<Reply> Lead(const Context& ctx, const std::shared_ptr<Call>& call) {
    const auto own_deadline = ctx.Deadline();
    for (;;) {
      uint32_t s = call->state.load(std::memory_order_acquire);
      if (s == kDone) {  // failed with the connection, or answered by our own read
        std::unique_lock lock(mu_);
        if (!broken_ && reader_role_ == Role::Caller && reader_call_ == call.get()) PassOn(lock, nullptr);
        return Outcome(*call);
      }
      Clock::time_point io_deadline;
      {
        std::lock_guard guard(mu_);
        if (broken_) continue;  // Break completes our call at once
        io_deadline = inflight_.empty() ? Clock::now() + options_.io_timeout
                                        : inflight_.front()->sent_at + options_.io_timeout;
      }
      auto now = Clock::now();
      if (own_deadline && now >= *own_deadline) {
        if (!call->state.compare_exchange_strong(s, kAbandoned, std::memory_order_acq_rel)) continue;
        std::unique_lock lock(mu_);
        if (!broken_) PassOn(lock, nullptr);  // our call stays in flight: someone reads its reply
        return Fail(GaveUp(ctx, false));
      }
      if (now >= io_deadline) {
        Break(Error(fmt::format("redis {}: i/o timeout", options_.address)));
        continue;
      }
      auto until = own_deadline ? std::min(io_deadline, *own_deadline) : io_deadline;
      pollfd pfd{fd_, POLLIN, 0};
      int n = ::poll(&pfd, 1, PollMillis(until - now));
      if (n < 0) {
        if (errno == EINTR) continue;
        Break(Error(fmt::format("redis {}: poll: {}", options_.address, std::strerror(errno))));
        continue;
      }
      if (n == 0) continue;
      ReadReplies(call.get());
    }
  }

  // The reader gives up its role: to the oldest caller still waiting for a reply it has
  // sent, else (only commands whose callers gave up are left) to the connection's thread.
  // `self`: the command of the caller that runs this, which needs no wake-up.
  void PassOn(std::unique_lock<std::mutex>&, const Call* self) {
    reader_call_ = nullptr;
    if (inflight_.empty()) {
      reader_role_ = Role::None;
      return;
    }
    for (auto& next : inflight_) {
      uint32_t s = kSent;
      if (next->state.compare_exchange_strong(s, kLead, std::memory_order_acq_rel)) {
        reader_role_ = Role::Caller;
        reader_call_ = next.get();
        if (next.get() != self) WakeWord(next->state);
        return;
      }
    }
    if (reader_role_ != Role::Thread) {
      reader_role_ = Role::Thread;
      Wake();
    }
  }

  // Moves the live queued commands to the FIFO and their bytes to the send buffer; when
  // no one reads, the first of them becomes the reader.
  void Gather(std::unique_lock<std::mutex>& lock, const Call* self) {
    const auto now = Clock::now();
    for (auto& call : queued_) {
      uint32_t s = kQueued;
      if (!call->state.compare_exchange_strong(s, kSent, std::memory_order_acq_rel)) continue;  // given up
      call->sent_at = now;
      out_.append(call->wire);
      inflight_.push_back(std::move(call));
    }
    queued_.clear();
    if (reader_role_ == Role::None && !inflight_.empty()) PassOn(lock, self);
  }

  // Sends until nothing is queued; the caller holds the sending side (writing_). A full
  // socket hands the rest to the connection's thread, which waits until it can write.
  void Flush(std::unique_lock<std::mutex>& lock, bool on_thread, const Call* self = nullptr) {
    for (;;) {
      if (broken_) {
        writing_ = thread_writes_ = false;
        return;
      }
      if (out_off_ == out_.size()) {
        out_.clear();
        out_off_ = 0;
        Gather(lock, self);
        if (out_.empty()) {
          writing_ = thread_writes_ = false;
          return;
        }
      }
      // Only the holder of the sending side touches out_, so it is sent unlocked.
      lock.unlock();
      ssize_t n = ::send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL | MSG_DONTWAIT);
      int err = errno;
      lock.lock();
      if (n > 0) {
        out_off_ += size_t(n);
        continue;
      }
      if (n < 0 && err == EINTR) continue;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        if (!on_thread) {
          thread_writes_ = true;
          Wake();
        }
        return;
      }
      lock.unlock();
      Break(Error(fmt::format("redis {}: {}", options_.address, n < 0 ? std::strerror(err) : "short write")));
      lock.lock();
      writing_ = thread_writes_ = false;
      return;
    }
  }

  void Wake() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // Marks the connection unusable and fails every command on it with `err`.
  void Break(const Error& err) {
    std::deque<std::shared_ptr<Call>> failed;
    {
      std::lock_guard guard(mu_);
      if (broken_) return;
      broken_ = true;
      broken_flag_.store(true, std::memory_order_release);
      failure_ = err;
      failed.swap(inflight_);
      for (auto& call : queued_) failed.push_back(std::move(call));
      queued_.clear();
    }
    // Wakes the reader and the thread (and fails a concurrent send) without freeing the
    // descriptor.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    Wake();
    for (auto& call : failed) Complete(call, nullptr, err);
  }

  // Nothing is on the connection and no caller is about to use it. Under mu_.
  bool Idle() const {
    return !broken_ && inflight_.empty() && queued_.empty() && !writing_ && reader_role_ == Role::None &&
           callers.load(std::memory_order_relaxed) == 0;
  }

  // Under mu_, on the connection's thread, which then ends: an idle connection past its
  // idle time-out gives back its socket, its wake-up and its thread at once, without
  // waiting for the next command to find it stale. A caller that picks it meanwhile finds
  // it broken before anything is queued and takes another (Submit).
  void Retire() {
    broken_ = true;
    broken_flag_.store(true, std::memory_order_release);
    failure_ = Error(fmt::format("redis {}: idle connection closed", options_.address));
    conn_.reset();
    fd_ = -1;
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

  void Run() {
    auto dialled = Dial(Context::Background(), options_);
    if (!dialled) {
      Break(dialled.error());
      return;
    }
    conn_ = std::move(*dialled);
    fd_ = conn_->fd;
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0 || !reader_ || wake_ < 0) {
      Break(Error(fmt::format("redis {}: cannot set up the connection", options_.address)));
      return;
    }
    {
      std::unique_lock lock(mu_);
      ready_.store(true, std::memory_order_release);
      Flush(lock, true);
      if (writing_) thread_writes_ = true;
    }
    for (;;) {
      short events = 0;
      int timeout_ms = -1;
      {
        std::unique_lock lock(mu_);
        if (!writing_ && !queued_.empty() && !broken_) {
          writing_ = true;
          Flush(lock, true);
          if (writing_) thread_writes_ = true;
        }
        if (broken_) return;
        if (stopping_ && inflight_.empty() && queued_.empty() && !writing_) return;
        if (reader_role_ == Role::Thread) {
          events |= POLLIN;
          // The oldest command bounds how long the server may stay silent.
          if (!inflight_.empty()) timeout_ms = PollMillis(inflight_.front()->sent_at + options_.io_timeout - Clock::now());
        }
        if (thread_writes_) events |= POLLOUT;
        if (Idle()) {
          const auto left = Clock::duration(last_used_.load(std::memory_order_relaxed)) +
                            duration_cast<Clock::duration>(options_.idle_timeout) - Clock::now().time_since_epoch();
          if (left <= Clock::duration::zero()) {
            Retire();
            return;
          }
          timeout_ms = timeout_ms < 0 ? PollMillis(left) : std::min(timeout_ms, PollMillis(left));
        } else if (timeout_ms < 0) {
          // In use now: nothing wakes this thread when the last caller lets go, so it looks
          // again within the idle time-out.
          timeout_ms = PollMillis(duration_cast<Clock::duration>(options_.idle_timeout));
        }
      }
      // The socket is watched only for what this thread does on it: a caller that reads
      // is not woken twice.
      pollfd fds[2] = {{events ? fd_ : -1, events, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        Break(Error(fmt::format("redis {}: poll: {}", options_.address, std::strerror(errno))));
        return;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (n == 0 && timeout_ms >= 0) {
        std::unique_lock lock(mu_);
        if (reader_role_ == Role::Thread && !inflight_.empty() &&
            Clock::now() >= inflight_.front()->sent_at + options_.io_timeout) {
          lock.unlock();
          Break(Error(fmt::format("redis {}: i/o timeout", options_.address)));
          return;
        }
        continue;
      }
      if (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) {
        std::unique_lock lock(mu_);
        if (thread_writes_) Flush(lock, true);
      }
      if ((events & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!ReadReplies(nullptr)) return;
        std::unique_lock lock(mu_);
        // A caller that waits takes the reading over, so its reply needs no hand-over.
        if (reader_role_ == Role::Thread) {
          reader_role_ = Role::None;
          PassOn(lock, nullptr);
        }
      }
    }
  }

  // Reads what arrived and completes the commands it answers; `own` is the reader's own
  // command (completed without a wake-up), null on the connection's thread. False once
  // broken.
  bool ReadReplies(Call* own) {
    for (;;) {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0) {
        if (redisReaderFeed(reader_, buf_, size_t(n)) != REDIS_OK) {
          Break(Error(fmt::format("redis {}: {}", options_.address, reader_->errstr)));
          return false;
        }
        if (size_t(n) < sizeof buf_) break;
        continue;
      }
      if (n == 0) {
        Break(Error(fmt::format("redis {}: Server closed the connection", options_.address)));
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Break(Error(fmt::format("redis {}: {}", options_.address, std::strerror(errno))));
      return false;
    }
    replies_.clear();
    for (;;) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
        for (void* r : replies_) freeReplyObject(r);
        replies_.clear();
        Break(Error(fmt::format("redis {}: {}", options_.address, reader_->errstr)));
        return false;
      }
      if (!reply) break;
      replies_.push_back(reply);
    }
    if (replies_.empty()) return true;
    answered_.clear();
    bool unexpected = false;
    {
      std::lock_guard guard(mu_);
      for (void* reply : replies_) {
        if (inflight_.empty()) {
          freeReplyObject(reply);
          unexpected = true;
          continue;
        }
        answered_.push_back(std::move(inflight_.front()));
        inflight_.pop_front();
      }
    }
    for (size_t i = 0; i < answered_.size(); ++i) {
      if (answered_[i].get() == own) {
        // Only its reader moves a command out of Lead (Break aside, which empties the FIFO
        // first, so it cannot have reached this one).
        own->reply = replies_[i];
        own->state.store(kDone, std::memory_order_release);
      } else {
        Complete(answered_[i], replies_[i], std::nullopt);
      }
    }
    answered_.clear();
    if (unexpected) {
      Break(Error(fmt::format("redis {}: reply without a command", options_.address)));
      return false;
    }
    return true;
  }

  const Options options_;
  redisReader* reader_;
  int wake_ = -1;
  int fd_ = -1;
  ContextPtr conn_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> broken_flag_{false};
  std::atomic<int64_t> last_used_{Clock::now().time_since_epoch().count()};
  // The reader's buffers: touched by the one reader of the moment only.
  char buf_[64 * 1024];
  std::vector<void*> replies_;
  std::vector<std::shared_ptr<Call>> answered_;

  std::mutex mu_;
  bool broken_ = false;
  std::optional<Error> failure_;
  bool stopping_ = false;
  bool writing_ = false;        // someone holds the sending side
  bool thread_writes_ = false;  // ...and it is this connection's thread, waiting for room
  Role reader_role_ = Role::None;  // who reads replies; None only while nothing is in flight
  Call* reader_call_ = nullptr;    // the reading caller's command
  std::string out_;
  size_t out_off_ = 0;
  std::deque<std::shared_ptr<Call>> queued_;
  std::deque<std::shared_ptr<Call>> inflight_;

  std::thread thread_;  // last: starts once everything above is built
};

}  // namespace

struct Client::Pool {
  explicit Pool(Options o) : options(std::move(o)) {
    if (options.pool_size == 0) options.pool_size = 1;
    lanes = std::vector<std::shared_ptr<Conn>>(std::min(options.pool_size, kMaxConnections));
  }

  // The connection the next command goes to: one no caller is on, else a new one while
  // the pool has room, else the one with the fewest callers. Broken or stale connections
  // are replaced. The caller is counted on it (Conn::callers) until it lets go.
  Result<std::shared_ptr<Conn>> Pick() {
    std::vector<std::shared_ptr<Conn>> old;  // dropped unlocked
    std::lock_guard guard(mu);
    if (closed) return Fail("redis: client is closed");
    const auto now = Clock::now();
    size_t empty = lanes.size(), fewest = lanes.size();
    int fewest_callers = 0;
    for (size_t i = 0; i < lanes.size(); ++i) {
      auto& conn = lanes[i];
      if (conn && conn->Retired(now)) old.push_back(std::move(conn));
      if (!conn) {
        if (empty == lanes.size()) empty = i;
        continue;
      }
      int callers = conn->callers.load(std::memory_order_relaxed);
      if (callers == 0 && conn->Ready()) return Take(conn);
      if (fewest == lanes.size() || callers < fewest_callers) {
        fewest = i;
        fewest_callers = callers;
      }
    }
    if (empty < lanes.size()) {
      lanes[empty] = std::make_shared<Conn>(options);
      return Take(lanes[empty]);
    }
    return Take(lanes[fewest]);
  }

  static std::shared_ptr<Conn> Take(const std::shared_ptr<Conn>& conn) {
    conn->callers.fetch_add(1, std::memory_order_relaxed);
    return conn;
  }

  void CloseAll() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard guard(mu);
      closed = true;
      conns.swap(lanes);
      lanes.resize(conns.size());
    }
    // Dropping the last reference waits for the commands in flight on it.
  }

  // Past this many connections callers share them: the server serves a few busy,
  // pipelined connections more cheaply than many.
  static constexpr size_t kMaxConnections = 8;

  Options options;
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> lanes;
  bool closed = false;
};

Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source_.data()), source_.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    sha1_.push_back(kHex[b >> 4]);
    sha1_.push_back(kHex[b & 15]);
  }
}

std::shared_ptr<Client> Client::New(Options options) {
  // A write to a connection the server closed must fail the command, not end the process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(Options options) : options_(std::move(options)), pool_(std::make_shared<Pool>(options_)) {}

Client::~Client() { pool_->CloseAll(); }

void Client::Close() { pool_->CloseAll(); }

Result<Reply> Client::Do(const Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("redis: empty command");
  if (ctx.Done()) return Fail(ctx.Err().error());
  auto call = std::make_shared<Call>();
  call->wire = Encode(argv);
  std::shared_ptr<Conn> conn;
  struct Release {
    std::shared_ptr<Conn>& conn;
    ~Release() {
      if (conn) conn->callers.fetch_sub(1, std::memory_order_relaxed);
    }
  } release{conn};
  // A connection found broken before the command was queued is replaced; the command was
  // not sent, so trying another is safe.
  for (int attempt = 0;; ++attempt) {
    if (conn) conn->callers.fetch_sub(1, std::memory_order_relaxed);
    conn.reset();
    auto picked = pool_->Pick();
    NTA_TRY(picked);
    conn = std::move(*picked);
    if (conn->Submit(call)) break;
    if (attempt == 2) return Fail(conn->Failure());
  }
  return conn->Await(ctx, call, !conn->Ready());
}

Result<std::optional<std::string>> Client::Get(const Context& ctx, std::string_view key) {
  auto r = Do(ctx, {"GET", std::string(key)});
  NTA_TRY(r);
  if (r->IsNil()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

Status Client::Set(const Context& ctx, std::string_view key, std::string_view value, milliseconds expiry) {
  std::vector<std::string> argv{"SET", std::string(key), std::string(value)};
  if (expiry > milliseconds(0)) {
    argv.push_back("PX");
    argv.push_back(std::to_string(expiry.count()));
  }
  auto r = Do(ctx, argv);
  NTA_TRY(r);
  return {};
}

Result<bool> Client::SetNX(const Context& ctx, std::string_view key, std::string_view value, milliseconds expiry) {
  auto r = Do(ctx, {"SET", std::string(key), std::string(value), "NX", "PX", std::to_string(expiry.count())});
  NTA_TRY(r);
  return !r->IsNil();
}

Result<int64_t> Client::Del(const Context& ctx, const std::vector<std::string>& keys) {
  std::vector<std::string> argv{"DEL"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto r = Do(ctx, argv);
  NTA_TRY(r);
  return r->integer;
}

Result<std::string> Client::Echo(const Context& ctx, std::string_view message) {
  auto r = Do(ctx, {"ECHO", std::string(message)});
  NTA_TRY(r);
  return std::move(r->str);
}

Result<int64_t> Client::Publish(const Context& ctx, std::string_view channel, std::string_view message) {
  auto r = Do(ctx, {"PUBLISH", std::string(channel), std::string(message)});
  NTA_TRY(r);
  return r->integer;
}

Result<int64_t> Client::HSet(const Context& ctx, std::string_view key,
                             const std::vector<std::pair<std::string, std::string>>& fields) {
  if (fields.empty()) return 0;
  std::vector<std::string> argv{"HSET", std::string(key)};
  argv.reserve(2 + 2 * fields.size());
  for (const auto& [f, v] : fields) {
    argv.push_back(f);
    argv.push_back(v);
  }
  auto r = Do(ctx, argv);
  NTA_TRY(r);
  return r->integer;
}

Result<std::vector<std::string>> Client::HKeys(const Context& ctx, std::string_view key) {
  auto r = Do(ctx, {"HKEYS", std::string(key)});
  NTA_TRY(r);
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  return out;
}

Result<Reply> Client::Eval(const Context& ctx, const Script& script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
  auto build = [&](std::string verb, const std::string& body) {
    std::vector<std::string> argv{std::move(verb), body, std::to_string(keys.size())};
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  auto r = Do(ctx, build("EVALSHA", script.Sha1()));
  if (!r && Is(r.error(), ErrServerReply) && r.error().Text().starts_with("NOSCRIPT"))
    return Do(ctx, build("EVAL", script.Source()));
  return r;
}

}  // namespace nta::redis
