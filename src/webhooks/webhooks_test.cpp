#include "webhooks/webhooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <set>

#include "kv/noop.h"
#include "platform/log/log.h"
#include "webhooks/testing/standin.h"

namespace nta::webhooks {
namespace {

using configmanager::ConfigManager;

// Builds a manager over a blank config and a no-op store, with only the dashboard address set,
// which Fire uses for a payload without "url".
ConfigManager Manager(const std::string& dashboard) {
  auto [m, st] = ConfigManager::WithStore(config::BlankConfig(), std::make_shared<kv::NoopKVStore>(),
                                          configmanager::ManagerOptions{});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function returns
  // a value.
  EXPECT_TRUE(st) << st.error().Text();
  // The handle from Write is a temporary that ends with this statement, so it is gone before Fire
  // calls Read.
  m.Write()->Jobs.DashboardURL = dashboard;
  return m;
}

class WebhookTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so scripts and recorded requests do not carry over.
  // A failed ASSERT here skips the test body, which would have no receiver to post to.
  void SetUp() override {
    std::string why = hook_.Start();
    ASSERT_TRUE(why.empty()) << why;
  }
  testing::Standin hook_;
  http::Client client_{http::ClientOptions{.timeout = std::chrono::seconds(120)}};
  ConfigManager manager_ = Manager("https://dash.example");
};

TEST_F(WebhookTest, RefusalIsLoggedAndRetriedUntilAccepted) {
  // Attempt 0 gets 500, so its status and body are logged and the default pause of 1000 ms
  // follows; attempt 1 gets 202 and ends the loop.
  hook_.Script("/hook", {500, 202}, "receiver is warming up");
  log::Capture capture;
  WebhookPayload payload = {{"message", "m"}, {"url", "u"}};
  auto start = std::chrono::steady_clock::now();
  auto st = FireWebhook(Context::Background(), client_, manager_, payload, hook_.URL() + "/hook");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(hook_.Requests().size(), 2u);
  EXPECT_TRUE(capture.Contains("Invalid response code: 500"));
  EXPECT_TRUE(capture.Contains("receiver is warming up"));
  // The bound sits 50 ms under the 1000 ms pause to leave room for timer slack.
  EXPECT_GE(took, std::chrono::milliseconds(950)) << "attempts are 1 s apart";
}

TEST_F(WebhookTest, AnySuccessStatusIsOneDelivery) {
  for (int status : {200, 201, 202, 204}) {
    SCOPED_TRACE(status);
    // Clearing the record makes the count below belong to this status alone; one request means the
    // answer was not retried.
    hook_.Clear();
    std::string path = "/ok" + std::to_string(status);
    hook_.Script(path, {status});
    WebhookPayload payload = {{"message", "m"}};
    auto st = FireWebhook(Context::Background(), client_, manager_, payload, hook_.URL() + path);
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(hook_.Requests().size(), 1u);
  }
}

// A cut answer is a failure to receive wherever the cut falls: one attempt, and the
// transfer error. An answer that ends where its framing says counts by its status.
TEST_F(WebhookTest, CutAnswersAreTransferErrors) {
  struct Case {
    std::string name, answer, error;
  } cases[] = {
      {"inside a header line", "HTTP/1.1 202 Accepted\r\nContent-Type: appl",
       "transfer closed inside the response headers"},
      {"before the blank line", "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\n",
       "transfer closed inside the response headers"},
      {"inside the body", "HTTP/1.1 202 Accepted\r\nContent-Length: 10\r\n\r\nabc",
       "transfer closed with 7 bytes remaining to read"},
      {"whole, then closed", "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok", ""},
      {"body up to the close", "HTTP/1.1 202 Accepted\r\nConnection: close\r\n\r\nall of it", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hook_.Clear();
    // A path of its own for each case keeps an earlier case's scripted answer from being served
    // again.
    const std::string url = hook_.URL() + "/cut" + std::to_string(i++);
    // Raw wants the path alone, so the base address is cut off again: what remains is "/cut0",
    // "/cut1" and so on.
    hook_.Raw(url.substr(hook_.URL().size()), c.answer);
    WebhookPayload payload = {{"message", "m"}};
    auto st = FireWebhook(Context::Background(), client_, manager_, payload, url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      // The error names the method and the full address before the cause. For the cut body, 10
      // bytes were announced and 3 arrived, hence 7 remaining.
      EXPECT_EQ(st.error().Text(), "POST " + url + ": " + c.error);
    }
    // One request in both outcomes: a transfer error leaves the attempt loop at once, and only an
    // answer outside 2xx is retried.
    EXPECT_EQ(hook_.Requests().size(), 1u);
  }
}

TEST_F(WebhookTest, ThreeRefusalsAreDropped) {
  // The last scripted status repeats, so this single 503 answers all three default attempts.
  hook_.Script("/down", {503});
  WebhookPayload payload = {{"message", "m"}};
  WebhookOptions fast;
  // Two pauses fall between three attempts; at 10 ms they cost about 20 ms instead of 2 s.
  fast.pause = std::chrono::milliseconds(10);
  auto st = FireWebhook(Context::Background(), client_, manager_, payload, hook_.URL() + "/down", fast);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrWebhookDropped));
  EXPECT_EQ(st.error().Text(), "Failed to post webhook - Dropped");
  EXPECT_EQ(hook_.Requests().size(), 3u);
}

