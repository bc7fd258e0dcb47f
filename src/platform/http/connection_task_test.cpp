// The hand-off of a request to its task for a route whose chain computes first: started
// once a core token is free, holding it, and never given a thread only to wait for one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/testing/loopback.h"
#include "platform/task/core_tokens.h"
#include "platform/task/elastic_pool.h"
#include "platform/task/testing/soon.h"

namespace nta::http {
namespace {
// Its own names: the component's tests are compiled together.
namespace core_first {

using namespace std::chrono_literals;

using task::testing::Soon;

const std::string kRequest = "POST /cpu HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";

// What the route's handler saw of the cores when it asked for one.
struct Seen {
  std::atomic<int> runs{0};
  // Tokens in use as it asked: its own grant counts in them when it was started with one.
  std::atomic<size_t> in_use_before{99};
};

struct Fixture {
  std::shared_ptr<task::CoreTokens> cores;
  std::shared_ptr<task::ElasticPool> pool = std::make_shared<task::ElasticPool>(task::ElasticPool::Options{});
  Seen seen;
  std::optional<Server> server;

  explicit Fixture(std::chrono::milliseconds deadline = 0ms, size_t flow_queue = task::CoreTokens::kFlowQueue)
      : cores(std::make_shared<task::CoreTokens>(1, task::CoreTokens::kHandoffAfter, flow_queue)) {
    auto router = std::make_shared<Router>();
    router->Handle(
        "POST", "/cpu",
        [this](RequestContext& c) {
          ++seen.runs;
          seen.in_use_before = cores->InUse();
          auto t = cores->Acquire(c.Ctx());
          if (!t) return c.String(503, t.error().Text());
          c.String(200, "computed " + c.Body());
        },
        {.deadline = deadline, .cores = cores});
    ServerOptions opts;
    opts.name = "http.test";
    opts.host = "127.0.0.1";
    opts.port = "0";
    opts.tasks = pool;
    server.emplace(opts, router);
  }
};

int Send(uint16_t port) {
  int fd = testing::ConnectLoopback(port, 5s);
  if (fd >= 0) ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Another thread's token (the test's own would nest).
std::optional<task::CoreTokens::Token> TakeElsewhere(task::CoreTokens& cores) {
  std::optional<task::CoreTokens::Token> t;
  std::thread([&] { t = cores.TryAcquire(); }).join();
  return t;
}

TEST(CoreFirstRoute, ARequestStartsHoldingItsTokenAndWaitsForOneWithoutAThread) {
  Fixture f;
  ASSERT_TRUE(f.server->Start());
  // A token free: the handler takes the one it was started with, without a wait.
  std::string answer = ReadAll(Send(f.server->Port()));
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("computed body"), std::string::npos) << answer;
  EXPECT_EQ(f.seen.in_use_before, 1u);
  ASSERT_TRUE(Soon([&] { return f.cores->InUse() == 0; }));

