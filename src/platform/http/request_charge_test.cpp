// The trees a handler parses from its body take their room in the body budget, and give
// it back when the request ends.
#include "platform/http/request_charge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/http/testing/loopback.h"
#include "platform/json/json.h"
#include "platform/task/elastic_pool.h"

namespace nta::http {
namespace request_charge_test {

using namespace std::chrono_literals;

Limits SmallBudget() {
  Limits l;
  l.buffered_body_bytes = 8u << 20;  // large bodies and trees: 6 MiB of it
  return l;
}

std::string List(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += i ? ",[]" : "[]";
  return out + "]";
}

TEST(RequestCharge, TakesFromTheBudgetAndGivesAllBackAtTheEnd) {
  auto budget = NewBodyBudget(SmallBudget());
  {
    RequestCharge charge(budget, 5u << 20);
    EXPECT_EQ(charge.Take(1000), json::Charged::kTaken);
    EXPECT_EQ(charge.Take(3u << 20), json::Charged::kTaken);
    EXPECT_GE(budget->InUse(), charge.Used());
    EXPECT_EQ(charge.Used(), 1000u + (3u << 20));
    // Past the request's own cap: refused for good, nothing more taken.
    EXPECT_EQ(charge.Take(3u << 20), json::Charged::kOverCap);
    EXPECT_EQ(charge.Refused(), 413);
    EXPECT_EQ(charge.Used(), 1000u + (3u << 20));
    // What another request holds leaves no room: refused for now.
    RequestCharge other(budget, 5u << 20);
    EXPECT_EQ(other.Take(4u << 20), json::Charged::kNoRoom);
    EXPECT_EQ(other.Refused(), 503);
    EXPECT_EQ(other.Reserved(), 0u);
    charge.Give(3u << 20);
    EXPECT_LE(budget->InUse(), 1000u + 2 * RequestCharge::kStep);
  }
  EXPECT_EQ(budget->InUse(), 0u);
}

// Requests whose trees held much end: once the budget has fallen to a quarter of a peak
// of 64 MiB or more, its fall is told (a listener trims the allocator then), once per
// fall; bursts smaller than that, and the first of several ends, tell nothing.
TEST(RequestCharge, AFallFromALargeBurstIsTold) {
  Limits l;
  l.buffered_body_bytes = 256u << 20;
  auto budget = NewBodyBudget(l);
  int falls = 0;
  budget->OnFall([&] { ++falls; });
  {
    RequestCharge small(budget, 192u << 20);
    EXPECT_EQ(small.Take(8u << 20), json::Charged::kTaken);
  }
  EXPECT_EQ(falls, 0);
  for (int burst = 1; burst <= 3; ++burst) {
    std::vector<std::unique_ptr<RequestCharge>> charges;
    for (int i = 0; i < 4; ++i) {
      charges.push_back(std::make_unique<RequestCharge>(budget, 192u << 20));
      EXPECT_EQ(charges.back()->Take(40u << 20), json::Charged::kTaken);
    }
    charges.pop_back();
    EXPECT_EQ(falls, burst - 1);  // 120 of 160 MiB still held
    charges.clear();
    EXPECT_EQ(falls, burst);
  }
  EXPECT_EQ(budget->InUse(), 0u);
}

// The escaping client: a tree one byte inside the cap, 1,000 times, is taken each time and
// leaves nothing behind. The honest client the budget could pick by mistake: a small
// request while a large tree holds the large share finds its room, 1,000 times.
TEST(RequestCharge, JustUnderTheCapAndSmallBesideALargeOne) {
  auto budget = NewBodyBudget(SmallBudget());
  const std::string text = List(20000);
  const uint64_t tree = json::ParsedBytes(text);
  for (int i = 0; i < 1000; ++i) {
    RequestCharge charge(budget, tree);
    ASSERT_TRUE(json::Parse(text, &charge)) << i;
  }
  EXPECT_EQ(budget->InUse(), 0u);
  RequestCharge large(budget, 8u << 20);
  while (large.Take(256u << 10) == json::Charged::kTaken) {
  }
  EXPECT_EQ(large.Refused(), 503);
  for (int i = 0; i < 1000; ++i) {
    RequestCharge small(budget, 6u << 20);
    ASSERT_TRUE(json::Parse(R"({"name":"a region","description":"the one in the west"})", &small)) << i;
  }
}

int Connect(uint16_t port) { return testing::ConnectLoopback(port, 5000ms); }

std::string Exchange(uint16_t port, const std::string& body) {
  int fd = Connect(port);
  std::string request = "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Through the server: a body whose tree is past what the budget can give one request is
// answered 413, whatever the handler made of the refusal; one that fits is read; while the
// budget is full, 503 with Retry-After. The room goes back when each request ends.
TEST(RequestCharge, TheServerAnswersTheChargesRefusal) {
  Limits limits = SmallBudget();
  limits.default_body_bytes = 2u << 20;
  auto budget = NewBodyBudget(limits);
  auto pool = std::make_shared<task::ElasticPool>(task::ElasticPool::Options{.max_threads = 8, .name = "test"});
  auto r = std::make_shared<Router>();
  r->POST("/bind", [](RequestContext& c) {
    auto body = c.BindJSON();
    if (!body) return c.String(400, "not JSON");
    c.String(200, std::to_string(body->size()));
  });
  ServerOptions opts{.host = "127.0.0.1", .port = "0", .limits = limits, .body_budget = budget, .tasks = pool};
  Server server(opts, r);
  ASSERT_TRUE(server.Start());
  // 200,000 empty lists: about 10 MiB of tree from a 600 KB body, past the 6 MiB share.
  std::string wide = Exchange(server.Port(), List(200000));
  EXPECT_NE(wide.find("413"), std::string::npos) << wide.substr(0, 200);
  std::string fits = Exchange(server.Port(), List(20000));
  EXPECT_NE(fits.find("200 OK"), std::string::npos) << fits.substr(0, 200);
  EXPECT_TRUE(fits.ends_with("20000")) << fits.substr(0, 200);
  {
    // A parse on the same listener (its first share) holding all its large share, which
    // cannot be shed (its memory is made); once the last request has given its room back.
    for (int i = 0; i < 500 && budget->InUse() > 0; ++i) std::this_thread::sleep_for(2ms);
    RequestCharge hog(budget, 8u << 20, 0);
    while (hog.Take(256u << 10) == json::Charged::kTaken) {
    }
    std::string busy = Exchange(server.Port(), List(20000));
    EXPECT_NE(busy.find("503"), std::string::npos) << busy.substr(0, 200);
    EXPECT_NE(busy.find("Retry-After"), std::string::npos) << busy.substr(0, 200);
    EXPECT_NE(busy.find(json::ErrChargeNoRoom.Text()), std::string::npos) << busy.substr(0, 400);
  }
  EXPECT_EQ(budget->InUse(), 0u);
  server.Stop();
  server.Wait();
}

// A parse goes through the rule every take follows: where one flow's bodies hold the whole
// budget (moving fast, just linked: no slow one among them), a parse of another flow
// within its share sheds of them what it needs, and counts in its own flow. Before, a
// parse took only what was free, shed no one, and was refused.
TEST(RequestCharge, AParseShedsBodiesOfAFlowBeyondItsShare) {
  Limits limits = SmallBudget();
  auto budget = NewBodyBudget(limits);
  const unsigned share = budget->AddShare();
  struct Body {
    std::shared_ptr<SessionBase> owner;
    BodyBudget::Entry e;
  };
  auto hog = budget->JoinFlow("10.0.0.1");
  std::vector<std::unique_ptr<Body>> bodies;
  Ledger::Sheds shed;
  for (int i = 0; i < 128; ++i) {
    auto& b = *bodies.emplace_back(std::make_unique<Body>());
    b.e.share = share;
    b.e.flow = hog;
    ASSERT_TRUE(budget->Take(b.e, 64u << 10, 64u << 10, shed)) << i;
    budget->Progress(b.e, 64u << 10);
  }
  ASSERT_TRUE(shed.empty());
  ASSERT_EQ(budget->InUse(), limits.buffered_body_bytes);
  {
    RequestCharge parse(budget, 6u << 20, share, nullptr, budget->JoinFlow("10.0.0.2"));
    // 1 MiB for it, and 2 MiB more for the listener's large cap (6 of the 8 MiB): 48 bodies.
    EXPECT_EQ(parse.Take(1u << 20), json::Charged::kTaken);
    EXPECT_EQ(budget->Shed(), 48u);
    EXPECT_EQ(hog->bytes, 5u << 20);
    // 2 MiB more is within its flow's share (4 MiB), but would take the hog below its own:
    // refused, and no body shed for room it could not have.
    EXPECT_EQ(parse.Take(2u << 20), json::Charged::kNoRoom);
    EXPECT_EQ(parse.Refused(), 503);
    EXPECT_EQ(budget->Shed(), 48u);
  }
  // A parse in the hog's own flow, beyond its share, sheds none of it and is refused.
  RequestCharge own(budget, 6u << 20, share, nullptr, hog);
  EXPECT_EQ(own.Take(4u << 20), json::Charged::kNoRoom);
  for (auto& b : bodies) budget->Release(b->e);
  EXPECT_EQ(budget->InUse(), 0u);
}

}  // namespace request_charge_test
}  // namespace nta::http