// The first payload lacks "message" and the second lacks "url", so each default is seen filled in
// while the member already present stays as given.
TEST_F(WebhookTest, DefaultsAndHeaders) {
  WebhookPayload lost = {{"nodes", json::Value::array({"a", "b"})}, {"url", "https://x/y"}};
  ASSERT_TRUE(FireWebhook(Context::Background(), client_, manager_, lost, hook_.URL() + "/lost"));
  WebhookPayload cusum = {{"message", "memory <low>"}};
  ASSERT_TRUE(FireWebhook(Context::Background(), client_, manager_, cusum, hook_.URL() + "/cusum"));

  auto reqs = hook_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/lost");
  // Members come out in byte order: "message" was added last, yet is written before "nodes" and
  // "url".
  EXPECT_EQ(reqs[0]["body"], R"({"message":"Alert from NTA","nodes":["a","b"],"url":"https://x/y"})");
  EXPECT_EQ(reqs[1]["body"], R"({"message":"memory <low>","url":"https://dash.example"})");
  const auto& h = reqs[0]["headers"];
  EXPECT_EQ(h["user-agent"], "curl/7.68.0");
  EXPECT_EQ(h["content-type"], "application/json");
  // The length counts the body after the defaults were added, since PostOf takes it from the
  // encoded text.
  EXPECT_EQ(h["content-length"], std::to_string(reqs[0]["body"].get<std::string>().size()));
  // Those three and the Host line only: no "Accept" of the HTTP library's own.
  std::set<std::string> names;
  for (const auto& [name, value] : h.items()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"content-length", "content-type", "host", "user-agent"}));
  // The caller's map is completed in place.
  EXPECT_EQ(lost["message"], "Alert from NTA");
}

// An empty dashboard address still adds the "url" member, as an empty string, so receivers find
// the key either way.
TEST_F(WebhookTest, EmptyDashboardGivesEmptyURL) {
  ConfigManager bare = Manager("");
  WebhookPayload payload = {{"message", "m"}};
  ASSERT_TRUE(FireWebhook(Context::Background(), client_, bare, payload, hook_.URL() + "/x"));
  EXPECT_EQ(hook_.Requests()[0]["body"], R"({"message":"m","url":""})");
}

TEST_F(WebhookTest, BadDestinationsFailAtOnceWithoutAnyRequest) {
  for (std::string dest : {"", "hook", "file:///etc/passwd", "gopher://127.0.0.1:70/x", "ftp://h/x", "http://"}) {
    SCOPED_TRACE(dest);
    WebhookPayload payload = {{"message", "m"}};
    auto st = FireWebhook(Context::Background(), client_, manager_, payload, dest);
    EXPECT_FALSE(st);
  }
  EXPECT_EQ(hook_.Requests().size(), 0u);
}