  // None free: the request waits in the tokens' queue, on no thread of the pool.
  auto held = TakeElsewhere(*f.cores);
  ASSERT_TRUE(held && held->held());
  int fd = Send(f.server->Port());
  ASSERT_TRUE(Soon([&] { return f.cores->Waiting() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.pool->GetStats().in_flight, 0u);
  EXPECT_EQ(f.seen.runs, 1);
  held->Release();  // granted to the request, which then runs holding it
  answer = ReadAll(fd);
  EXPECT_NE(answer.find("computed body"), std::string::npos) << answer;
  EXPECT_EQ(f.seen.runs, 2);
  EXPECT_EQ(f.seen.in_use_before, 1u);
  EXPECT_TRUE(Soon([&] { return f.cores->InUse() == 0 && f.cores->Waiting() == 0; }));
  f.server->Stop();
}

// A client whose flow queues as many requests for the cores as it may is answered 503 with
// Retry-After at once, counted under the listener; the ones it queued are still served.
TEST(CoreFirstRoute, AClientPastItsFlowsQueueIsAnswered503) {
  Fixture f(0ms, 1);
  std::vector<std::string> refused;
  std::mutex mu;
  f.cores->OnRefused([&](const std::string& listener) {
    std::lock_guard<std::mutex> lock(mu);
    refused.push_back(listener);
  });
  ASSERT_TRUE(f.server->Start());
  auto held = TakeElsewhere(*f.cores);
  ASSERT_TRUE(held && held->held());
  int queued = Send(f.server->Port());
  ASSERT_TRUE(Soon([&] { return f.cores->Waiting() == 1; }));
  std::string answer = ReadAll(Send(f.server->Port()));
  EXPECT_NE(answer.find("503 Service Unavailable"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(refused, std::vector<std::string>{"http.test"});
  }
  held->Release();
  answer = ReadAll(queued);
  EXPECT_NE(answer.find("computed body"), std::string::npos) << answer;
  EXPECT_EQ(f.seen.runs, 1);
  f.server->Stop();
}

// The route's deadline counts from arrival while the request waits for a token: at the
// deadline its chain runs without one and answers what a waiter that gave up answers,
// while the token is still held elsewhere.
TEST(CoreFirstRoute, ADeadlinePassedWhileWaitingForATokenIsAnsweredOnTime) {
  Fixture f(100ms);
  ASSERT_TRUE(f.server->Start());
  auto held = TakeElsewhere(*f.cores);
  ASSERT_TRUE(held && held->held());
  const auto start = std::chrono::steady_clock::now();
  std::string answer = ReadAll(Send(f.server->Port()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(answer.find("503"), std::string::npos) << answer;
  EXPECT_NE(answer.find("context deadline exceeded"), std::string::npos) << answer;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(f.seen.runs, 1);  // its chain ran, without a token
  EXPECT_EQ(f.seen.in_use_before, 1u);
  EXPECT_EQ(f.cores->Waiting(), 0u);
  EXPECT_EQ(f.cores->InUse(), 1u);  // still the test's
  held->Release();
  f.server->Stop();
}

}  // namespace core_first

namespace no_thread {

using namespace std::chrono_literals;

using task::testing::Soon;

// Reads one answer: its head and the body its Content-Length announces, or what came
// before the connection ended.
std::string ReadAnswer(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
    const size_t end = out.find("\r\n\r\n");
    const size_t cl = out.find("Content-Length: ");
    if (end != std::string::npos && cl != std::string::npos && cl < end &&
        out.size() >= end + 4 + std::stoul(out.substr(cl + 16)))
      break;
  }
  return out;
}

// A request for which the system gives no thread is answered 503 with Retry-After, by the
// I/O loop that holds its connection, wherever the hand-off to a thread failed: when its
// chain would start (its body read whole, still on the wire, or waiting for a core token)
// and when its handler, parked while the loop read its body, would be taken up again.
TEST(NoThread, EveryRefusedRequestIsAnswered503WithRetryAfter) {
  std::atomic<bool> refuse{false};
  auto pool = std::make_shared<task::ElasticPool>(task::ElasticPool::Options{
      .idle_time = 20ms,
      .name = "test",
      .create_thread = [&](pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
        return refuse ? EAGAIN : pthread_create(t, attr, fn, arg);
      }});
  std::atomic<int> asked{0};
  auto router = std::make_shared<Router>();
  auto echo = [&](RequestContext& c) {
    ++asked;
    c.String(200, std::to_string(c.Body().size()));
  };
  router->Handle("POST", "/echo", echo);
  router->Handle("POST", "/cpu", echo, {.cores = std::make_shared<task::CoreTokens>(1)});
  Server server({.host = "127.0.0.1", .port = "0", .tasks = pool}, router);
  ASSERT_TRUE(server.Start());
  const std::string large_head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;       // sent at once
    bool park = false;       // the handler runs and asks for the body before threads are refused
    std::string rest;        // sent once threads are refused
  } cases[] = {
      {"read whole", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"},
      {"waiting for a core token", "POST /cpu HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"},
      {"body on the wire", large_head + std::string(2000, 'a')},
      {"taken up after its body was read", large_head + std::string(2000, 'a'), true, std::string(98000, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse = false;
    const int before = asked;
    int fd = testing::ConnectLoopback(server.Port(), 5s);
    ASSERT_GE(fd, 0);
    if (!c.park) refuse = true;
    ::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL);
    if (c.park) {
      // Parked on the loop's read of its body, its thread retired: none is left to take it up.
      ASSERT_TRUE(Soon([&] { return asked == before + 1 && pool->GetStats().threads == 0; }));
      refuse = true;
      ::send(fd, c.rest.data(), c.rest.size(), MSG_NOSIGNAL);
    }
    const std::string answer = ReadAnswer(fd);
    ::close(fd);
    EXPECT_NE(answer.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
    EXPECT_EQ(asked, before + (c.park ? 1 : 0));
  }
  refuse = false;
  server.Stop();
  server.Wait();
}

}  // namespace no_thread
}  // namespace
}  // namespace nta::http
