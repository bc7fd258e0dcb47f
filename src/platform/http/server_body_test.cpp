// Bodies still on the wire: read by the I/O loop while no thread waits, held within the
// process's body budget, and the 503s that say when to come back.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/http/testing/loopback.h"
#include "platform/task/elastic_pool.h"

namespace nta::http {
namespace {

using namespace std::chrono_literals;

int Connect(uint16_t port) { return testing::ConnectLoopback(port, 5000ms); }

void Send(int fd, std::string_view bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Reads until the peer closes or the answer's header and the body its Content-Length announces are in.
std::string ReadAnswer(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t cl = out.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) break;
    size_t len = std::stoul(out.substr(cl + 16));
    if (out.size() >= end + 4 + len) break;
  }
  return out;
}

// The peer closed (or reset) the connection, rather than the read timing out.
bool Closed(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Fixture {
  std::shared_ptr<task::ElasticPool> pool =
      std::make_shared<task::ElasticPool>(task::ElasticPool::Options{.max_threads = 64, .name = "test"});
  std::atomic<int> asked{0};
  std::shared_ptr<BodyBudget> budget;
  std::unique_ptr<Server> server;

  explicit Fixture(Limits limits = {}) : budget(NewBodyBudget(limits)) {
    auto r = std::make_shared<Router>();
    r->POST("/echo", [this](RequestContext& c) {
      ++asked;
      const std::string& body = c.Body();
      c.String(200, std::to_string(body.size()));
    });
    // Answers from the head alone, as a refused credential is: the body is dropped.
    r->POST("/refuse", [](RequestContext& c) { c.String(401, "no"); });
    ServerOptions opts{.host = "127.0.0.1", .port = "0", .limits = limits, .body_budget = budget, .tasks = pool};
    server = std::make_unique<Server>(opts, r);
    EXPECT_TRUE(server->Start());
  }
  ~Fixture() {
    server->Stop();
    server->Wait();
  }
};

// Forty clients whose bodies trickle in: once each handler has asked for its body, no
// thread is held for any of them; each is answered once its body is complete.
TEST(ServerBody, ATrickledBodyHoldsNoThread) {
  Fixture f;
  constexpr int kClients = 40;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = Connect(f.server->Port());
    ASSERT_GE(fd, 0);
    // Over the short-body size, so that it waits for the handler; its first bytes only.
    Send(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'));
    fds.push_back(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return f.asked == kClients; })) << f.asked;
  EXPECT_TRUE(WaitFor([&] { return f.pool->GetStats().in_flight == 0; })) << f.pool->GetStats().in_flight;
  for (int fd : fds) Send(fd, std::string(99000, 'b'));
  for (int fd : fds) {
    std::string answer = ReadAnswer(fd);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n100000")) << answer;
    ::close(fd);
  }
}

// Past the budget for buffered bodies a body is answered 503 with Retry-After instead of
// growing memory; a short body still finds room while large ones fill their share, and
// the room comes back when the requests end.
// A short body sent in one piece with its head reaches the handler already read (no trip
// through the loop and back), larger than a request's first read though it is, and on a
// route that looks at a body's first bytes too.
TEST(ServerBody, AShortBodySentWithItsHeadIsReadWithIt) {
  auto pool = std::make_shared<task::ElasticPool>(task::ElasticPool::Options{.max_threads = 8, .name = "test"});
  std::atomic<int> pending{0}, answered{0};
  auto r = std::make_shared<Router>();
  auto handler = [&](RequestContext& c) {
    if (c.BodyPending()) ++pending;
    const std::string& body = c.Body();
    ++answered;
    c.String(200, std::to_string(body.size()));
  };
  r->Handle("POST", "/plain", handler);
  r->Handle("POST", "/looked-at", handler,
            RouteOptions{.body_prefix_bytes = 2, .body_prefix_ok = [](std::string_view p) { return p[0] == 'x'; }});
  Server server(ServerOptions{.host = "127.0.0.1", .port = "0", .tasks = pool}, r);
  ASSERT_TRUE(server.Start());
  const std::string body(20000, 'x');
  for (const char* path : {"/plain", "/looked-at"}) {
    SCOPED_TRACE(path);
    int fd = Connect(server.Port());
    Send(fd, std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + body);
    EXPECT_NE(ReadAnswer(fd).find("\r\n\r\n20000"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(pending.load(), 0);
  server.Stop();
  server.Wait();
}

TEST(ServerBody, BodiesBeyondTheBudgetAreAnswered503) {
  Limits limits;
  limits.buffered_body_bytes = 800 << 10;  // large bodies: 600 KiB of it
  limits.body_stall = std::chrono::minutes(10);  // the first, waiting, is never shed here
  Fixture f(limits);
  int first = Connect(f.server->Port());
  Send(first, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n" + std::string(599990, 'a'));
  ASSERT_TRUE(WaitFor([&] { return f.asked == 1 && f.budget->InUse() >= 599990; })) << f.asked << " " << f.budget->InUse();

  int second = Connect(f.server->Port());
  Send(second, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'a'));
  std::string refused = ReadAnswer(second);
  EXPECT_NE(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  ::close(second);

  int small = Connect(f.server->Port());
  Send(small, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" + std::string(50000, 'c'));
  EXPECT_NE(ReadAnswer(small).find("200 OK"), std::string::npos);
  ::close(small);

  Send(first, std::string(10, 'b'));
  EXPECT_NE(ReadAnswer(first).find("\r\n\r\n600000"), std::string::npos);
  ::close(first);

  int again = Connect(f.server->Port());
  Send(again, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'd'));
  EXPECT_NE(ReadAnswer(again).find("\r\n\r\n200000"), std::string::npos);
  ::close(again);
}

// A body is charged as its bytes arrive: bodies announced and never sent hold next to
// nothing, and keep no other client's body out, whether they wait to be read before the
// handler (short) or for it (long).
TEST(ServerBody, SilentAnnouncedBodiesKeepNoOtherBodyOut) {
  Limits limits;
  limits.buffered_body_bytes = 800 << 10;
  Fixture f(limits);
  std::vector<int> silent;
  for (const char* length : {"600000", "600000", "60000", "60000", "60000"}) {
    int fd = Connect(f.server->Port());
    Send(fd, std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length + "\r\n\r\n");
    silent.push_back(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return f.asked == 2; }));
  std::this_thread::sleep_for(100ms);
  // A step each, and for the two that wait for their handler their parked head and the
  // small buffer it came in.
  EXPECT_LE(f.budget->InUse(), silent.size() * limits.body_step_bytes + 2 * (limits.first_read_bytes + 256));
  for (size_t size : {500000u, 60000u}) {
    int other = Connect(f.server->Port());
    Send(other, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                    std::string(size, 'o'));
    std::string answer = ReadAnswer(other);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(size))) << answer.substr(0, 200);
    ::close(other);
  }
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return f.budget->InUse() == 0; })) << f.budget->InUse();
}