TEST_F(WebhookTest, UnreachableReceiverIsOneAttemptAndItsError) {
  log::Capture capture;
  WebhookPayload payload = {{"message", "m"}};
  // Port 1 on loopback: nothing listens there.
  auto start = std::chrono::steady_clock::now();
  auto st = FireWebhook(Context::Background(), client_, manager_, payload, "http://127.0.0.1:1/hook");
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), ErrWebhookDropped)) << st.error().Text();
  // 900 ms is less than one default pause of 1000 ms, so even a single retry would break this
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "no retry, no pause";
  EXPECT_FALSE(capture.Contains("Invalid response code"));
}

TEST_F(WebhookTest, LoggedRefusalBodyIsCapped) {
  // The body is 5004 bytes with its marker at the very end, so a log cut at 1000 bytes holds only
  // x's. The 202 that follows lets the call succeed and logs no body.
  hook_.Script("/big", {500, 202}, std::string(5000, 'x') + "TAIL");
  log::Capture capture;
  WebhookPayload payload = {{"message", "m"}};
  WebhookOptions opts;
  opts.pause = std::chrono::milliseconds(1);
  opts.max_logged_body = 1000;
  ASSERT_TRUE(FireWebhook(Context::Background(), client_, manager_, payload, hook_.URL() + "/big", opts));
  EXPECT_TRUE(capture.Contains(std::string(1000, 'x')));
  EXPECT_FALSE(capture.Contains("TAIL"));
}

}  // namespace
}  // namespace nta::webhooks

