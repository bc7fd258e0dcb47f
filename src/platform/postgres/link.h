// One libpq connection and the bounded I/O of a call on it: waits, flushes, results and
// the cancellation of a statement past its deadline. Internal to platform/postgres: only
// its own .cpp files include this header.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace nta::postgres::detail {

using Clock = Context::Clock;
using std::chrono::milliseconds;

// libpq messages: "ERROR:  text\nDETAIL: ..." -> "text".
std::string FirstLine(std::string_view what);
// The context's end (its deadline or its cancellation), wrapped with what failed.
Error ContextError(const Context& ctx, std::string_view what);

// One libpq connection, non-blocking, with what cancels its statements.
struct Link {
  PGconn* pg = nullptr;
  PGcancel* cancel = nullptr;
  // A ROLLBACK was sent when its transaction was given back; its answer is read before
  // the connection is used again.
  bool rollback_unread = false;

  Link() = default;
  Link(Link&& o) noexcept
      : pg(std::exchange(o.pg, nullptr)),
        cancel(std::exchange(o.cancel, nullptr)),
        rollback_unread(std::exchange(o.rollback_unread, false)) {}
  Link& operator=(Link&& o) noexcept {
    if (this != &o) {
      Close();
      pg = std::exchange(o.pg, nullptr);
      cancel = std::exchange(o.cancel, nullptr);
      rollback_unread = std::exchange(o.rollback_unread, false);
    }
    return *this;
  }
  ~Link() { Close(); }

  bool Ok() const { return pg && PQstatus(pg) == CONNECTION_OK; }

 private:
  void Close() {
    if (cancel) PQfreeCancel(std::exchange(cancel, nullptr));
    if (pg) PQfinish(std::exchange(pg, nullptr));
  }
};

struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;

// Waits until the socket is ready for `events`, or `until` has passed (never without
// one): 1 when ready, 0 when the time has passed, -1 when the wait failed.
int WaitFor(PGconn* pg, short events, std::optional<Clock::time_point> until);

// The I/O of one call on a connection, bounded by the call's deadline: a statement still
// running when it passes, or when `ctx` is cancelled, is cancelled on the server, and its
// answer awaited kCancelGrace (link.cpp) longer before the connection is given up.
class Exchange {
 public:
  Exchange(Link& link, std::optional<Clock::time_point> until, bool cancel_at_deadline, const Context* ctx = nullptr)
      : link_(link), until_(until), cancel_at_deadline_(cancel_at_deadline), ctx_(ctx) {}

  // Sends what libpq holds for the server. False when the connection failed or the
  // deadline passed first.
  bool Flush();

  // Reads what has arrived without waiting: for an answer that is likely in already,
  // one read instead of a wait and a read.
  bool ReadArrived();

  // The next result of the command being answered; null at the end of its results, and
  // null with Failed() when the connection failed or the answer did not come in time.
  ResultPtr Next();

  // Reads the results of the current command up to its end, keeping the one that tells
  // its outcome: the first error, else the last result.
  ResultPtr CommandResult();

  bool Failed() const { return failed_; }
  bool TimedOut() const { return timed_out_; }
  bool Cancelled() const { return cancelled_; }
  bool Unexpected() const { return unexpected_; }

 private:
  bool Broke() {
    failed_ = true;
    return false;
  }

  // WaitFor up to the deadline, in slices while a cancellable context is watched; a
  // cancelled context counts as the deadline passed.
  int WaitSlice();

  void Cancel();

  Link& link_;
  std::optional<Clock::time_point> until_;
  bool cancel_at_deadline_;
  const Context* ctx_;
  bool failed_ = false;
  bool timed_out_ = false;
  bool cancelled_ = false;
  bool unexpected_ = false;
};

// Notices and warnings of the server ("there is no transaction in progress") are not
// errors of the call: they are dropped.
void DropNotice(void*, const char*);

// Reads the answer of a ROLLBACK sent when the connection was last given back. False
// when the connection is not fit for another user.
bool Settle(Link& l, const Context& ctx);

// False when the server has closed an idle connection (it restarted, or ended the
// session): its last message and end of stream wait on the socket. Read without waiting,
// so that a pool whose server came back hands out a fresh connection, not a dead one.
// An idle connection that is fine has nothing to read, or a notice; bounded: each turn
// reads something.
bool StillOpen(Link& l);

}  // namespace nta::postgres::detail
