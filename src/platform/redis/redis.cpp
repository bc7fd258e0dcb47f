#include "platform/redis/redis.h"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/log/log.h"

namespace nta::redis {

const Error ErrServerReply = Error::Sentinel("redis: error reply");
const Error ErrNil = Error::Sentinel("redis: nil");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

struct HostPort {
  std::string host;
  int port = 6379;
};

Result<HostPort> ParseAddress(std::string_view address) {
  HostPort out;
  std::string_view port_text;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("redis: invalid address {:?}", address));
    out.host = std::string(address.substr(1, close - 1));
    auto rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Fail(fmt::format("redis: invalid address {:?}", address));
      port_text = rest.substr(1);
    }
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      out.host = std::string(address);
    } else {
      out.host = std::string(address.substr(0, colon));
      port_text = address.substr(colon + 1);
    }
  }
  if (out.host.empty()) out.host = "127.0.0.1";
  if (!port_text.empty()) {
    int port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port <= 0 || port > 65535)
      return Fail(fmt::format("redis: invalid port in address {:?}", address));
    out.port = port;
  }
  return out;
}

timeval ToTimeval(milliseconds d) {
  if (d < milliseconds(1)) d = milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      // Callers turn this into an error; keep the text.
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
  }
  return out;
}

struct ReplyDeleter {
  void operator()(void* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<void, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* c) const {
    if (c) redisFree(c);
  }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// The time a step may take: the I/O limit, shortened by the context's deadline.
Result<milliseconds> Budget(const Context& ctx, milliseconds limit) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  auto left = ctx.Remaining();
  return std::min(limit, left);
}

Error IOError(const Context& ctx, const std::string& address, redisContext* c) {
  std::string why = c && c->errstr[0] ? c->errstr : "connection lost";
  if (c && c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) why = "i/o timeout";
  if (ctx.Done()) {
    Error cause = ctx.Err().error();
    return Wrap(cause, "redis {}: {}", address, why);
  }
  return Error(fmt::format("redis {}: {}", address, why));
}

// Runs one command on a connection. `broken` is set when the connection must be dropped.
Result<Reply> Exec(redisContext* c, const Context& ctx, const Options& options,
                   const std::vector<std::string>& argv, bool& broken) {
  auto budget = Budget(ctx, options.io_timeout);
  if (!budget) return Fail(budget.error());
  if (redisSetTimeout(c, ToTimeval(*budget)) != REDIS_OK) {
    broken = true;
    return Fail(IOError(ctx, options.address, c));
  }
  std::vector<const char*> args;
  std::vector<size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr reply(redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()));
  if (!reply) {
    broken = true;
    return Fail(IOError(ctx, options.address, c));
  }
  auto* r = static_cast<redisReply*>(reply.get());
  if (r->type == REDIS_REPLY_ERROR) return Fail(Error(std::string(r->str, r->len), ErrServerReply));
  return Convert(r);
}

Result<ContextPtr> Dial(const Context& ctx, const Options& options) {
  auto hp = ParseAddress(options.address);
  if (!hp) return Fail(hp.error());
  auto budget = Budget(ctx, options.dial_timeout);
  if (!budget) return Fail(budget.error());
  ContextPtr c(redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(*budget)));
  if (!c) return Fail(fmt::format("redis {}: cannot allocate a connection", options.address));
  if (c->err) {
    if (ctx.Done()) {
      Error cause = ctx.Err().error();
      return Fail(Wrap(cause, "dial redis {}: {}", options.address, c->errstr));
    }
    return Fail(fmt::format("dial redis {}: {}", options.address, c->errstr));
  }
  redisEnableKeepAlive(c.get());
  bool broken = false;
  if (!options.password.empty()) {
    auto r = Exec(c.get(), ctx, options, {"AUTH", options.password}, broken);
    if (!r) return Fail(r.error());
  }
  if (options.db != 0) {
    auto r = Exec(c.get(), ctx, options, {"SELECT", std::to_string(options.db)}, broken);
    if (!r) return Fail(r.error());
  }
  return c;
}

class SubscriptionImpl final : public Subscription {
 public:
  SubscriptionImpl(ContextPtr c, std::string address) : c_(std::move(c)), address_(std::move(address)) {}

  Result<std::optional<Message>> Receive(milliseconds timeout) override {
    if (!c_) return Fail("redis: subscription is closed");
    auto deadline = Clock::now() + timeout;
    for (;;) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(c_.get(), &raw) != REDIS_OK) return Fail(Broken());
      if (raw) {
        ReplyPtr reply(raw);
        auto* r = static_cast<redisReply*>(raw);
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[0]->type == REDIS_REPLY_STRING &&
            std::string_view(r->element[0]->str, r->element[0]->len) == "message") {
          return Message{std::string(r->element[1]->str, r->element[1]->len),
                         std::string(r->element[2]->str, r->element[2]->len)};
        }
        continue;  // confirmations and pongs
      }
      auto left = duration_cast<milliseconds>(deadline - Clock::now());
      if (left <= milliseconds(0)) return std::optional<Message>();
      pollfd pfd{c_->fd, POLLIN, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (n == 0) return std::optional<Message>();
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("redis {}: poll: {}", address_, std::strerror(errno)));
      }
      if (redisBufferRead(c_.get()) != REDIS_OK) return Fail(Broken());
    }
  }

  void Close() override { c_.reset(); }

 private:
  Error Broken() {
    Error err(fmt::format("redis {}: subscription: {}", address_, c_->errstr[0] ? c_->errstr : "connection lost"));
    c_.reset();
    return err;
  }

  ContextPtr c_;
  std::string address_;
};

}  // namespace

