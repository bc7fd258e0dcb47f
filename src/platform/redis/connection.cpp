/*
 * Opens blocking hiredis connections and runs single commands on them, turning C replies and
 * failures into the program's own values and errors. Dial parses the address, connects, then sends
 * its AUTH and SELECT through Exec, the same path later commands take. Before touching the
 * network, each step asks Budget how long it may block, so the context's deadline bounds the
 * socket timeout. No state is kept here between calls.
 */
#include "platform/redis/connection.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

namespace nta::redis::detail {

namespace {


using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

struct HostPort {
  std::string host;
  int port = 6379;
};

// Splits at the last colon, or after the closing bracket for an IPv6 host: "[::1]:6380" gives host
// "::1" and port 6380. A missing or empty port keeps 6379, and an empty host becomes the loopback
// address.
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
    // The parse must consume the whole text, so "6379x" is refused rather than read as 6379.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port <= 0 || port > 65535)
      return Fail(fmt::format("redis: invalid port in address {:?}", address));
    out.port = port;
  }
  return out;
}

timeval ToTimeval(milliseconds d) {
  // A zero timeval means no timeout at all on a socket, so a spent or sub-millisecond budget is
  // raised to 1 ms.
  if (d < milliseconds(1)) d = milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The time a step may take: the I/O limit, shortened by the context's deadline.
Result<milliseconds> Budget(const Context& ctx, milliseconds limit) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  auto left = ctx.Remaining();
  return std::min(limit, left);
}

}  // namespace

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      // Copied by length, since a Redis string may contain NUL bytes.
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
      // Recursion handles nested arrays; an error inside one ends up as a status element, while
      // Exec catches a top-level error before converting.
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      // Nil replies and types without a case above both end here.
      out.type = Reply::Type::Nil;
  }
  return out;
}

Error IOError(const Context& ctx, const std::string& address, redisContext* c) {
  std::string why = c && c->errstr[0] ? c->errstr : "connection lost";
  // On a blocking socket an expired timeout surfaces as EAGAIN, whose system text would not tell
  // the reader that time ran out.
  if (c && c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) why = "i/o timeout";
  if (ctx.Done()) {
    Error cause = ctx.Err().error();
    return Wrap(cause, "redis {}: {}", address, why);
  }
  return Error(fmt::format("redis {}: {}", address, why));
}

// An exhausted context fails before anything is sent and leaves `broken` alone. The flag is only
// ever raised here, so the caller must initialise it to false.
Result<Reply> Exec(redisContext* c, const Context& ctx, const Options& options,
                   const std::vector<std::string>& argv, bool& broken) {
  auto budget = Budget(ctx, options.io_timeout);
  NTA_TRY(budget);
  if (redisSetTimeout(c, ToTimeval(*budget)) != REDIS_OK) {
    broken = true;
    return Fail(IOError(ctx, options.address, c));
  }
  std::vector<const char*> args;
  std::vector<size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    // These pointers borrow from argv, which has to stay unchanged until the command returns; the
    // lengths let arguments hold any bytes.
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr reply(redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()));
  if (!reply) {
    // Without a reply the stream's position is unknown, and a late answer could be taken for the
    // next command's.
    broken = true;
    return Fail(IOError(ctx, options.address, c));
  }
  auto* r = static_cast<redisReply*>(reply.get());
  // The server answered in full, so the connection stays usable and `broken` is not set.
  if (r->type == REDIS_REPLY_ERROR) return Fail(Error(std::string(r->str, r->len), ErrServerReply));
  return Convert(r);
}

Result<ContextPtr> Dial(const Context& ctx, const Options& options) {
  auto hp = ParseAddress(options.address);
  NTA_TRY(hp);
  auto budget = Budget(ctx, options.dial_timeout);
  NTA_TRY(budget);
  ContextPtr c(redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(*budget)));
  if (!c) return Fail(fmt::format("redis {}: cannot allocate a connection", options.address));
  // hiredis reports a failed connect through a non-null context carrying the error; null means it
  // could not allocate one.
  if (c->err) {
    if (ctx.Done()) {
      Error cause = ctx.Err().error();
      return Fail(Wrap(cause, "dial redis {}: {}", options.address, c->errstr));
    }
    return Fail(fmt::format("dial redis {}: {}", options.address, c->errstr));
  }
  redisEnableKeepAlive(c.get());
  // Not read afterwards: on failure the early return destroys `c`, which closes the connection
  // anyway.
  bool broken = false;
  if (!options.password.empty()) {
    auto r = Exec(c.get(), ctx, options, {"AUTH", options.password}, broken);
    NTA_TRY(r);
  }
  // Comes after AUTH because a server that demands a password refuses SELECT before it. New
  // connections start in database 0, which needs no command.
  if (options.db != 0) {
    auto r = Exec(c.get(), ctx, options, {"SELECT", std::to_string(options.db)}, broken);
    NTA_TRY(r);
  }
  return c;
}

}  // namespace nta::redis::detail
