#include "platform/postgres/link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/log/log.h"

namespace nta::postgres::detail {

std::string FirstLine(std::string_view what) {
  auto nl = what.find('\n');
  if (nl != std::string_view::npos) what = what.substr(0, nl);
  for (std::string_view prefix : {"ERROR:", "FATAL:"}) {
    if (what.starts_with(prefix)) {
      what.remove_prefix(prefix.size());
      break;
    }
  }
  while (!what.empty() && (what.front() == ' ')) what.remove_prefix(1);
  while (!what.empty() && (what.back() == ' ' || what.back() == '\r')) what.remove_suffix(1);
  return std::string(what);
}

Error ContextError(const Context& ctx, std::string_view what) {
  Error cause = ctx.Err() ? ErrDeadlineExceeded : ctx.Err().error();
  return Wrap(cause, "{}", what);
}

namespace {

// How long the cancellation of a statement past its deadline, and then its answer, are
// awaited before the connection is given up: a server that is there answers in
// milliseconds, and the caller's answer waits this much past its deadline at most.
constexpr milliseconds kCancelGrace{500};

// How often a statement's wait looks whether its context was cancelled (a client gone).
constexpr milliseconds kCancelCheck{50};

// The first members of libpq's cancel handle, laid out so since 9.x: the server's address
// and the backend's key. libpq's own PQcancel connects and waits for the server without
// any bound, which holds the caller forever when the server is silent.
struct CancelKey {
  struct {
    sockaddr_storage addr;
    socklen_t addr_len;
  } raddr;
  int be_pid;
  int be_key;
};

// The cancel handle's key, when its layout is the one known: it names the backend of
// the connection.
const CancelKey* KeyOf(const Link& l) {
  const auto* key = reinterpret_cast<const CancelKey*>(l.cancel);
  if (!key || key->be_pid != PQbackendPID(l.pg) || key->raddr.addr_len > sizeof key->raddr.addr) return nullptr;
  return key;
}

// Sends the cancel request of the backend behind `key` and waits for the server to take
// it, until `until` at most. False when it could not be sent in time.
bool SendCancel(const CancelKey* key, Clock::time_point until) {
  int fd = ::socket(key->raddr.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto wait = [&](short events) {
    pollfd p{fd, events, 0};
    for (;;) {
      auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&key->raddr.addr), key->raddr.addr_len) != 0) {
    if (errno != EINPROGRESS || !wait(POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Length, the cancel request code (1234 << 16 | 5678), the backend's pid and key.
  const uint32_t packet[4] = {htonl(16), htonl(80877102), htonl(static_cast<uint32_t>(key->be_pid)),
                              htonl(static_cast<uint32_t>(key->be_key))};
  if (::send(fd, packet, sizeof packet, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof packet)) return false;
  // The server closes the connection once it has acted on the request.
  char byte;
  return wait(POLLIN) && ::recv(fd, &byte, 1, 0) >= 0;
}

}  // namespace

int WaitFor(PGconn* pg, short events, std::optional<Clock::time_point> until) {
  pollfd p{PQsocket(pg), events, 0};
  if (p.fd < 0) return -1;
  for (;;) {
    int timeout = -1;
    if (until) {
      auto left = *until - Clock::now();
      timeout = left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::min<int64_t>(std::chrono::ceil<milliseconds>(left).count(), INT_MAX));
    }
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return 1;
    if (r == 0) {
      if (!until || Clock::now() >= *until) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

bool Exchange::Flush() {
  // Bounded: every turn sends something, reads something, or ends at the deadline.
  for (;;) {
    int r = PQflush(link_.pg);
    if (r == 0) return true;
    if (r < 0) return Broke();
    int w = WaitFor(link_.pg, POLLIN | POLLOUT, until_);
    if (w == 0) {
      // Half a message may be out: the session cannot be used again.
      timed_out_ = true;
      return Broke();
    }
    if (w < 0 || !PQconsumeInput(link_.pg)) return Broke();
  }
}

bool Exchange::ReadArrived() {
  if (PQconsumeInput(link_.pg)) return true;
  return Broke();
}

ResultPtr Exchange::Next() {
  while (PQisBusy(link_.pg)) {
    int w = WaitSlice();
    if (w == 0) {
      if (cancel_at_deadline_ && !cancelled_) {
        until_ = Clock::now() + kCancelGrace;
        Cancel();
        continue;
      }
      timed_out_ = true;
      Broke();
      return nullptr;
    }
    if (w < 0 || !PQconsumeInput(link_.pg)) {
      Broke();
      return nullptr;
    }
  }
  return ResultPtr(PQgetResult(link_.pg));
}

ResultPtr Exchange::CommandResult() {
  ResultPtr kept;
  while (auto r = Next()) {
    auto st = PQresultStatus(r.get());
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // No call here copies: the session is in a state nothing here can end.
      unexpected_ = true;
      Broke();
      return nullptr;
    }
    if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) kept = std::move(r);
  }
  return kept;
}

int Exchange::WaitSlice() {
  if (!ctx_ || !cancel_at_deadline_ || cancelled_) return WaitFor(link_.pg, POLLIN, until_);
  for (;;) {
    auto slice = Clock::now() + kCancelCheck;
    bool last = until_ && *until_ <= slice;
    int w = WaitFor(link_.pg, POLLIN, last ? until_ : std::optional<Clock::time_point>(slice));
    if (w != 0 || last || ctx_->Done()) return w;
  }
}

void Exchange::Cancel() {
  cancelled_ = true;
  if (const CancelKey* key = KeyOf(link_)) {
    if (!SendCancel(key, *until_))
      LOG_WARN("Could not cancel a PostgreSQL statement past its deadline: the server did not take the request "
               "within {} ms", kCancelGrace.count());
    return;
  }
  // A libpq whose handle is laid out otherwise: its own cancel, unbounded.
  char err[256] = "no cancel handle";
  if (!link_.cancel || !PQcancel(link_.cancel, err, sizeof err))
    LOG_WARN("Could not cancel a PostgreSQL statement past its deadline: {}", FirstLine(err));
}

void DropNotice(void*, const char*) {}

bool Settle(Link& l, const Context& ctx) {
  if (!l.rollback_unread) return true;
  l.rollback_unread = false;
  Exchange x(l, ctx.Deadline(), false);
  // The answer was sent back while the connection sat idle: usually it is here already.
  if (!x.ReadArrived()) return false;
  bool ok = true;
  while (auto r = x.Next())
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) ok = false;
  return ok && !x.Failed() && l.Ok();
}

bool StillOpen(Link& l) {
  for (int turn = 0; turn < 8; ++turn) {
    pollfd p{PQsocket(l.pg), POLLIN, 0};
    if (p.fd < 0) return false;
    int r = ::poll(&p, 1, 0);
    if (r == 0) return true;
    if (r < 0) return errno == EINTR;
    if (!PQconsumeInput(l.pg) || !l.Ok()) return false;
  }
  return l.Ok();
}

}  // namespace nta::postgres::detail
