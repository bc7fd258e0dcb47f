// Subscriptions: each on a connection of its own, dialled for it and read by its owner.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/redis/connection.h"
#include "platform/redis/redis.h"

namespace nta::redis {

namespace {


using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

using detail::ContextPtr;
using detail::ReplyPtr;

// Used by one caller at a time, as nothing here locks. A null c_ means closed, whether by Close or
// by a failure, and Receive then fails at its first check.
class SubscriptionImpl final : public Subscription {
 public:
  SubscriptionImpl(ContextPtr c, std::string address) : c_(std::move(c)), address_(std::move(address)) {}

  Result<std::optional<Message>> Receive(milliseconds timeout) override {
    if (!c_) return Fail("redis: subscription is closed");
    // One deadline for the whole call, so skipped replies and partial reads do not restart the
    // wait.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // Buffered replies are taken before polling: one read may bring several messages, and poll
      // would not report those again. A null raw means no complete reply is buffered.
      void* raw = nullptr;
      if (redisGetReplyFromReader(c_.get(), &raw) != REDIS_OK) return Fail(Broken());
      if (raw) {
        ReplyPtr reply(raw);
        auto* r = static_cast<redisReply*>(raw);
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[0]->type == REDIS_REPLY_STRING &&
            std::string_view(r->element[0]->str, r->element[0]->len) == "message") {
          // Copied by length, so payloads may hold NUL bytes, and copied before the reply is freed
          // on return.
          return Message{std::string(r->element[1]->str, r->element[1]->len),
                         std::string(r->element[2]->str, r->element[2]->len)};
        }
        continue;  // confirmations and pongs
      }
      auto left = duration_cast<milliseconds>(deadline - Clock::now());
      // Checked after the buffer, so even a zero time-out returns a message that was already read.
      if (left <= milliseconds(0)) return std::optional<Message>();
      pollfd pfd{c_->fd, POLLIN, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (n == 0) return std::optional<Message>();
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("redis {}: poll: {}", address_, std::strerror(errno)));
      }
      if (redisBufferRead(c_.get()) != REDIS_OK) return Fail(Broken());
    }
  }

  void Close() override { c_.reset(); }

 private:
  // Builds the text before the reset, because errstr lives in the context that the reset frees.
  Error Broken() {
    Error err(fmt::format("redis {}: subscription: {}", address_, c_->errstr[0] ? c_->errstr : "connection lost"));
    c_.reset();
    return err;
  }

  ContextPtr c_;
  std::string address_;
};

}  // namespace

Result<std::unique_ptr<Subscription>> Client::Subscribe(const Context& ctx, const std::vector<std::string>& channels) {
  // Checked before dialling, since the server rejects SUBSCRIBE without a channel.
  if (channels.empty()) return Fail("redis: subscribe needs a channel");
  auto c = detail::Dial(ctx, options_);
  NTA_TRY(c);
  std::vector<std::string> argv{"SUBSCRIBE"};
  argv.insert(argv.end(), channels.begin(), channels.end());
  bool broken = false;
  // The reply to SUBSCRIBE is the first confirmation; the others follow one per channel.
  auto first = detail::Exec(c->get(), ctx, options_, argv, broken);
  NTA_TRY(first);
  // With three channels this reads two more confirmations. Left unread, they would only be skipped
  // by Receive, but a publish could then come before the server had confirmed every channel.
  for (size_t i = 1; i < channels.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c->get(), &raw) != REDIS_OK) return Fail(detail::IOError(ctx, options_.address, c->get()));
    ReplyPtr reply(raw);
  }
  return std::unique_ptr<Subscription>(new SubscriptionImpl(std::move(*c), options_.address));
}

}  // namespace nta::redis
