#include "platform/http/server.h"
#include "platform/task/elastic_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/http/client/client.h"
#include "platform/http/listener.h"
#include "platform/http/read_buffer.h"
#include "platform/http/testing/loopback.h"
#include "platform/log/log.h"

namespace nta::http {
namespace {

std::shared_ptr<Router> TestRouter() {
  auto r = std::make_shared<Router>();
  r->Handle("GET", "/health", [](RequestContext& c) { c.JSON(200, {{"message", "ok"}}); }, {.non_blocking = true});
  r->HEAD("/health", [](RequestContext& c) { c.JSON(200, {{"message", "ok"}}); });
  r->POST("/echo", [](RequestContext& c) { c.Data(200, "application/octet-stream", c.Body()); });
  r->GET("/throw", [](RequestContext&) { throw std::runtime_error("boom"); });
  r->GET("/peer", [](RequestContext& c) { c.String(200, c.Incoming().peer_subject); });
  return r;
}

std::string Url(const Server& s, std::string_view path, bool tls = false) {
  return fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", s.Port(), path);
}

// Sends raw bytes and returns what came back before the peer closed (or timeout).
std::string RawExchange(uint16_t port, const std::string& bytes, int timeout_ms = 3000) {
  int fd = testing::ConnectLoopback(port, std::chrono::milliseconds(timeout_ms));
  if (fd < 0) return "connect failed";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The same exchanges whether a connection keeps its request's parts for its next request
// (a server holding few connections) or gives them back to its loop's pool (a lean one).
TEST(Server, ServesKeepAliveRequestsAndRecoversFromThrowingHandlers) {
  for (size_t lean_from : {kDefaultLimits.lean_idle_from, size_t{0}}) {
    SCOPED_TRACE("lean from " + std::to_string(lean_from) + " connections");
    ServerOptions opts;
    opts.limits.lean_idle_from = lean_from;
    opts.host = "127.0.0.1";
    opts.port = "0";
    Server server(opts, TestRouter());
    ASSERT_TRUE(server.Start());
    Client client;
    for (int i = 0; i < 3; ++i) {
      auto res = client.Do(Context::Background(), {.method = "GET", .url = Url(server, "/health")});
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, R"({"message":"ok"})");
      EXPECT_EQ(res->Header("content-type"), "application/json; charset=utf-8");
    }
    auto thrown = client.Do(Context::Background(), {.method = "GET", .url = Url(server, "/throw")});
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    // A large body makes libcurl send "Expect: 100-continue"; the answer must not stall.
    std::string big(200000, 'x');
    auto t0 = std::chrono::steady_clock::now();
    auto echo = client.Do(Context::Background(), {.method = "POST", .url = Url(server, "/echo"), .body = big});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, big);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

    // Two pipelined requests on one connection, then close.
    std::string two = RawExchange(server.Port(),
                                  "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find("HTTP/1.1 200 OK"), std::string::npos) << two;
    EXPECT_NE(two.find("HTTP/1.1 404 Not Found"), std::string::npos) << two;
    server.Stop();
    server.Wait();
  }
}

// The header block of an answer, byte for byte: the handler's fields in name order, then
// the framing fields (Connection, Content-Length, a default Content-Type) as each case
// needs them, with the merges and trimming of fields the handler set itself.
TEST(Server, AnswerHeadersAreWrittenExactly) {
  auto r = std::make_shared<Router>();
  auto json = [](RequestContext& c) { c.RawJSON(200, "{}"); };
  r->GET("/h", json);
  r->HEAD("/h", json);
  r->GET("/multi", [](RequestContext& c) {
    c.AddHeader("X-A", "1");
    c.AddHeader("Vary", "Origin");
    c.AddHeader("Vary", "Accept");
    c.String(201, "made");
  });
  r->GET("/nocontent", [](RequestContext& c) {
    c.SetHeader("X-Z", "z");
    c.Status(204);
  });
  r->GET("/plain", [](RequestContext& c) {
    c.Status(200);
    c.Outgoing().body = "abc";
  });
  r->GET("/conn", [](RequestContext& c) {
    c.SetHeader("Connection", "x-custom");
    c.String(200, "c");
  });
  r->GET("/trim", [](RequestContext& c) {
    c.SetHeader("X-T", " padded ");
    c.String(200, "t");
  });
  r->GET("/odd", [](RequestContext& c) { c.String(299, "o"); });
  r->GET("/te", [](RequestContext& c) {
    c.SetHeader("Transfer-Encoding", "chunked");
    c.String(200, "te");
  });
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  Server server(opts, r);
  ASSERT_TRUE(server.Start());
  const std::string json_type = "Content-Type: application/json; charset=utf-8\r\n";
  const std::string text_type = "Content-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string request;
    std::string want;
    int wait_ms = 3000;  // a connection kept open is read until this passes
  } cases[] = {
      {"GET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + json_type + "Connection: close\r\nContent-Length: 2\r\n\r\n{}"},
      {"GET /h HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + json_type + "Content-Length: 2\r\n\r\n{}"},
      {"GET /h HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + json_type + "Connection: keep-alive\r\nContent-Length: 2\r\n\r\n{}", 300},
      {"HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + json_type + "Content-Length: 2\r\nConnection: close\r\n\r\n"},
      {"GET /multi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 201 Created\r\n" + text_type +
           "Vary: Origin\r\nVary: Accept\r\nX-A: 1\r\nConnection: close\r\nContent-Length: 4\r\n\r\nmade"},
      {"GET /nocontent HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nX-Z: z\r\nConnection: close\r\n\r\n"},
      {"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text_type + "Connection: close\r\nContent-Length: 3\r\n\r\nabc"},
      {"GET /conn HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text_type + "Connection: x-custom, close\r\nContent-Length: 1\r\n\r\nc"},
      {"GET /trim HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text_type + "X-T: padded\r\nConnection: close\r\nContent-Length: 1\r\n\r\nt"},
      {"GET /odd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\n" + text_type + "Connection: close\r\nContent-Length: 1\r\n\r\no"},
      // The body is sent whole with its length: a handler's "chunked" is dropped.
      {"GET /te HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text_type + "Connection: close\r\nContent-Length: 2\r\n\r\nte"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawExchange(server.Port(), c.request, c.wait_ms), c.want) << c.request;
}

TEST(Server, BodyCapHeadAndBadRequests) {
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  opts.limits.default_body_bytes = 1000;
  Server server(opts, TestRouter());
  ASSERT_TRUE(server.Start());
  std::string over = RawExchange(server.Port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_TRUE(over.starts_with("HTTP/1.1 413")) << over;
  std::string head = RawExchange(server.Port(), "HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: 16"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body after a HEAD answer: " << head;
  std::string junk = RawExchange(server.Port(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(junk.starts_with("HTTP/1.1 400")) << junk;
}

TEST(Server, RouteBodyCapIsCountedWhileReadingWhateverTheFraming) {
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  auto r = TestRouter();
  r->Handle("POST", "/small", [](RequestContext& c) { c.JSON(200, {{"got", c.Body().size()}}); },
            {.max_body_bytes = 100, .too_large = [](RequestContext& c) {
               c.JSON(413, {{"msg", "too big for " + c.Path()}});
             }});
  Server server(opts, r);
  ASSERT_TRUE(server.Start());
  std::string chunk(64, 'x');
  auto chunked = [&](int chunks) {
    std::string req = "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < chunks; ++i) req += "40\r\n" + chunk + "\r\n";
    return req + "0\r\n\r\n";
  };
  struct Case {
    std::string name, request, status, body;
  };
  const Case cases[] = {
      {"LengthUnderCap", "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\n" +
                             std::string(100, 'y'),
       "HTTP/1.1 200", R"({"got":100})"},
      {"LengthOverCap", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413",
       R"({"msg":"too big for /small"})"},
      {"ChunkedUnderCap", chunked(1), "HTTP/1.1 200", R"({"got":64})"},
      {"ChunkedOverCap", chunked(2), "HTTP/1.1 413", R"({"msg":"too big for /small"})"},
      // Other routes keep the listener's cap.
      {"OtherRoute", "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 200\r\n\r\n" +
                         std::string(200, 'z'),
       "HTTP/1.1 200", std::string(200, 'z')},
  };
  for (const auto& c : cases) {
    std::string got = RawExchange(server.Port(), c.request);
    EXPECT_TRUE(got.starts_with(c.status)) << c.name << ": " << got;
    EXPECT_TRUE(got.ends_with(c.body)) << c.name << ": " << got;
  }
  // A body far past the cap, announced as chunked, is refused after the cap, not read
  // whole: the answer comes while the client is still sending.
  {
    std::string huge = "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string got = RawExchange(server.Port(), huge + "100000\r\n" + std::string(4096, 'q'));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  }
}

TEST(Server, OversizedHeadersAre431AndNotLoggedAsErrors) {
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  Server server(opts, TestRouter());  // the default header limit
  ASSERT_TRUE(server.Start());
  log::Capture logs;
  auto level = log::CurrentLevel();
  log::SetLevel(log::Level::debug);
  const std::string cases[] = {
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(1 << 20, 'b') + "\r\n\r\n",
      [] {
        std::string many = "GET /health HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < 25000; ++i) many += fmt::format("X-{}: {}\r\n", i, std::string(40, 'c'));
        return many + "\r\n";
      }(),
  };
  for (const auto& req : cases) {
    std::string got = RawExchange(server.Port(), req);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431")) << got.substr(0, 200);
  }
  log::SetLevel(level);
  EXPECT_TRUE(logs.Contains("refused: header over the limit"));
  for (const auto& line : logs.Lines()) {
    EXPECT_FALSE(line.starts_with("ERROR") || line.starts_with("WARN")) << line;
  }
}

TEST(Server, BindFailureIsReturned) {
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  Server first(opts, TestRouter());
  ASSERT_TRUE(first.Start());
  opts.port = std::to_string(first.Port());
  Server second(opts, TestRouter());
  auto st = second.Serve();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("already in use"), std::string::npos) << st.error().Text();
  opts.port = "80x";
  Server bad(opts, TestRouter());
  EXPECT_FALSE(bad.Start());
}

TEST(Server, StopWaitsForRequestsInFlight) {
  auto r = std::make_shared<Router>();
  std::atomic<bool> started{false};
  r->GET("/slow", [&started](RequestContext& c) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.String(200, "done");
  });
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  Server server(opts, r);
  ASSERT_TRUE(server.Start());
  Result<Response> res = Fail("not run");
  std::thread t([&] { res = Client().Do(Context::Background(), {.method = "GET", .url = Url(server, "/slow")}); });
  // Stop once the request is in flight, however slow the machine is to send it.
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(started);
  server.Stop();
  server.Wait();
  t.join();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "done");
  EXPECT_FALSE(Client().Do(Context::Background(), {.method = "GET", .url = Url(server, "/slow")}));
}

TEST(Server, BlockingRoutesRunOnThePoolAndDoNotStallTheIOThread) {
  auto r = std::make_shared<Router>();
  std::mutex mu;
  std::thread::id slow_thread, fast_thread;
  r->GET("/slow", [&](RequestContext& c) {
    {
      std::lock_guard lock(mu);
      slow_thread = std::this_thread::get_id();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    c.String(200, "slow");
  });
  r->Handle("GET", "/fast", [&](RequestContext& c) {
    {
      std::lock_guard lock(mu);
      fast_thread = std::this_thread::get_id();
    }
    c.String(200, "fast");
  }, {.non_blocking = true});
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  opts.io_threads = 1;
  Server server(opts, r);
  ASSERT_TRUE(server.Start());
  Result<Response> slow = Fail("not run");
  std::thread t([&] { slow = Client().Do(Context::Background(), {.method = "GET", .url = Url(server, "/slow")}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The one I/O thread still serves other connections while the slow handler blocks.
  auto t0 = std::chrono::steady_clock::now();
  auto fast = Client().Do(Context::Background(), {.method = "GET", .url = Url(server, "/fast")});
  auto took = std::chrono::steady_clock::now() - t0;
  t.join();
  ASSERT_TRUE(fast) << fast.error().Text();
  ASSERT_TRUE(slow) << slow.error().Text();
  EXPECT_EQ(fast->body, "fast");
  EXPECT_EQ(slow->body, "slow");
  EXPECT_LT(took, std::chrono::milliseconds(500));
  std::lock_guard lock(mu);
  EXPECT_NE(slow_thread, fast_thread);
}

// A connection the test drives step by step: send, then read one answer.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One answer: the head, and the body its Content-Length announces. Empty on EOF/time-out.
  std::string ReadAnswer() {
    for (;;) {
      size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        if (auto at = in_.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(in_.substr(at + 16));
        if (in_.size() >= end + 4 + length) {
          std::string out = in_.substr(0, end + 4 + length);
          in_.erase(0, out.size());
          return out;
        }
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server closed the connection (EOF) with nothing more to read.
  bool ClosedByServer() {
    char c;
    return in_.empty() && ::recv(fd_, &c, 1, 0) == 0;
  }
  // Whether bytes sent now meet a reset: the server has closed the connection, not only
  // its sending side.
  bool Resets() {
    for (int i = 0; i < 2; ++i) {
      if (::send(fd_, "x", 1, MSG_NOSIGNAL) < 0) return errno == ECONNRESET || errno == EPIPE;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

// A listener whose router-level middleware refuses a request without "Authorization:
// ok", behind a wrapping middleware that records every answer's status, as the request
// metrics do.
struct GuardedServer {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::mutex mu;
  std::vector<int> recorded;
  std::atomic<int> handled{0};
  std::unique_ptr<Server> server;

  GuardedServer() {
    router->Use([this](RequestContext& c) {
      c.Next();
      std::lock_guard lock(mu);
      recorded.push_back(c.ResponseStatus());
    });
    router->Use([](RequestContext& c) {
      if (c.Header("Authorization") != "ok") return c.AbortWithStatusJSON(401, {{"msg", "Unauthorized"}});
      c.Next();
    });
    auto count = [this](RequestContext& c) {
      ++handled;
      c.JSON(200, {{"got", c.Body().size()}});
    };
    router->Handle("POST", "/capped", count, {.max_body_bytes = 1000, .too_large = [](RequestContext& c) {
                     c.JSON(400, {{"msg", "too big"}});
                   }});
    router->Handle("POST", "/waits", count, {.max_body_bytes = 1000});
    router->Handle("POST", "/json", [](RequestContext& c) {
      auto doc = c.BindJSON();
      c.JSON(200, {{"ok", doc.has_value()}, {"size", doc ? doc->at("a").get<std::string>().size() : 0}});
    }, {.max_body_bytes = 1 << 20});
    server = std::make_unique<Server>(ServerOptions{.host = "127.0.0.1", .port = "0"}, router);
  }
  std::vector<int> Recorded() {
    std::lock_guard lock(mu);
    return recorded;
  }
};

TEST(Server, RefusalsAreAnsweredFromTheHeaderWithoutReadingTheBody) {
  GuardedServer g;
  ASSERT_TRUE(g.server->Start());
  struct Case {
    std::string name, head;
    bool closes;  // the unread rest is too long to drop, or held back for 100 Continue
  };
  const Case cases[] = {
      {"announced 200 MB", "POST /capped HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n", true},
      {"announced 200 MB, waiting route", "POST /waits HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n",
       true},
      {"chunked", "POST /capped HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"100-continue", "POST /capped HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 500\r\n\r\n",
       true},
      {"no route", "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    RawConn conn(g.server->Port());
    ASSERT_TRUE(conn.ok());
    // Only the header is sent: the answer cannot depend on the body.
    ASSERT_TRUE(conn.Send(c.head));
    std::string got = conn.ReadAnswer();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << c.name << ": " << got;
    EXPECT_TRUE(got.ends_with(R"({"msg":"Unauthorized"})")) << c.name << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name << ": " << got;
    EXPECT_TRUE(conn.ClosedByServer()) << c.name;
  }
  EXPECT_EQ(g.handled, 0);
  EXPECT_EQ(g.Recorded(), std::vector<int>(std::size(cases), 401));
}

TEST(Server, ARefusedShortBodyIsDroppedAndTheConnectionServesTheNextRequest) {
  GuardedServer g;
  ASSERT_TRUE(g.server->Start());
  RawConn conn(g.server->Port());
  ASSERT_TRUE(conn.ok());
  // A refused body (over the cap too) sent in two parts, the second after the answer
  // could have been written: it is dropped, not taken for the next request.
  ASSERT_TRUE(conn.Send("POST /capped HTTP/1.1\r\nHost: x\r\nContent-Length: 1500\r\n\r\n" + std::string(300, 'a')));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(conn.Send(std::string(1200, 'b')));
  std::string refused = conn.ReadAnswer();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_EQ(refused.find("Connection: close"), std::string::npos) << refused;
  ASSERT_TRUE(conn.Send("POST /capped HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nContent-Length: 5\r\n\r\nhello"));
  std::string next = conn.ReadAnswer();
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200")) << next;
  EXPECT_TRUE(next.ends_with(R"({"got":5})")) << next;
}

TEST(Server, ContinueIsSentOnlyWhenTheChainAsksForTheBody) {
  GuardedServer g;
  ASSERT_TRUE(g.server->Start());
  for (const std::string path : {"/capped", "/waits"}) {
    RawConn conn(g.server->Port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send("POST " + path +
                          " HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    std::string cont = conn.ReadAnswer();
    EXPECT_TRUE(cont.starts_with("HTTP/1.1 100")) << path << ": " << cont;
    ASSERT_TRUE(conn.Send("body"));
    std::string got = conn.ReadAnswer();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << path << ": " << got;
    EXPECT_TRUE(got.ends_with(R"({"got":4})")) << path << ": " << got;
  }
}

TEST(Server, TheRouteCapIsCountedAfterTheChecksAndItsAnswerIsRecorded) {
  GuardedServer g;
  ASSERT_TRUE(g.server->Start());
  std::string chunk(600, 'c');
  const std::string chunked_over = "POST /capped HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n";
  const std::string chunked_under = "POST /capped HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "258\r\n" + chunk + "\r\n0\r\n\r\n";
  const std::string long_json = R"({"a":")" + std::string(200000, 'j') + R"("})";
  struct Case {
    std::string name, request, status, body;
  };
  const Case cases[] = {
      {"announced over", "POST /capped HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 400", R"({"msg":"too big"})"},
      {"chunked over", chunked_over, "HTTP/1.1 400", R"({"msg":"too big"})"},
      {"chunked under", chunked_under, "HTTP/1.1 200", R"({"got":600})"},
      // Without an answer of its own the route's refusal is the plain 413.
      {"waiting route over", "POST /waits HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413", "413 Request Entity Too Large"},
      // A body too long to be read before the chain is read when the handler parses it.
      {"parsed on demand", "POST /json HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nContent-Length: " +
           std::to_string(long_json.size()) + "\r\n\r\n" + long_json, "HTTP/1.1 200", R"({"ok":true,"size":200000})"},
      // Unauthenticated, the cap is never reached: the refusal is the check's.
      {"over, refused", "POST /capped HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n", "HTTP/1.1 401",
       R"({"msg":"Unauthorized"})"},
  };
  for (const auto& c : cases) {
    RawConn conn(g.server->Port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request));
    std::string got = conn.ReadAnswer();
    EXPECT_TRUE(got.starts_with(c.status)) << c.name << ": " << got;
    EXPECT_TRUE(got.ends_with(c.body)) << c.name << ": " << got;
  }
  EXPECT_EQ(g.Recorded(), (std::vector<int>{400, 400, 200, 413, 200, 401}));
}

TEST(Server, EveryWaitingHandlerHoldsOnlyItsOwnTask) {
  // Many more waiting requests than CPUs, each waiting until all have arrived: they can
  // only meet when each runs on a thread of its own, and a plain route still answers
  // while they wait.
  constexpr int kWaiters = 48;
  auto r = std::make_shared<Router>();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  r->GET("/wait", [&](RequestContext& c) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= kWaiters; });
    c.String(all ? 200 : 503, all ? "together" : "alone");
  });
  r->GET("/plain", [](RequestContext& c) { c.String(200, "plain"); });
  Server server({.host = "127.0.0.1", .port = "0"}, r);
  ASSERT_TRUE(server.Start());
  std::vector<Result<Response>> waits(kWaiters - 1, Fail("not run"));
  std::vector<std::thread> threads;
  for (auto& w : waits)
    threads.emplace_back([&] { w = Client().Do(Context::Background(), {.method = "GET", .url = Url(server, "/wait")}); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= kWaiters - 1; }));
  }
  auto plain = Client().Do(Context::Background(), {.method = "GET", .url = Url(server, "/plain")});
  auto last = Client().Do(Context::Background(), {.method = "GET", .url = Url(server, "/wait")});
  for (auto& t : threads) t.join();
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->body, "plain");
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->body, "together");
  for (auto& w : waits) {
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(w->body, "together");
  }
}

// A server whose GET /hidden counts the times it ran: the request a smuggled body hides.
struct SmugglingServer {
  std::atomic<int> hidden{0};
  std::unique_ptr<Server> server;
  explicit SmugglingServer(ServerOptions opts = {}) {
    auto r = TestRouter();
    r->GET("/hidden", [this](RequestContext& c) {
      ++hidden;
      c.String(200, "hidden ran");
    });
    r->POST("/count", [](RequestContext& c) { c.JSON(200, {{"got", c.Body().size()}}); });
    opts.host = "127.0.0.1";
    opts.port = "0";
    server = std::make_unique<Server>(opts, r);
  }
};

// Each ambiguous framing is refused and its connection closed; the request behind it,
// which one reading of the framing would run next, never runs.
TEST(Server, AmbiguousFramingIsRefusedAndTheHiddenRequestNeverRuns) {
  SmugglingServer s;
  ASSERT_TRUE(s.server->Start());
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  // A chunked body whose end is followed by the hidden request: framed by the length
  // (5 bytes) or as bodiless, the chunk bytes and the hidden request come next.
  const std::string body = "0\r\n\r\n" + hidden;
  struct Case {
    std::string name, fields, status;
  };
  const Case cases[] = {
      {"ChunkedThenIdentity", "Transfer-Encoding: chunked, identity\r\n", "400"},
      {"ChunkedThenIdentityWithLength", "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n", "400"},
      {"Gzip", "Transfer-Encoding: gzip\r\n", "400"},
      {"GzipWithLength", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "400"},
      {"LengthThenGzip", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "400"},
      {"XChunked", "Transfer-Encoding: xchunked\r\n", "400"},
      {"XChunkedWithLength", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "400"},
      {"ChunkedTwice", "Transfer-Encoding: chunked, chunked\r\n", "400"},
      {"EmptyCoding", "Transfer-Encoding: \r\n", "400"},
      {"ChunkedWithLength", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400"},
      {"LengthThenChunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"UnknownCodingBeforeChunked", "Transfer-Encoding: gzip, chunked\r\n", "501"},
      {"UnknownCodingInItsOwnField", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "501"},
      {"FoldedCoding", "Transfer-Encoding: gzip,\r\n chunked\r\n", "400"},
      {"FoldedField", "X-Note: a\r\n\tb\r\nContent-Length: 5\r\n", "400"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.server->Port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send("POST /count HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + body));
    std::string got = conn.ReadAnswer();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name << ": " << got;
    EXPECT_TRUE(conn.ClosedByServer()) << c.name;
  }
  {
    // HTTP/1.0 knows no transfer codings.
    RawConn conn(s.server->Port());
    ASSERT_TRUE(conn.Send("POST /count HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body));
    std::string got = conn.ReadAnswer();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
    EXPECT_TRUE(conn.ClosedByServer());
  }
  EXPECT_EQ(s.hidden, 0);
  // The same bytes with plain chunked framing: the body ends where it says, and what
  // follows is the next request.
  RawConn conn(s.server->Port());
  ASSERT_TRUE(conn.Send("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body));
  std::string first = conn.ReadAnswer();
  EXPECT_TRUE(first.ends_with(R"({"got":0})")) << first;
  EXPECT_TRUE(conn.ReadAnswer().ends_with("hidden ran"));
  EXPECT_EQ(s.hidden, 1);
}

// A chunk line is bounded to a few KiB, and the last chunk with its trailer to what the
// header left of the header limit, whether the bytes come in one piece or never end.
TEST(Server, ChunkLinesAndTrailersAreBounded) {
  ServerOptions opts;
  opts.limits.max_header_bytes = 16 * 1024;
  SmugglingServer s(opts);
  ASSERT_TRUE(s.server->Start());
  const std::string head = "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, body, answer;
  };
  const Case cases[] = {
      {"SmallExtension", "5;name=value\r\nhello\r\n0\r\n\r\n", R"({"got":5})"},
      {"SmallTrailer", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", R"({"got":5})"},
      {"LongExtensionComplete", "5;e=" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n", "400 Bad Request"},
      // Never ends: refused once a few KiB are held, while the client is still sending.
      {"EndlessExtension", "1a;e=" + std::string(2 << 20, 'e'), "400 Bad Request"},
      {"TrailerOverTheRoom", "5\r\nhello\r\n0\r\nX-T: " + std::string(20000, 't') + "\r\n\r\n", "400 Bad Request"},
      {"EndlessTrailer", "5\r\nhello\r\n0\r\nX-T: " + std::string(2 << 20, 't'), "400 Bad Request"},
      {"LastChunkExtensionOverTheRoom", "0;e=" + std::string(20000, 'e') + "\r\n\r\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.server->Port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(head + c.body));
    std::string got = conn.ReadAnswer();
    EXPECT_TRUE(got.ends_with(c.answer)) << c.name << ": " << got.substr(0, 300);
  }
}

// Headers that never end share one budget: past it, the connections whose unfinished
// headers are oldest are closed, newer ones stay, and the listener serves throughout.
TEST(Server, UnfinishedHeadersShareABudgetAndTheOldestAreClosedFirst) {
  constexpr size_t kBudget = 256 * 1024;
  auto budget = NewHeaderBudget(kBudget);
  ServerOptions opts;
  opts.header_budget = budget;
  SmugglingServer s(opts);
  ASSERT_TRUE(s.server->Start());
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 12; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.server->Port()));
    ASSERT_TRUE(conns.back()->ok());
    // Each in its turn, so that their age is their order here: until the server has
    // taken this one's bytes (a bounded wait).
    size_t seen = budget->InUse();
    ASSERT_TRUE(conns.back()->Send("GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60 * 1024, 'p')));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (budget->InUse() == seen && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_LE(budget->InUse(), kBudget) << i;
  }
  std::string health = RawExchange(s.server->Port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_TRUE(conns.front()->ClosedByServer());
  // The newest is still open: it can finish its header and be answered.
  ASSERT_TRUE(conns.back()->Send("\r\n\r\n"));
  EXPECT_TRUE(conns.back()->ReadAnswer().starts_with("HTTP/1.1 200"));
}

// An unfinished header holds its buffer and the codec's copy of the fields parsed so far
// (those of its first read: the parser then waits for the end of the block): the budget
// counts both, so that what it bounds is what such headers hold.
TEST(Server, AnUnfinishedHeaderCountsItsParsedFieldsToo) {
  auto budget = NewHeaderBudget(64u << 20);
  Server server({.host = "127.0.0.1", .port = "0", .header_budget = budget}, TestRouter());
  ASSERT_TRUE(server.Start());
  RawConn conn(server.Port());
  ASSERT_TRUE(conn.ok());
  std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < 100 * 1000) head += "X-Fill: " + std::string(1000, 'f') + "\r\n";
  ASSERT_TRUE(conn.Send(head));
  // Past its first read the header grows into a mapped buffer of kMapFrom bytes.
  const size_t buffer = ReadBuffer::allocator_type::kMapFrom;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (budget->InUse() <= buffer + 1000 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(budget->InUse(), buffer + 1000);
  // Finished, it is answered and holds nothing more.
  ASSERT_TRUE(conn.Send("\r\n"));
  EXPECT_TRUE(conn.ReadAnswer().starts_with("HTTP/1.1 200"));
  EXPECT_EQ(budget->InUse(), 0u);
}

// A finished header waiting for its body (the client waits for 100 Continue) holds its
// fields while its handler waits: it is charged with the body, not as an unfinished
// header, so that headers shed past their budget never close a request being served, on
// this listener or another sharing the budget.
TEST(Server, AParkedHeaderIsChargedWithItsBodyAndNeverShedAsAnUnfinishedOne) {
  constexpr size_t kBudget = 200 * 1024;
  auto headers = NewHeaderBudget(kBudget);
  auto bodies = NewBodyBudget(Limits{});
  Server server({.host = "127.0.0.1", .port = "0", .header_budget = headers, .body_budget = bodies}, TestRouter());
  ASSERT_TRUE(server.Start());
  Server other({.host = "127.0.0.1", .port = "0", .header_budget = headers, .body_budget = bodies}, TestRouter());
  ASSERT_TRUE(other.Start());
  std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n";
  head += fmt::format("X-P: {}\r\n", std::string(60000, 'p'));
  head += "\r\n";
  std::vector<std::unique_ptr<RawConn>> parked;
  for (int i = 0; i < 2; ++i) {
    parked.push_back(std::make_unique<RawConn>(server.Port()));
    ASSERT_TRUE(parked.back()->Send(head));
    // Its handler asks for the body: the header is parked.
    ASSERT_TRUE(parked.back()->ReadAnswer().starts_with("HTTP/1.1 100 Continue")) << i;
  }
  EXPECT_EQ(headers->InUse(), 0u) << "a parked header is no unfinished one";
  EXPECT_GE(bodies->InUse(), 2 * head.size()) << "a parked header holds its room with its body";
  // Unfinished headers on the other listener past their budget: the oldest of those go.
  std::vector<std::unique_ptr<RawConn>> unfinished;
  for (int i = 0; i < 6; ++i) {
    unfinished.push_back(std::make_unique<RawConn>(other.Port()));
    ASSERT_TRUE(unfinished.back()->Send("GET / HTTP/1.1\r\nX-U: " + std::string(60000, 'u')));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (headers->Shed() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(headers->Shed(), 0u);
  EXPECT_TRUE(unfinished.front()->ClosedByServer());
  for (auto& conn : parked) {
    ASSERT_TRUE(conn->Send("hello"));
    const std::string answer = conn->ReadAnswer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 100);
    EXPECT_TRUE(answer.ends_with("hello")) << answer.substr(0, 100);
  }
  parked.clear();
  unfinished.clear();
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while ((bodies->InUse() != 0 || headers->InUse() != 0) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(bodies->InUse(), 0u);
  EXPECT_EQ(headers->InUse(), 0u);
}

// A plain listener's time-outs, where set, end only what they time: an unfinished header,
// the idle wait between requests (its own time-out, not the header's), lingering after a
// refusal; never a request whose header came in time.
TEST(Server, PlainTimeOutsEndOnlyWhatTheyTime) {
  using std::chrono::milliseconds;
  auto router = TestRouter();
  router->GET("/slow", [](RequestContext& c) {
    std::this_thread::sleep_for(milliseconds(700));
    c.String(200, "late");
  });
  Server server({.host = "127.0.0.1",
                 .port = "0",
                 .limits = {.linger = milliseconds(300),
                            .read_header_timeout = milliseconds(300),
                            .idle_timeout = milliseconds(1500)}},
                router);
  ASSERT_TRUE(server.Start());
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Each step: bytes to send after waiting `pause`, and the answer's start, or "" for an
  // end of stream from the server (RawConn gives up after 3 s).
  struct Step {
    milliseconds pause;
    std::string send;
    std::string answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"an unfinished header", {{milliseconds(0), "GET /health HTTP/1.1\r\nHost: x\r\n", ""}}},
      {"idle between requests past the header time-out, then past its own",
       {{milliseconds(0), health, "HTTP/1.1 200"}, {milliseconds(700), health, "HTTP/1.1 200"}, {milliseconds(0), "", ""}}},
      {"a handler running past the header time-out", {{milliseconds(0), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"}}},
  };
  for (const auto& tc : cases) {
    RawConn conn(server.Port());
    ASSERT_TRUE(conn.ok()) << tc.name;
    for (const auto& step : tc.steps) {
      std::this_thread::sleep_for(step.pause);
      if (!step.send.empty()) { ASSERT_TRUE(conn.Send(step.send)) << tc.name; }
      const auto t0 = std::chrono::steady_clock::now();
      if (step.answer.empty()) {
        EXPECT_TRUE(conn.ClosedByServer()) << tc.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(2500)) << tc.name;
      } else {
        EXPECT_TRUE(conn.ReadAnswer().starts_with(step.answer)) << tc.name;
      }
    }
  }
  // After a refusal whose body was left unread, the sending side is shut at once and what
  // still comes is dropped until the linger time has passed; then the connection closes.
  RawConn conn(server.Port());
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\nabc"));
  EXPECT_TRUE(conn.ReadAnswer().starts_with("HTTP/1.1 413"));
  EXPECT_FALSE(conn.Resets()) << "while lingering";
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_TRUE(conn.Resets()) << "after lingering";
}

// A route's early look at the body refuses it from its first bytes, however long it is
// announced to be; a body that passes is still held to the route's cap.
TEST(Server, ARouteRefusesABodyFromItsFirstBytes) {
  auto r = TestRouter();
  r->Handle(
      "POST", "/gz",
      [](RequestContext& c) {
        const std::string& body = c.Body();
        c.JSON(body.starts_with("GZ") ? 200 : 406, {{"got", body.size()}});
      },
      {.max_body_bytes = 1000,
       .too_large = [](RequestContext& c) { c.JSON(406, {{"msg", "over"}}); },
       .body_prefix_bytes = 2,
       .body_prefix_ok = [](std::string_view head) { return head == "GZ"; }});
  Server server({.host = "127.0.0.1", .port = "0"}, r);
  ASSERT_TRUE(server.Start());
  const std::string head = "POST /gz HTTP/1.1\r\nHost: x\r\n";
  const std::string filler(64 * 1024, 'x');
  struct Case {
    std::string name, request, answer;
    bool closes;
  };
  const Case cases[] = {
      {"Announced100MBNotGzip", head + "Content-Length: 100000000\r\n\r\nxx" + filler, R"({"got":2})", true},
      {"ChunkedNotGzip", head + "Transfer-Encoding: chunked\r\n\r\n258\r\nxx" + std::string(598, 'x') + "\r\n100000\r\n" + filler,
       R"({"got":2})", true},
      // A chunk announced over the cap is refused as over the cap, as an announced length is.
      {"OneChunkOverTheCap", head + "Transfer-Encoding: chunked\r\n\r\n100000\r\nxx" + filler, R"({"msg":"over"})", true},
      {"Announced100MBGzip", head + "Content-Length: 100000000\r\n\r\nGZ" + filler, R"({"msg":"over"})", true},
      {"ChunkedGzipOverTheCap",
       head + "Transfer-Encoding: chunked\r\n\r\n258\r\nGZ" + std::string(598, 'z') + "\r\n258\r\n" +
           std::string(600, 'z') + "\r\n0\r\n\r\n",
       R"({"msg":"over"})", true},
      {"ChunkedGzipWithinTheCap", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nGZ\r\n3\r\nabc\r\n0\r\n\r\n",
       R"({"got":5})", false},
  };
  for (const auto& c : cases) {
    RawConn conn(server.Port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request));
    std::string got = conn.ReadAnswer();
    EXPECT_TRUE(got.ends_with(c.answer)) << c.name << ": " << got;
    EXPECT_EQ(got.find("Connection: close") != std::string::npos, c.closes) << c.name << ": " << got;
  }
}

// A stopped server is freed whichever thread lets its last connection go. Here a handler
// outlasts the stop's grace on the second loop: the first loop is idle by then, and the
// connection goes on another thread. Something the server holds (its router) tells.
TEST(Server, AStoppedServerIsFreedWhenItsLastConnectionEndsOffTheFirstLoop) {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  auto r = TestRouter();
  r->GET("/hold", [&](RequestContext& c) {
    std::unique_lock lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    c.String(200, "held");
  });
  std::weak_ptr<Router> router = r;
  {
    ServerOptions opts{.host = "127.0.0.1", .port = "0", .io_threads = 2};
    opts.limits.stop_grace = std::chrono::milliseconds(1);
    Server server(opts, std::move(r));
    ASSERT_TRUE(server.Start());
    // Connections go to the loops in turn: the first to the first loop, the second to the other.
    RawConn first(server.Port());
    ASSERT_TRUE(first.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(first.ReadAnswer().starts_with("HTTP/1.1 200"));
    RawConn held(server.Port());
    ASSERT_TRUE(held.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return holding; }));
    }
    server.Stop();
    // The grace ran out: both connections are closed, the handler still runs.
    EXPECT_TRUE(first.ClosedByServer());
    EXPECT_TRUE(held.ClosedByServer());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    server.Wait();
  }
  EXPECT_TRUE(router.expired()) << "the stopped server still holds itself";
}

// A request's deadline counts from its header's arrival: one that waited for a thread
// past it is answered with the route's deadline answer, and its chain never runs.
TEST(Server, ARequestPastItsDeadlineBeforeItRunsIsAnsweredAndDoesNothing) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool holding = false;
  auto r = TestRouter();
  r->GET("/hold", [&](RequestContext& c) {
    std::unique_lock lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    c.String(200, "held");
  });
  r->Handle("GET", "/timed", [&](RequestContext& c) {
    ++ran;
    c.String(200, "ran");
  }, {.deadline = std::chrono::milliseconds(100), .deadline_exceeded = [](RequestContext& c) {
        c.JSON(504, {{"msg", "late"}});
      }});
  // A pool of one thread, where a request waits for it in a queue.
  auto tasks = std::make_shared<task::ElasticPool>(task::ElasticPool::Options{.max_threads = 1, .max_queued = 4});
  Server server({.host = "127.0.0.1", .port = "0", .tasks = tasks}, r);
  ASSERT_TRUE(server.Start());
  RawConn holder(server.Port());
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return holding; }));
  }
  RawConn late(server.Port());
  ASSERT_TRUE(late.Send("GET /timed HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The one handler thread is held well past the deadline, then let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(holder.ReadAnswer().ends_with("held"));
  std::string got = late.ReadAnswer();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 504")) << got;
  EXPECT_TRUE(got.ends_with(R"({"msg":"late"})")) << got;
  EXPECT_EQ(ran, 0);
  // In time, it runs.
  ASSERT_TRUE(late.Send("GET /timed HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(late.ReadAnswer().ends_with("ran"));
  EXPECT_EQ(ran, 1);
}

// A client that closes its connection while its request runs cancels the request's
// context, whether the request had a body or not.
TEST(Server, AClientThatLeavesCancelsItsRequest) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ends;
  auto wait = [&](RequestContext& c) {
    if (c.Method() == "POST") c.Body();
    bool cut = !c.Ctx().SleepFor(std::chrono::seconds(5));
    std::lock_guard lock(mu);
    ends.push_back(cut ? c.Ctx().Err().error().Text() : "slept");
    cv.notify_all();
  };
  auto r = TestRouter();
  r->GET("/wait", wait);
  r->POST("/wait", wait);
  Server server({.host = "127.0.0.1", .port = "0"}, r);
  ASSERT_TRUE(server.Start());
  const std::string requests[] = {
      "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      // Read by the handler thread, then watched again.
      "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'),
  };
  for (size_t i = 0; i < std::size(requests); ++i) {
    {
      RawConn conn(server.Port());
      ASSERT_TRUE(conn.Send(requests[i]));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }  // closed
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return ends.size() == i + 1; })) << i;
    EXPECT_EQ(ends[i], "context canceled") << i;
  }
}

// A client that asks for an answer and reads it only when told to, through a small
// receive buffer (so that most of a large answer waits in the server's process), or the
// system's own (0: then the server's kernel may take all of it).
class StillReader {
 public:
  StillReader(uint16_t port, const std::string& request, int receive_buffer = 4096) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ok_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~StillReader() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Reads up to `bytes` more, pausing `pause` after each read; false when the connection
  // ended (or nothing came for 3 s) first.
  bool Read(size_t bytes, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    char buf[64 * 1024];
    for (size_t want = got_ + bytes; got_ < want;) {
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - got_), 0);
      if (n <= 0) {
        ended_ = n == 0 || errno == ECONNRESET;
        return false;
      }
      got_ += static_cast<size_t>(n);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return true;
  }
  // Reads until the connection ends or nothing comes for 3 s.
  void Drain() { Read(std::numeric_limits<size_t>::max() / 2); }
  size_t got() const { return got_; }
  bool ended() const { return ended_; }  // by the server, not by the 3 s

 private:
  int fd_ = -1;
  bool ok_ = false;
  size_t got_ = 0;
  bool ended_ = false;
};

// An answer that makes no progress for the write idle time ends its connection (with
// what it held), whether the server's process holds its rest or its kernel does; one whose
// reader keeps reading, however slowly, is never cut.
TEST(Server, AnAnswerWithoutProgressForTheWriteIdleTimeEndsItsConnection) {
  using std::chrono::milliseconds;
  constexpr size_t kLarge = 8u << 20, kSteady = 1u << 20;
  auto router = TestRouter();
  router->GET("/large", [](RequestContext& c) { c.String(200, std::string(kLarge, 'l')); });
  router->GET("/steady", [](RequestContext& c) { c.String(200, std::string(kSteady, 's')); });
  auto budget = NewAnswerBudget(64u << 20);
  Server server({.host = "127.0.0.1", .port = "0", .limits = {.write_idle_timeout = milliseconds(300)},
                 .answer_budget = budget},
                router);
  ASSERT_TRUE(server.Start());
  StillReader still(server.Port(), "GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(still.ok());
  // Within what the kernel takes: the server's write of it ends at once.
  StillReader kernel(server.Port(), "GET /steady HTTP/1.1\r\nHost: x\r\n\r\n", 0);
  ASSERT_TRUE(kernel.ok());
  // A reader that takes a piece every 80 ms for well past the time-out.
  StillReader steady(server.Port(), "GET /steady HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 32 * 1024);
  ASSERT_TRUE(steady.ok());
  const auto start = std::chrono::steady_clock::now();
  steady.Read(std::numeric_limits<size_t>::max() / 2, milliseconds(80));
  EXPECT_GT(steady.got(), kSteady);  // its head and all of its body
  EXPECT_TRUE(steady.ended());
  EXPECT_GT(std::chrono::steady_clock::now() - start, milliseconds(600));
  std::this_thread::sleep_for(milliseconds(500));
  for (StillReader* cut : {&still, &kernel}) {
    cut->Drain();
    EXPECT_TRUE(cut->ended());
  }
  EXPECT_LT(still.got(), kLarge);
  EXPECT_LT(kernel.got(), kSteady);
  EXPECT_EQ(budget->InUse(), 0u);
  server.Stop();
  server.Wait();
}

// Answers waiting for their readers hold their bytes in one budget. Past it a large
// answer is refused 503 with Retry-After before its first byte is written, and no answer
// begun is cut while its reader keeps to the minimum rate, not even one that has read
// nothing for a second (a reader reading its own receive buffer moves the sender's queue
// only now and then). A reading client is answered meanwhile; what they held goes back as
// they end.
TEST(Server, AnAnswerWithoutRoomIsRefusedBeforeItBeginsAndNoReaderIsCut) {
  constexpr size_t kAnswer = 6u << 20;
  auto router = TestRouter();
  router->GET("/large", [](RequestContext& c) { c.String(200, std::string(kAnswer, 'l')); });
  // Two of them, with what the kernel holds of each; not three.
  auto budget = NewAnswerBudget(16u << 20);
  Server server({.host = "127.0.0.1", .port = "0", .answer_budget = budget}, router);
  ASSERT_TRUE(server.Start());
  const std::string ask = "GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto held_reaches = [&](size_t bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (budget->InUse() < bytes && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return budget->InUse() >= bytes;
  };
  StillReader first(server.Port(), ask);
  ASSERT_TRUE(held_reaches(kAnswer));
  StillReader second(server.Port(), ask);
  ASSERT_TRUE(held_reaches(2 * kAnswer));
  // The first reads some of its answer; the second reads nothing for a while.
  ASSERT_TRUE(first.Read(1u << 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  std::string third = RawExchange(server.Port(), ask);
  EXPECT_TRUE(third.starts_with("HTTP/1.1 503")) << third.substr(0, 200);
  EXPECT_NE(third.find("Retry-After: 1"), std::string::npos) << third.substr(0, 200);
  EXPECT_NE(third.find("answers waiting for their readers"), std::string::npos) << third.substr(0, 300);
  std::string health = RawExchange(server.Port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  for (StillReader* kept : {&first, &second}) {
    kept->Drain();
    EXPECT_TRUE(kept->ended());
    EXPECT_GT(kept->got(), kAnswer);  // its head and all of its body
  }
  EXPECT_EQ(budget->InUse(), 0u);
  server.Stop();
  server.Wait();
}

// A session that only counts its closes.
struct CountedSession : SessionBase {
  void Close() override { ++closes; }
  void CloseIfIdle() override {}
  asio::any_io_executor Executor() override { return {}; }
  const std::string& Remote() const override { return remote; }
  std::shared_ptr<SessionBase> Shared() override { return nullptr; }
  int closes = 0;
  std::string remote = "test";
};

// Made answers are held even past the limit, and nobody is cut for being slow here (the
// drain watch judges readers by the minimum rate): only a flow beyond its share gives way
// to another's answer, the answer holding most for what its reader takes first. After a
// burst the allocator is asked to give back.
TEST(AnswerBudget, OnlyAFlowBeyondItsShareGivesWayAndATrimFollowsABurst) {
  constexpr size_t kMiB = 1u << 20;
  AnswerBudget budget(30 * kMiB, std::chrono::milliseconds(50), kMiB);
  struct Holder {
    std::shared_ptr<CountedSession> session = std::make_shared<CountedSession>();
    AnswerBudget::Entry entry;
    Holder() { entry.owner = session; }
  };
  auto many = budget.JoinFlow("10.0.0.1"), other = budget.JoinFlow("10.0.0.2");
  Holder a, b, c, d;
  for (Holder* h : {&a, &b, &c, &d}) h->entry.flow = many;
  auto hold = [&](Holder& h, size_t bytes) {
    std::vector<std::shared_ptr<SessionBase>> shed;
    budget.Hold(h.entry, bytes, shed);
    return shed;
  };
  EXPECT_TRUE(hold(b, 10 * kMiB).empty());
  EXPECT_TRUE(hold(a, 10 * kMiB).empty());
  EXPECT_TRUE(hold(c, 10 * kMiB).empty());
  // a's reader takes 8 MiB/s, c's a trickle, b's nothing: none of them is cut for it.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    budget.Progress(a.entry, 80 << 10);
    budget.Progress(c.entry, 100);
  }
  EXPECT_TRUE(hold(d, 10 * kMiB).empty());
  budget.Progress(d.entry, 1000);
  EXPECT_EQ(budget.InUse(), 40 * kMiB);
  // Nor is a fifth refused room by its own flow: Reserve is.
  Holder e;
  e.entry.flow = many;
  std::vector<std::shared_ptr<SessionBase>> shed;
  EXPECT_FALSE(budget.Reserve(e.entry, kMiB, shed));
  EXPECT_TRUE(shed.empty());
  // Another flow's answer takes room from the flow beyond its share: b's, holding most for
  // the least its reader takes.
  Holder f;
  f.entry.flow = other;
  EXPECT_TRUE(budget.Reserve(f.entry, 10 * kMiB, shed));
  ASSERT_EQ(shed.size(), 2u);
  EXPECT_EQ(shed[0], b.session);
  EXPECT_EQ(budget.InUse(), 30 * kMiB);
  // Once what is held falls to a quarter of the peak, the allocator is asked, once.
  int trims = 0;
  for (Holder* h : {&b, &a, &c, &d, &f}) trims += budget.Release(h->entry);
  EXPECT_EQ(trims, 1);
  EXPECT_FALSE(budget.Release(f.entry));
  EXPECT_EQ(budget.InUse(), 0u);
}

// TLS material made with the openssl command line once per test run.
class TLSServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("nta-http-tls-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    std::string d = dir_.string();
    std::string script = fmt::format(
        "(cd {0} && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext && "
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=node1 && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=stranger"
        ") >/dev/null 2>&1",
        d);
    ok_ = std::system(script.c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl command line unavailable";
  }
  static std::string P(const char* name) { return (dir_ / name).string(); }
  static std::string Read(const char* name) {
    std::ifstream in(P(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static inline std::filesystem::path dir_;
  static inline bool ok_ = false;
};

// A TLS client on a blocking socket whose reads give up after 3 s, for bytes a real client
// would not send (a header that never ends).
class TLSConn {
 public:
  explicit TLSConn(uint16_t port)
      : ctx_(SSL_CTX_new(TLS_client_method())), fd_(testing::ConnectLoopback(port, std::chrono::seconds(3))) {
    // OpenSSL writes with write(): a peer gone is an error here, not the end of the test.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    ok_ = fd_ >= 0 && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }
  ~TLSConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Send(const std::string& bytes) {
    return ok_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // What the server sent until it holds `until`, or up to a pause of 3 s or the end of
  // the stream (`closed` says whether it ended).
  std::string Read(std::string_view until, bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    while (until.empty() || out.find(until) == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        if (closed) *closed = SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_;
  bool ok_ = false;
};

// A TLS read whose socket receive has finished still decrypts into the connection's
// buffer when its completion runs, later, on the loop. A header shed for the budget in
// between (by another connection's header growing on the same loop) must keep that buffer
// until then: freed at once, it was written after its release (a mapped one: SIGSEGV). The
// loop is held by a route that runs on it while both peers' bytes arrive, so that once it
// is free the victim's next receive completes at once and waits in the loop's queue
// behind the other's read, whose growth sheds it.
TEST_F(TLSServer, AHeaderShedWhileItsReadIsInFlightKeepsItsBufferUntilTheReadReturns) {
  auto tls = std::make_shared<TLSOptions>();
  tls->cert_file = P("server.pem");
  tls->key_file = P("server.key");
  auto router = TestRouter();
  std::atomic<bool> stalled{false};
  router->Handle(
      "GET", "/stall",
      [&stalled](RequestContext& c) {
        stalled = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.String(200, "ok");
      },
      {.non_blocking = true});
  // The victim's grown (mapped) buffer fits, not with the other's first read: the victim's
  // buffer, unmapped when freed, is not mapped again by the read that sheds it.
  constexpr size_t kMapped = ReadBuffer::allocator_type::kMapFrom;
  auto budget = NewHeaderBudget(kMapped + 2048);
  Server server({.host = "127.0.0.1", .port = "0", .tls = tls, .header_budget = budget, .io_threads = 1}, router);
  ASSERT_TRUE(server.Start());
  // One after the other, each handshake done on the server's side too: a pending one
  // holds room, and three at once do not fit.
  std::chrono::steady_clock::time_point until;
  auto handshaken = [&] {
    until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (budget->InUse() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return budget->InUse() == 0;
  };
  TLSConn victim(server.Port());
  ASSERT_TRUE(victim.ok() && handshaken());
  TLSConn shedder(server.Port());
  ASSERT_TRUE(shedder.ok() && handshaken());
  TLSConn staller(server.Port());
  ASSERT_TRUE(staller.ok() && handshaken());
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  // Past its first read, the victim's header grows into a mapped buffer.
  ASSERT_TRUE(victim.Send(head + "X-A: " + std::string(5000, 'a') + "\r\n"));
  until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (budget->InUse() < kMapped && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(budget->InUse(), kMapped);
  ASSERT_TRUE(staller.Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
  until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!stalled && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(stalled);
  // While the loop is held: more records than one receive takes for the victim, then the
  // other's first bytes.
  std::string fields;
  while (fields.size() < 60 * 1024) fields += "X-V: " + std::string(1990, 'v') + "\r\n";
  ASSERT_TRUE(victim.Send(fields));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(shedder.Send(head + "X-B: " + std::string(2000, 'b') + "\r\n"));
  EXPECT_NE(staller.Read("ok").find("HTTP/1.1 200"), std::string::npos);
  bool closed = false;
  victim.Read({}, &closed);
  EXPECT_TRUE(closed);  // shed, the oldest
  EXPECT_EQ(budget->Shed(), 1u);
  // The server lives on: the other's header ends and is answered.
  ASSERT_TRUE(shedder.Send("\r\n"));
  EXPECT_NE(shedder.Read("\"ok\"").find("HTTP/1.1 200"), std::string::npos);
}

// A refusal answered with the body still coming lingers on TLS as on plain connections:
// the client that sends its whole body before reading still sends it without a reset,
// and reads its answer.
TEST_F(TLSServer, ARefusalWithItsBodyUnreadLingers) {
  auto tls = std::make_shared<TLSOptions>();
  tls->cert_file = P("server.pem");
  tls->key_file = P("server.key");
  auto router = TestRouter();
  router->POST("/refuse", [](RequestContext& c) { c.String(401, "no"); });
  Server server({.host = "127.0.0.1", .port = "0", .tls = tls}, router);
  ASSERT_TRUE(server.Start());
  TLSConn conn(server.Port());
  ASSERT_TRUE(conn.ok());
  constexpr size_t kBody = 2u << 20;
  ASSERT_TRUE(conn.Send(fmt::format("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kBody)));
  // The answer is out before the body: the server has closed its side, and drops the rest,
  // which takes longer to come than a close_notify exchange may.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string piece(64u << 10, 'b');
  size_t sent = 0;
  while (sent < kBody && conn.Send(piece)) {
    sent += piece.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sent, kBody) << "the body's rest is dropped, not reset";
  const std::string answer = conn.Read("no");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer.substr(0, 100);
}

TEST_F(TLSServer, ClientCertificateModes) {
  struct Case {
    ClientAuth mode;
    const char* cert;  // client certificate, or nullptr
    bool ok;
    std::string subject;
  } cases[] = {
      {ClientAuth::kRequest, nullptr, true, ""},
      {ClientAuth::kRequest, "other", true, "/CN=stranger"},
      {ClientAuth::kRequireVerify, nullptr, false, ""},
      {ClientAuth::kRequireVerify, "other", false, ""},
      {ClientAuth::kRequireVerify, "client", true, "/CN=node1"},
  };
  for (const auto& tc : cases) {
    auto tls = std::make_shared<TLSOptions>();
    tls->cert_file = P("server.pem");
    tls->key_file = P("server.key");
    tls->client_auth = tc.mode;
    tls->client_ca_pem = Read("ca.pem");
    ServerOptions opts{.host = "127.0.0.1", .port = "0", .tls = tls};
    Server server(opts, TestRouter());
    ASSERT_TRUE(server.Start());
    ClientOptions co;
    co.ca_file = P("ca.pem");
    if (tc.cert) {
      co.cert_file = P(fmt::format("{}.pem", tc.cert).c_str());
      co.key_file = P(fmt::format("{}.key", tc.cert).c_str());
    }
    Client client(co);
    auto res = client.Do(Context::Background(), {.method = "GET", .url = Url(server, "/peer", true)});
    EXPECT_EQ(res.has_value(), tc.ok) << static_cast<int>(tc.mode) << " " << (tc.cert ? tc.cert : "-");
    if (res && tc.ok) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, tc.subject);
    }
  }
}

TEST_F(TLSServer, BadFilesFailAtStart) {
  auto tls = std::make_shared<TLSOptions>();
  tls->cert_file = P("server.pem");
  tls->key_file = P("other.key");
  Server mismatched({.host = "127.0.0.1", .port = "0", .tls = tls}, TestRouter());
  EXPECT_FALSE(mismatched.Start());

  auto tls2 = std::make_shared<TLSOptions>(*tls);
  tls2->key_file = P("server.key");
  tls2->client_auth = ClientAuth::kRequireVerify;
  tls2->client_ca_pem = "junk";
  Server junk({.host = "127.0.0.1", .port = "0", .tls = tls2}, TestRouter());
  auto st = junk.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Invalid PEM certs found");
}

TEST_F(TLSServer, SlowHeadersAreCutOff) {
  auto tls = std::make_shared<TLSOptions>();
  tls->cert_file = P("server.pem");
  tls->key_file = P("server.key");
  Server server({.host = "127.0.0.1", .port = "0", .tls = tls, .limits = {.read_header_timeout = std::chrono::milliseconds(300)}},
                TestRouter());
  ASSERT_TRUE(server.Start());
  // A client that connects and never finishes the handshake is dropped.
  auto t0 = std::chrono::steady_clock::now();
  std::string got = RawExchange(server.Port(), "\x16\x03\x01", 3000);
  EXPECT_EQ(got, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

// Handshakes never finished count against the unfinished-header budget: past it the
// oldest pending ones are closed first, even with no header time-out at all.
TEST_F(TLSServer, PendingHandshakesAreShedOldestFirst) {
  auto tls = std::make_shared<TLSOptions>();
  tls->cert_file = P("server.pem");
  tls->key_file = P("server.key");
  Limits limits;
  auto budget = NewHeaderBudget(2 * limits.tls_handshake_bytes);  // two pending handshakes fit
  Server server({.host = "127.0.0.1", .port = "0", .tls = tls, .header_budget = budget}, TestRouter());
  ASSERT_TRUE(server.Start());
  auto connect = [&] {
    int fd = testing::ConnectLoopback(server.Port(), std::chrono::milliseconds(300));
    EXPECT_GE(fd, 0);
    return fd;
  };
  auto closed_by_server = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, 0) == 0;  // end of stream; a time-out gives -1
  };
  int first = connect();
  int second = connect();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (budget->InUse() < 2 * limits.tls_handshake_bytes && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(budget->InUse(), 2 * limits.tls_handshake_bytes);
  int third = connect();
  EXPECT_TRUE(closed_by_server(first));
  EXPECT_FALSE(closed_by_server(second));
  EXPECT_FALSE(closed_by_server(third));
  ::close(first);
  ::close(second);
  ::close(third);
  // Closed by their clients, they give their share back.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (budget->InUse() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(budget->InUse(), 0u);
}

}  // namespace
}  // namespace nta::http