// A body that brings nothing for the body idle time is answered 408 and its connection
// closed: read before the handler, for the handler, and after a 100 Continue. One whose
// bytes keep coming, each within the idle time, is read whole however long it takes.
TEST(ServerBody, ASilentBodyEnds408AtTheIdleTime) {
  Limits limits;
  limits.body_idle_timeout = std::chrono::milliseconds(300);
  Fixture f(limits);
  struct Case {
    const char* name;
    std::string head;
    std::string sent;
  } cases[] = {
      {"BeforeTheHandler", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "abc"},
      {"ForTheHandler", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n", "abc"},
      {"Chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n"},
      {"AfterContinue", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\nExpect: 100-continue\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(f.server->Port());
    Send(fd, c.head + c.sent);
    const auto start = std::chrono::steady_clock::now();
    std::string answer = ReadAnswer(fd);
    if (answer.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) answer = answer.substr(25) + ReadAnswer(fd);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(answer.find("HTTP/1.1 408 Request Timeout\r\n"), std::string::npos) << answer;
    EXPECT_GE(took, 250ms);
    EXPECT_TRUE(Closed(fd)) << "the connection ends after the 408";
    ::close(fd);
  }
  EXPECT_TRUE(WaitFor([&] { return f.budget->InUse() == 0; })) << f.budget->InUse();

  int slow = Connect(f.server->Port());
  Send(slow, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(100ms);
    Send(slow, std::string(10000, 's'));
  }
  std::this_thread::sleep_for(100ms);
  Send(slow, std::string(10000, 's'));
  EXPECT_TRUE(ReadAnswer(slow).ends_with("\r\n\r\n100000"));
  ::close(slow);
}

// With the budget full, a body that has brought nothing for the stall time gives its room
// to one that is sending, and is told so (503 with Retry-After); one that sent a moment ago
// is not, and the newcomer is refused instead.
TEST(ServerBody, AStalledHolderIsShedForASendingNewcomer) {
  Limits limits;
  limits.buffered_body_bytes = 800 << 10;  // large bodies: 600 KiB of it
  limits.body_stall = std::chrono::milliseconds(300);
  Fixture f(limits);
  int holder = Connect(f.server->Port());
  Send(holder, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n" + std::string(500000, 'h'));
  ASSERT_TRUE(WaitFor([&] { return f.budget->InUse() >= 500000; }));

  // Sent a moment ago: not stalled, so the newcomer finds no room.
  int early = Connect(f.server->Port());
  Send(early, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'e'));
  EXPECT_NE(ReadAnswer(early).find("HTTP/1.1 503 "), std::string::npos);
  ::close(early);

  std::this_thread::sleep_for(400ms);
  int newcomer = Connect(f.server->Port());
  Send(newcomer, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'n'));
  std::string answer = ReadAnswer(newcomer);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n200000")) << answer.substr(0, 200);
  ::close(newcomer);
  const std::string told = ReadAnswer(holder);
  EXPECT_NE(told.find("HTTP/1.1 503 "), std::string::npos) << told.substr(0, 200);
  EXPECT_NE(told.find("Retry-After: 1\r\n"), std::string::npos) << told.substr(0, 200);
  ::close(holder);
}

// A body that keeps bringing bytes, each well within the idle time, but fewer than the
// minimum rate on average once the grace has passed, is answered 408 and closed: read before
// the handler, for the handler, chunked. One moving just above the rate is read whole.
TEST(ServerBody, ABodyBelowTheMinimumRateEnds408) {
  Limits limits;
  limits.min_body_rate = 2000;
  limits.min_rate_grace = std::chrono::milliseconds(300);
  Fixture f(limits);
  struct Case {
    const char* name;
    std::string head;
    std::string first;
    std::string piece;  // sent every 50 ms
  } cases[] = {
      {"BeforeTheHandler", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n", "abc", "s"},
      {"ForTheHandler", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n", "abc", "s"},
      {"Chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n",
       "1\r\ns\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(f.server->Port());
    Send(fd, c.head + c.first);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (int i = 0; i < 60 && !stop; ++i) {
        std::this_thread::sleep_for(50ms);
        Send(fd, c.piece);
      }
    });
    std::string answer = ReadAnswer(fd);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    trickle.join();
    EXPECT_NE(answer.find("HTTP/1.1 408 Request Timeout\r\n"), std::string::npos) << answer;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2000ms) << "ended by the rate, long before the idle time";
    ::close(fd);
  }
  EXPECT_TRUE(WaitFor([&] { return f.budget->InUse() == 0; })) << f.budget->InUse();

  // 5,000 bytes a second for 0.6 s: above the rate throughout, with room for a late sender.
  int steady = Connect(f.server->Port());
  Send(steady, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n");
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(50ms);
    Send(steady, std::string(250, 's'));
  }
  EXPECT_TRUE(ReadAnswer(steady).ends_with("\r\n\r\n3000"));
  ::close(steady);
}

// Time in which the server does not read a body (its handler has not asked for it yet)
// does not count against the client: a handler that looks at its body late finds it read
// at the client's pace from then on.
TEST(ServerBody, TimeTheServerIsNotReadingIsNotCounted) {
  Limits limits;
  limits.min_body_rate = 2000;
  limits.min_rate_grace = std::chrono::milliseconds(300);
  Fixture f(limits);
  std::atomic<bool> asking{false};
  auto r = std::make_shared<Router>();
  r->POST("/late", [&](RequestContext& c) {
    std::this_thread::sleep_for(800ms);
    asking = true;
    c.String(200, std::to_string(c.Body().size()));
  });
  Server server({.host = "127.0.0.1", .port = "0", .limits = limits, .body_budget = f.budget, .tasks = f.pool}, r);
  ASSERT_TRUE(server.Start());
  int fd = Connect(server.Port());
  Send(fd, "POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
  // The client sends once told to, at 10 KB/s.
  std::string cont;
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) cont.assign(buf, static_cast<size_t>(n));
  ASSERT_TRUE(cont.starts_with("HTTP/1.1 100 Continue")) << cont;
  EXPECT_TRUE(asking);
  for (int i = 0; i < 20; ++i) {
    Send(fd, std::string(5000, 'l'));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ReadAnswer(fd).ends_with("\r\n\r\n100000"));
  ::close(fd);
  server.Stop();
  server.Wait();
}

// With the budget full, the bodies bringing least for what they hold give their room, and
// are told so; bodies sending steadily keep theirs though their room covers their whole
// length (they take no more), and whatever order they came in.
TEST(ServerBody, SteadySendersKeepTheirRoomWhileTricklersHoldAny) {
  Limits limits;
  limits.buffered_body_bytes = 400 << 10;
  limits.body_stall = std::chrono::milliseconds(200);
  limits.min_body_rate = 1000;                       // slow: under 1,000 B/s
  limits.min_rate_grace = std::chrono::minutes(1);   // none ends for the rate here
  Fixture f(limits);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n";
  std::vector<int> steady, tricklers;
  for (int i = 0; i < 3; ++i) {
    steady.push_back(Connect(f.server->Port()));
    Send(steady.back(), head + std::string(50000, 's'));
  }
  for (int i = 0; i < 3; ++i) {
    tricklers.push_back(Connect(f.server->Port()));
    Send(tricklers.back(), head + std::string(30000, 't'));
  }
  ASSERT_TRUE(WaitFor([&] { return f.budget->InUse() >= 6 * 55000; })) << f.budget->InUse();
  // 10 KB/s and 10 B/s.
  std::atomic<bool> stop{false};
  std::thread senders([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      std::this_thread::sleep_for(20ms);
      if (i < 50)
        for (int fd : steady) Send(fd, std::string(200, 's'));
      if (i % 5 == 0)
        for (int fd : tricklers) Send(fd, "t");
    }
  });
  std::this_thread::sleep_for(400ms);
  int newcomer = Connect(f.server->Port());
  Send(newcomer, head + std::string(60000, 'n'));
  const std::string answer = ReadAnswer(newcomer);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n60000")) << answer.substr(0, 200);
  ::close(newcomer);
  for (int fd : steady) {
    const std::string got = ReadAnswer(fd);
    EXPECT_TRUE(got.ends_with("\r\n\r\n60000")) << got.substr(0, 200);
    ::close(fd);
  }
  stop = true;
  senders.join();
  int told = 0;
  for (int fd : tricklers) {
    ::shutdown(fd, SHUT_WR);
    const std::string got = ReadAnswer(fd);
    if (got.find("HTTP/1.1 503 ") != std::string::npos && got.find("Retry-After: 1\r\n") != std::string::npos) ++told;
    ::close(fd);
  }
  EXPECT_GE(told, 1) << "a trickler shed for room is told";
}

