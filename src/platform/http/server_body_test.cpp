// Bodies still on the wire: read by the I/O loop while no thread waits, held within the
// process's body budget, and the 503s that say when to come back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  std::unique_ptr<Server> server;

  explicit Fixture(Limits limits = {}) {
    auto r = std::make_shared<Router>();
    r->POST("/echo", [this](RequestContext& c) {
      ++asked;
      const std::string& body = c.Body();
      c.String(200, std::to_string(body.size()));
    });
    ServerOptions opts{.host = "127.0.0.1", .port = "0", .limits = limits, .tasks = pool};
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
  Fixture f(limits);
  int first = Connect(f.server->Port());
  Send(first, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n" + std::string(10, 'a'));
  ASSERT_TRUE(WaitFor([&] { return f.asked == 1; }));

  int second = Connect(f.server->Port());
  Send(second, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(10, 'a'));
  std::string refused = ReadAnswer(second);
  EXPECT_NE(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  ::close(second);

  int small = Connect(f.server->Port());
  Send(small, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" + std::string(50000, 'c'));
  EXPECT_NE(ReadAnswer(small).find("200 OK"), std::string::npos);
  ::close(small);

  Send(first, std::string(600000 - 10, 'b'));
  EXPECT_NE(ReadAnswer(first).find("\r\n\r\n600000"), std::string::npos);
  ::close(first);

  int again = Connect(f.server->Port());
  Send(again, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'd'));
  EXPECT_NE(ReadAnswer(again).find("\r\n\r\n200000"), std::string::npos);
  ::close(again);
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