struct Client::Pool {
  struct Idle {
    ContextPtr c;
    Clock::time_point since;
  };

  explicit Pool(Options o) : options(std::move(o)) {
    if (options.pool_size == 0) options.pool_size = 1;
  }

  Result<ContextPtr> Acquire(const Context& ctx) {
    {
      std::unique_lock guard(mu);
      for (;;) {
        if (closed) return Fail("redis: client is closed");
        while (!idle.empty()) {
          Idle item = std::move(idle.back());
          idle.pop_back();
          if (Clock::now() - item.since < options.idle_timeout) return std::move(item.c);
          --open;  // stale: closed as it goes out of scope
        }
        if (open < options.pool_size) {
          ++open;
          break;
        }
        if (ctx.Done()) return Fail(Wrap(ctx.Err().error(), "redis: waiting for a pooled connection"));
        auto until = Clock::now() + milliseconds(50);
        if (auto d = ctx.Deadline(); d && *d < until) until = *d;
        cv.wait_until(guard, until);
      }
    }
    auto c = Dial(ctx, options);
    if (!c) {
      std::lock_guard guard(mu);
      --open;
      cv.notify_one();
    }
    return c;
  }

  void Release(ContextPtr c, bool broken) {
    std::lock_guard guard(mu);
    if (broken || closed || c->err) {
      c.reset();
      --open;
    } else {
      idle.push_back({std::move(c), Clock::now()});
    }
    cv.notify_one();
  }

  void CloseAll() {
    std::lock_guard guard(mu);
    closed = true;
    open -= idle.size();
    idle.clear();
    cv.notify_all();
  }

  Options options;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Idle> idle;
  size_t open = 0;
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
  auto c = pool_->Acquire(ctx);
  if (!c) return Fail(c.error());
  bool broken = false;
  auto reply = Exec(c->get(), ctx, options_, argv, broken);
  pool_->Release(std::move(*c), broken);
  return reply;
}

Result<std::optional<std::string>> Client::Get(const Context& ctx, std::string_view key) {
  auto r = Do(ctx, {"GET", std::string(key)});
  if (!r) return Fail(r.error());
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
  if (!r) return Fail(r.error());
  return {};
}

Result<bool> Client::SetNX(const Context& ctx, std::string_view key, std::string_view value, milliseconds expiry) {
  auto r = Do(ctx, {"SET", std::string(key), std::string(value), "NX", "PX", std::to_string(expiry.count())});
  if (!r) return Fail(r.error());
  return !r->IsNil();
}

Result<int64_t> Client::Del(const Context& ctx, const std::vector<std::string>& keys) {
  std::vector<std::string> argv{"DEL"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto r = Do(ctx, argv);
  if (!r) return Fail(r.error());
  return r->integer;
}

Result<std::string> Client::Echo(const Context& ctx, std::string_view message) {
  auto r = Do(ctx, {"ECHO", std::string(message)});
  if (!r) return Fail(r.error());
  return std::move(r->str);
}

Result<int64_t> Client::Publish(const Context& ctx, std::string_view channel, std::string_view message) {
  auto r = Do(ctx, {"PUBLISH", std::string(channel), std::string(message)});
  if (!r) return Fail(r.error());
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
  if (!r) return Fail(r.error());
  return r->integer;
}

Result<std::vector<std::string>> Client::HKeys(const Context& ctx, std::string_view key) {
  auto r = Do(ctx, {"HKEYS", std::string(key)});
  if (!r) return Fail(r.error());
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

Result<std::unique_ptr<Subscription>> Client::Subscribe(const Context& ctx, const std::vector<std::string>& channels) {
  if (channels.empty()) return Fail("redis: subscribe needs a channel");
  auto c = Dial(ctx, options_);
  if (!c) return Fail(c.error());
  std::vector<std::string> argv{"SUBSCRIBE"};
  argv.insert(argv.end(), channels.begin(), channels.end());
  bool broken = false;
  // The reply to SUBSCRIBE is the first confirmation; the others follow one per channel.
  auto first = Exec(c->get(), ctx, options_, argv, broken);
  if (!first) return Fail(first.error());
  for (size_t i = 1; i < channels.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c->get(), &raw) != REDIS_OK) return Fail(IOError(ctx, options_.address, c->get()));
    ReplyPtr reply(raw);
  }
  return std::unique_ptr<Subscription>(new SubscriptionImpl(std::move(*c), options_.address));
}

}  // namespace nta::redis
