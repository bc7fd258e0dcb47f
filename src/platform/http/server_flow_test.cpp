// Connections shared by flow at the connection limit, refusals written before the rest of
// their body is dropped, and handlers ending a burst of refused bodies together.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "platform/task/elastic_pool.h"

namespace nta::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A client socket from a loopback address of its own choosing (any of 127.0.0.0/8), so
// that one test can be several flows.
class FlowClient {
 public:
  FlowClient(uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FlowClient() { ::close(fd_); }
  FlowClient(const FlowClient&) = delete;
  FlowClient& operator=(const FlowClient&) = delete;
  bool ok() const { return ok_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One answer's head and the body its Content-Length announces; empty on EOF, reset or
  // time-out.
  std::string ReadAnswer() {
    for (;;) {
      const size_t end = in_.find("\r\n\r\n");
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
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server ended the connection (EOF or reset) with nothing more to read.
  bool Ended() {
    char c;
    return in_.empty() && ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

std::shared_ptr<Router> FlowRouter() {
  auto r = std::make_shared<Router>();
  r->GET("/health", [](RequestContext& c) { c.String(200, "ok"); });
  r->GET("/busy", [](RequestContext& c) {
    std::this_thread::sleep_for(milliseconds(1500));
    c.String(200, "done");
  });
  return r;
}

// Waits until `server` holds `n` connections' worth of requests answered or given up.
void Settle() { std::this_thread::sleep_for(milliseconds(150)); }

// At the connection limit, a newcomer from a flow holding fewer connections takes the place
// of an idle or unfinished connection of the flow holding most; it is refused only when
// that flow has none such (all busy), or when it is itself the flow holding most.
TEST(ConnectionFlows, ANewcomerTakesThePlaceOfTheLargestFlowsIdleConnection) {
  constexpr size_t kLimit = 12;
  struct Case {
    const char* name;
    bool hog_busy;        // the hog's connections each run a request
    bool hog_unfinished;  // the hog's connections each sent part of a header
    const char* newcomer;
    bool served;
  } cases[] = {
      {"silent hog, newcomer of another flow", false, false, "127.0.0.2", true},
      {"unfinished headers, newcomer of another flow", false, true, "127.0.0.3", true},
      {"silent hog, newcomer of the hog's own flow", false, false, "127.0.0.1", false},
      {"busy hog, newcomer of another flow", true, false, "127.0.0.4", false},
  };
  for (const auto& tc : cases) {
    Server server({.host = "127.0.0.1", .port = "0", .limits = {.max_connections = kLimit}}, FlowRouter());
    ASSERT_TRUE(server.Start()) << tc.name;
    std::vector<std::unique_ptr<FlowClient>> hog;
    for (size_t i = 0; i < kLimit; ++i) {
      hog.push_back(std::make_unique<FlowClient>(server.Port(), "127.0.0.1"));
      ASSERT_TRUE(hog.back()->ok()) << tc.name;
      if (tc.hog_busy) {
        ASSERT_TRUE(hog.back()->Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
      }
      if (tc.hog_unfinished) {
        ASSERT_TRUE(hog.back()->Send("GET /health HTTP/1.1\r\nHo"));
      }
    }
    Settle();
    FlowClient newcomer(server.Port(), tc.newcomer);
    ASSERT_TRUE(newcomer.ok()) << tc.name;
    newcomer.Send(kHealth);
    const std::string answer = newcomer.ReadAnswer();
    if (tc.served) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << tc.name << ": " << answer.substr(0, 60);
      // One of the hog's connections gave way, the others stay.
      size_t ended = 0;
      for (auto& h : hog) {
        if (h->Ended()) ++ended;
        if (ended > 1) break;
      }
      EXPECT_GE(ended, 1u) << tc.name;
    } else {
      EXPECT_EQ(answer, "") << tc.name;
    }
    // A busy connection is never the one to give way: every request of the hog is answered.
    if (tc.hog_busy) {
      for (auto& h : hog) EXPECT_TRUE(h->ReadAnswer().starts_with("HTTP/1.1 200")) << tc.name;
    }
  }
}

// Many flows at the limit: each newcomer of a small flow gets in, the largest flow giving
// way each time, until the largest is no larger than the newcomer's would be.
TEST(ConnectionFlows, FlowsAtTheLimitEvenOutRatherThanRefuse) {
  constexpr size_t kLimit = 10;
  Server server({.host = "127.0.0.1", .port = "0", .limits = {.max_connections = kLimit}}, FlowRouter());
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<FlowClient>> hog;
  for (size_t i = 0; i < kLimit; ++i) hog.push_back(std::make_unique<FlowClient>(server.Port(), "127.0.0.1"));
  Settle();
  // Four others, one connection each, each kept: a keep-alive /health then idle.
  std::vector<std::unique_ptr<FlowClient>> others;
  for (const char* from : {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
    others.push_back(std::make_unique<FlowClient>(server.Port(), from));
    ASSERT_TRUE(others.back()->Send(kHealth));
    EXPECT_TRUE(others.back()->ReadAnswer().starts_with("HTTP/1.1 200")) << from;
    Settle();
  }
  // Each still served on its connection: none of them was the one to give way.
  for (auto& o : others) {
    ASSERT_TRUE(o->Send(kHealth));
    EXPECT_TRUE(o->ReadAnswer().starts_with("HTTP/1.1 200"));
  }
}

// A route whose header-phase check refuses a request without "Authorization: ok" and
// whose body is looked at early (as the upload routes'), so that a short body is left on
// the wire until the handler asks for it.
std::shared_ptr<Router> GuardedUploadRouter() {
  auto r = std::make_shared<Router>();
  r->Use([](RequestContext& c) {
    if (c.Header("Authorization") != "ok") return c.AbortWithStatusJSON(401, {{"msg", "Unauthorized"}});
    c.Next();
  });
  r->Handle("POST", "/up", [](RequestContext& c) { c.String(200, std::to_string(c.Body().size())); },
            {.max_body_bytes = 1 << 20, .body_prefix_bytes = 2, .body_prefix_ok = [](std::string_view) {
               return true;
             }});
  r->GET("/health", [](RequestContext& c) { c.String(200, "ok"); });
  return r;
}

// A request refused from its head has its answer written at once, not once the rest of its
// body has come; the rest is then dropped for the drain time, after which the connection is
// closed, and a rest that comes in time leaves the connection serving the next request.
TEST(ConnectionFlows, ARefusalIsWrittenBeforeTheRestOfItsBodyIsDropped) {
  const milliseconds drain(400);
  Server server({.host = "127.0.0.1", .port = "0", .limits = {.drain_timeout = drain}}, GuardedUploadRouter());
  ASSERT_TRUE(server.Start());
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n";
  struct Case {
    const char* name;
    size_t first;  // body bytes sent with the head
    bool rest_in_time;
  } cases[] = {
      {"60,000 of 65,536 bytes, the rest never", 60000, false},
      {"nothing of the body, the rest never", 0, false},
      {"60,000 bytes, the rest within the drain time", 60000, true},
      {"the whole body at once", 65536, true},
  };
  for (const auto& tc : cases) {
    FlowClient client(server.Port(), "127.0.0.1");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(head + std::string(tc.first, 'x')));
    const auto t0 = Clock::now();
    EXPECT_TRUE(client.ReadAnswer().starts_with("HTTP/1.1 401")) << tc.name;
    EXPECT_LT(Clock::now() - t0, milliseconds(300)) << tc.name;
    if (tc.rest_in_time) {
      ASSERT_TRUE(client.Send(std::string(65536 - tc.first, 'x') +
                              "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\n\r\n"))
          << tc.name;
      EXPECT_TRUE(client.ReadAnswer().starts_with("HTTP/1.1 200")) << tc.name << ": the next request";
    } else {
      // A byte now and then does not keep the connection past the drain time.
      const auto end = Clock::now() + drain + milliseconds(600);
      bool ended = false;
      while (Clock::now() < end && !ended) {
        if (!client.Send("x")) ended = true;
        std::this_thread::sleep_for(milliseconds(100));
      }
      EXPECT_TRUE(ended || client.Ended()) << tc.name;
      EXPECT_GE(Clock::now() - t0, drain) << tc.name;
    }
  }
}

// Bodies that time out together take their handlers up on the threads the pool has and a
// few more: a burst of refused bodies grows the pool by its burst threads, not by a thread
// each, even when each handler takes a while to answer its refusal; every one is answered.
TEST(ConnectionFlows, ABurstOfRefusedBodiesDoesNotGrowThePool) {
  constexpr int kParked = 60;
  auto pool = std::make_shared<task::ElasticPool>(
      task::ElasticPool::Options{.max_threads = 1000, .burst_threads = 4, .name = "burst"});
  auto r = std::make_shared<Router>();
  std::atomic<int> timed_out{0};
  // Each refusal takes a while to answer (as a metrics middleware, a log line under load).
  r->Use([&timed_out](RequestContext& c) {
    c.Next();
    if (c.ResponseStatus() != 408) return;
    ++timed_out;
    std::this_thread::sleep_for(milliseconds(100));
  });
  r->Handle("POST", "/parked", [](RequestContext& c) { c.String(200, std::to_string(c.Body().size())); },
            {.max_body_bytes = 1 << 20});
  Server server({.host = "127.0.0.1",
                 .port = "0",
                 .limits = {.body_idle_timeout = milliseconds(400), .min_body_rate = 0},
                 .tasks = pool},
                r);
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<FlowClient>> parked;
  for (int i = 0; i < kParked; ++i) {
    parked.push_back(std::make_unique<FlowClient>(server.Port(), "127.0.0.1"));
    ASSERT_TRUE(parked.back()->Send("POST /parked HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\nab"));
  }
  // Parked: their fibers gave their threads back.
  std::this_thread::sleep_for(milliseconds(200));
  const size_t steady = pool->GetStats().threads;
  // 60 answers a tenth of a second each on 4 threads: 1.5 s for the last.
  for (auto& p : parked) EXPECT_TRUE(p->ReadAnswer().starts_with("HTTP/1.1 408"));
  EXPECT_EQ(timed_out.load(), kParked);
  EXPECT_LE(pool->GetStats().peak_threads, steady + 8) << "steady " << steady;
}

// A server stopping while handlers of refused bodies wait for a thread runs every one of
// them before Wait returns: none is left behind with what its stack holds.
TEST(ConnectionFlows, HandlersOfABurstWaitingWhenTheServerStopsAllRun) {
  constexpr int kParked = 24;
  auto pool = std::make_shared<task::ElasticPool>(
      task::ElasticPool::Options{.max_threads = 1000, .burst_threads = 1, .name = "burst"});
  auto r = std::make_shared<Router>();
  std::atomic<int> ended{0};
  r->Use([&ended](RequestContext& c) {
    c.Next();
    std::this_thread::sleep_for(milliseconds(20));
    ++ended;
  });
  r->Handle("POST", "/parked", [](RequestContext& c) { c.String(200, std::to_string(c.Body().size())); },
            {.max_body_bytes = 1 << 20});
  Server server({.host = "127.0.0.1",
                 .port = "0",
                 .limits = {.min_body_rate = 0, .stop_grace = milliseconds(100)},
                 .tasks = pool},
                r);
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<FlowClient>> parked;
  for (int i = 0; i < kParked; ++i) {
    parked.push_back(std::make_unique<FlowClient>(server.Port(), "127.0.0.1"));
    ASSERT_TRUE(parked.back()->Send("POST /parked HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\nab"));
  }
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(ended.load(), 0);
  // The grace ends every parked body at once: a burst on one thread, most of it waiting.
  server.Stop();
  server.Wait();
  EXPECT_EQ(ended.load(), kParked);
  EXPECT_EQ(pool->GetStats().queued, 0u);
}

}  // namespace
}  // namespace nta::http