namespace nta::webhooks {
namespace {

TEST(OutboundBudget, BoundsEachDestinationAndAllOfThem) {
  OutboundBudget budget(OutboundBudget::Limits{.total = 3, .per_destination = 2});
  EXPECT_EQ(OutboundBudget::KeyOf("HTTPS://Hooks.Example:8443/a/b?c#d"), "https://hooks.example:8443");
  EXPECT_EQ(OutboundBudget::KeyOf("http://h"), "http://h");
  auto a1 = budget.TryAcquire("http://a/x");
  // The key is lower-cased and leaves out the path, so this slot counts against the same
  // destination as the one before.
  auto a2 = budget.TryAcquire("http://A/y");
  EXPECT_TRUE(a1 && a2);
  // Only 2 of 3 slots are taken in all, so it is the destination's own limit that refuses here.
  EXPECT_FALSE(budget.TryAcquire("http://a/z")) << "a destination holds its share";
  auto b1 = budget.TryAcquire("http://b/");
  EXPECT_TRUE(b1);
  // This destination holds nothing yet; it is refused because 2 + 1 slots already make up the
  // total of 3.
  EXPECT_FALSE(budget.TryAcquire("http://c/")) << "the total is full";
  EXPECT_EQ(budget.InFlight(), 3u);
  // A waiter gives up with its context, and takes a slot as soon as one is given back.
  EXPECT_FALSE(budget.Acquire(Context::Background().WithTimeout(std::chrono::milliseconds(60)), "http://c/"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a1.reset();
  });
  // The slot won here is a temporary, given back as soon as the check is made, so only a2 and b1
  // remain to be released before the count reaches 0.
  EXPECT_TRUE(budget.Acquire(Context::Background().WithTimeout(std::chrono::seconds(5)), "http://c/"));
  release.join();
  a2.reset();
  b1.reset();
  EXPECT_EQ(budget.InFlight(), 0u);
}

// A post handed off by a job returns at once, whatever its receiver does: a silent one
// holds its destination's slots and queue and nothing else, a post past that queue is
// refused at once, another destination's post is delivered meanwhile, and ending the job's
// context ends its posts.
TEST(HandOff, ASilentReceiverCostsItsSlotsAndQueueAndNothingElse) {
  auto [manager, st] = ConfigManager::WithStore(config::BlankConfig(), std::make_shared<kv::NoopKVStore>(),
                                                configmanager::ManagerOptions{});
  ASSERT_TRUE(st);
  testing::Standin hook;
  ASSERT_EQ(hook.Start(), "");
  hook.Script("/ok", {202});
  testing::SilentReceiver silent;
  WebhookOptions options;
  options.budget = std::make_shared<OutboundBudget>(
      OutboundBudget::Limits{.total = 4, .per_destination = 2, .queued_per_destination = 3, .queued = 8});
  // Longer than any wait in this test, so the silent posts keep their slots until the context is
  // cancelled, not until a timeout.
  options.request_timeout = std::chrono::milliseconds(60000);
  // Kept apart from the context passed to FireWebhook: cancelling it ends the posts, while the
  // calls themselves run under a context that stays live.
  Context posts = Context::Background().WithCancel();
  // Atomic because the callback would run on the budget's threads.
  std::atomic<int> failures{0};
  HandOff h{.client = std::make_shared<http::Client>(), .ctx = posts, .failed = [&](const Error&) { ++failures; }};
  Context job = Context::Background().WithValue(std::string(kHandOffKey), h);

  auto start = std::chrono::steady_clock::now();
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    WebhookPayload payload = {{"message", "m"}};
    auto posted = FireWebhook(job, *h.client, manager, payload, silent.URL("/hook"), options);
    if (!posted) {
      EXPECT_TRUE(Is(posted.error(), ErrOutboundBusy)) << posted.error().Text();
      ++refused;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no caller waited";
  // Of 10 posts, 2 start, 3 queue and the other 5 are refused. The counts are exact without
  // waiting, because Post takes the slot or queues the post before it returns.
  EXPECT_EQ(refused, 5) << "2 in flight and 3 queued";
  EXPECT_EQ(options.budget->InFlight(), 2u);
  EXPECT_EQ(options.budget->Queued(), 3u);

  WebhookPayload payload = {{"message", "m"}};
  // Two of the four slots in all are still free, and this destination has its own key and no
  // queue, so the post starts at once.
  ASSERT_TRUE(FireWebhook(job, *h.client, manager, payload, hook.URL() + "/ok", options));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hook.Requests().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(hook.Requests().size(), 1u) << "another destination is served beside the silent one";

  // Ends the two posts in flight; each slot given back then starts a queued post, which sees the
  // ended context and returns without sending.
  posts.Cancel();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((options.budget->InFlight() > 0 || options.budget->Queued() > 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(options.budget->InFlight(), 0u);
  EXPECT_EQ(options.budget->Queued(), 0u);
  EXPECT_EQ(failures, 0) << "posts ended by their job are not its failures";
}

// A refused post reports its failure through the hand-off, on the post's thread, after its
// own lines.
TEST(HandOff, AFailureIsReportedWhenTheLastAttemptEnds) {
  auto [manager, st] = ConfigManager::WithStore(config::BlankConfig(), std::make_shared<kv::NoopKVStore>(),
                                                configmanager::ManagerOptions{});
  ASSERT_TRUE(st);
  testing::Standin hook;
  ASSERT_EQ(hook.Start(), "");
  hook.Script("/refuse", {500});
  WebhookOptions options;
  options.pause = std::chrono::milliseconds(10);
  options.budget = std::make_shared<OutboundBudget>();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> failed;
  // With no ctx given, the hand-off keeps its default background context, which does not end, so
  // the failure is not held back as a cancelled job's would be. The client must be set, or Fire
  // would send the post on the calling thread.
  HandOff h{.client = std::make_shared<http::Client>(), .failed = [&](const Error& err) {
              std::lock_guard lock(mu);
              failed = err.Text();
              cv.notify_all();
            }};
  WebhookPayload payload = {{"message", "m"}};
  // Success here means only that the budget took the post; the refusals come later and reach the
  // test through the callback.
  ASSERT_TRUE(FireWebhook(Context::Background().WithValue(std::string(kHandOffKey), h), *h.client, manager, payload,
                          hook.URL() + "/refuse", options));
  std::unique_lock lock(mu);
  // The callback may already have run before this lock was taken; the predicate sees the stored
  // text and so does not depend on catching the notification.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return failed.has_value(); }));
  EXPECT_EQ(*failed, std::string(kDroppedMessage));
  // The callback comes after the last attempt, so all three requests are already recorded.
  EXPECT_EQ(hook.Requests().size(), 3u);
}

}  // namespace
}  // namespace nta::webhooks
