/*
 * Implements a Redis lock as a key that expires by itself and is changed afterwards only by
 * scripts comparing its token. LockContext stores a new token, then retries a set-if-absent;
 * UnlockContext and ExtendContext later send that stored token. The mutex guards just the token
 * and the validity time, and is not held during calls to Redis.
 */
#include "platform/redis/lock.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>

namespace nta::redis {

const Error ErrLockNotObtained = Error::Sentinel("redis: failed to acquire lock");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Comparing and deleting in one script is atomic; with separate commands the key could expire in
// between and another holder's lock be deleted. The object is never destroyed, so it stays usable
// during program exit.
const Script& ReleaseScript() {
  static const Script* s = new Script(R"(if redis.call("GET", KEYS[1]) == ARGV[1] then
  return redis.call("DEL", KEYS[1])
else
  return 0
end)");
  return *s;
}

const Script& ExtendScript() {
  static const Script* s = new Script(R"(if redis.call("GET", KEYS[1]) == ARGV[1] then
  return redis.call("PEXPIRE", KEYS[1], ARGV[2])
else
  return 0
end)");
  return *s;
}

milliseconds Pause(const LockOptions& o) {
  thread_local std::mt19937 rng{std::random_device{}()};
  // Without jitter the range below would be invalid. With 50 ms and a jitter of 200 the pause is
  // 50 to 249 ms.
  if (o.jitter <= milliseconds(0)) return o.min_delay;
  std::uniform_int_distribution<long> dist(0, o.jitter.count() - 1);
  return o.min_delay + milliseconds(dist(rng));
}

}  // namespace

Result<std::string> NewLockToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("redis lock: no random bytes for the token");
  // 16 bytes encode to 24 characters, plus the terminating NUL that EVP_EncodeBlock writes but
  // does not count.
  unsigned char out[25];
  int n = EVP_EncodeBlock(out, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

Mutex::Mutex(std::shared_ptr<Client> client, std::string name, LockOptions options)
    : client_(std::move(client)), name_(std::move(name)), options_(options) {}

std::string Mutex::Value() const {
  std::lock_guard g(mu_);
  return value_;
}

Clock::time_point Mutex::Until() const {
  std::lock_guard g(mu_);
  return until_;
}

Status Mutex::LockContext(const Context& ctx) {
  auto token = NewLockToken();
  NTA_TRY(token);
  {
    std::lock_guard g(mu_);
    // Stored before the first attempt, so Value() already returns the new token while the attempts
    // run.
    value_ = *token;
  }
  const auto drift = milliseconds(static_cast<long>(options_.expiry.count() * options_.drift_factor));
  for (int attempt = 0; attempt < options_.tries; ++attempt) {
    if (attempt > 0 && !ctx.SleepFor(Pause(options_))) return Fail(ctx.Err().error());
    // Read before the request: the server starts the expiry later than this, so counting from here
    // never overestimates the time left.
    auto start = Clock::now();
    auto set = client_->SetNX(ctx, name_, *token, options_.expiry);
    NTA_TRY(set);
    if (*set) {
      // With an expiry of 8000 ms and a drift factor of 0.01, the lock counts as ours for 7920 ms
      // from `start`.
      auto until = start + options_.expiry - drift;
      if (Clock::now() < until) {
        std::lock_guard g(mu_);
        until_ = until;
        return {};
      }
    }
    // Taken too slowly to be safe, or held elsewhere: give back whatever is ours.
    (void)client_->Eval(ctx, ReleaseScript(), {name_}, {*token});
  }
  return Fail(Error(fmt::format("Failed to acquire lock {} after {} attempts", name_, options_.tries),
                    ErrLockNotObtained));
}

Result<bool> Mutex::UnlockContext(const Context& ctx) {
  auto r = client_->Eval(ctx, ReleaseScript(), {name_}, {Value()});
  NTA_TRY(r);
  return r->integer > 0;
}

Result<bool> Mutex::ExtendContext(const Context& ctx) {
  auto start = Clock::now();
  auto r = client_->Eval(ctx, ExtendScript(), {name_}, {Value(), std::to_string(options_.expiry.count())});
  NTA_TRY(r);
  // The key is gone or carries another token, so `until_` keeps its earlier value.
  if (r->integer <= 0) return false;
  const auto drift = milliseconds(static_cast<long>(options_.expiry.count() * options_.drift_factor));
  std::lock_guard g(mu_);
  // The full expiry runs again from this call; it is not added to the time that was left.
  until_ = start + options_.expiry - drift;
  return true;
}

}  // namespace nta::redis