// A request answered without its body drops the rest, read to keep the connection (a short
// rest) or after the answer while lingering (a long one): neither holds room.
TEST(ServerBody, TheDroppedRestHoldsNoRoom) {
  Fixture f;
  for (const char* length : {"66000", "300000"}) {
    SCOPED_TRACE(length);
    int fd = Connect(f.server->Port());
    Send(fd, std::string("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length + "\r\n\r\n" +
                 std::string(20000, 'r'));
    // The short rest is being drained (its answer waits for it), the long one lingered on.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.budget->InUse(), 0u);
    Send(fd, std::string(std::stoul(length) - 20000, 'r'));
    EXPECT_NE(ReadAnswer(fd).find("HTTP/1.1 401 "), std::string::npos);
    EXPECT_EQ(f.budget->InUse(), 0u);
    ::close(fd);
  }
}

TEST(BodyBudget, LargeBodiesTakeTheirShareShortOnesTheRest) {
  BodyBudget b(800, 100, 7);  // large: 700
  EXPECT_TRUE(b.TryTake(600, 600));
  EXPECT_FALSE(b.TryTake(200, 800));  // large: 600 + 200 > 700
  EXPECT_TRUE(b.TryTake(100, 100));   // short: up to 800
  EXPECT_FALSE(b.TryTake(150, 150));  // over the whole
  EXPECT_TRUE(b.TryTake(100, 50));
  EXPECT_EQ(b.InUse(), 800u);
  b.Give(800);
  EXPECT_EQ(b.InUse(), 0u);
  EXPECT_FALSE(b.TryTake(801, 50));
}

// When no thread can be had the request is answered 503 with Retry-After.
TEST(ServerBody, NoThreadIsAnswered503WithRetryAfter) {
  auto pool = std::make_shared<task::ElasticPool>(task::ElasticPool::Options{.max_threads = 1, .name = "test"});
  std::latch release(1);
  std::atomic<bool> entered{false};
  auto r = std::make_shared<Router>();
  r->GET("/hold", [&](RequestContext& c) {
    entered = true;
    release.wait();
    c.String(200, "held");
  });
  Server server({.host = "127.0.0.1", .port = "0", .tasks = pool}, r);
  ASSERT_TRUE(server.Start());
  int held = Connect(server.Port());
  Send(held, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  int refused = Connect(server.Port());
  Send(refused, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = ReadAnswer(refused);
  EXPECT_NE(answer.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
  release.count_down();
  EXPECT_NE(ReadAnswer(held).find("held"), std::string::npos);
  ::close(held);
  ::close(refused);
  server.Stop();
  server.Wait();
}

// An absolute-form target is routed by its path and query, and its authority stands for
// Host; a target the reader refuses is answered 400.
// A connection to 127.0.0.1:`port` from `source` (another loopback address: another flow).
int ConnectFrom(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One loop; 64 connections of one client stream 256 KiB bodies one after another, as fast
// as the loop takes them. Another client's request of the same size is read in turns with
// that crowd, not behind each of its connections: while it is read and served, the crowd
// finishes fewer requests than half its connections (read one after another, the loop
// would read a piece of each of the 64 between two of its pieces: more than one request
// of theirs per connection).
TEST(ServerBody, ALoopServesAnotherClientsRequestInTurnsWithACrowdStreamingBodies) {
  auto pool = std::make_shared<task::ElasticPool>(task::ElasticPool::Options{.max_threads = 256, .name = "test"});
  std::atomic<int> crowd_done{0}, crowd_done_at_b{-1};
  auto r = std::make_shared<Router>();
  r->POST("/a", [&](RequestContext& c) {
    const size_t n = c.Body().size();
    ++crowd_done;
    c.String(200, std::to_string(n));
  });
  r->POST("/b", [&](RequestContext& c) {
    const size_t n = c.Body().size();
    crowd_done_at_b = crowd_done.load();
    c.String(200, std::to_string(n));
  });
  ServerOptions opts{.host = "127.0.0.1", .port = "0", .io_threads = 1, .tasks = pool};
  Server server(opts, r);
  ASSERT_TRUE(server.Start());
  constexpr int kCrowd = 64;
  constexpr size_t kBody = 256 * 1024;
  const std::string body(kBody, 'x');
  std::atomic<bool> stop{false};
  std::vector<std::thread> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.emplace_back([&] {
      int fd = Connect(server.Port());
      if (fd < 0) return;
      const std::string request =
          "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body;
      while (!stop) {
        Send(fd, request);
        if (ReadAnswer(fd).find("200 OK") == std::string::npos) break;
      }
      ::close(fd);
    });
  }
  ASSERT_TRUE(WaitFor([&] { return crowd_done >= 4 * kCrowd; }, 20000ms)) << crowd_done;
  int fd = ConnectFrom("127.0.0.2", server.Port());
  ASSERT_GE(fd, 0);
  const int before = crowd_done;
  Send(fd, "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body);
  const std::string answer = ReadAnswer(fd);
  ::close(fd);
  stop = true;
  for (auto& t : crowd) t.join();
  server.Stop();
  server.Wait();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(kBody))) << answer;
  ASSERT_GE(crowd_done_at_b.load(), before);
  EXPECT_LT(crowd_done_at_b - before, kCrowd / 2) << "the crowd finished " << crowd_done_at_b - before
                                             << " requests while another client's was read";
}

TEST(ServerTarget, AnAbsoluteFormIsServedAsItsPathWithItsAuthorityForHost) {
  auto r = std::make_shared<Router>();
  r->GET("/where", [](RequestContext& c) { c.String(200, c.Host() + " " + c.RequestURI() + " " + c.Query("q")); });
  Server server({.host = "127.0.0.1", .port = "0"}, r);
  ASSERT_TRUE(server.Start());
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {"GET http://example.test:8080/where?q=1 HTTP/1.1\r\nHost: other\r\n\r\n", "\r\n\r\nexample.test:8080 /where?q=1 1"},
      {"GET HTTPS://example.test/where HTTP/1.0\r\n\r\n", "\r\n\r\nexample.test /where "},
      {"GET /where?q=2 HTTP/1.1\r\nHost: plain\r\n\r\n", "\r\n\r\nplain /where?q=2 2"},
      {"GET /where#frag HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /where HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    int fd = Connect(server.Port());
    ASSERT_GE(fd, 0);
    Send(fd, c.request);
    std::string answer = ReadAnswer(fd);
    ::close(fd);
    EXPECT_NE(answer.find(c.want), std::string::npos) << c.request << "\n" << answer;
  }
  server.Stop();
  server.Wait();
}

}  // namespace
}  // namespace nta::http
