// A distributed lock on one Redis server.
//
// The lock is the key named like the lock, holding a random token (16 bytes from a
// cryptographic source, standard Base64) drawn anew for every acquisition. Release and
// extension each run as one Lua script and act only while the key still holds our
// token, so a holder whose lock expired cannot free or prolong somebody else's.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/redis/redis.h"

namespace nta::redis {

struct LockOptions {
  std::chrono::milliseconds expiry{8000};
  int tries = 32;
  // Pause before every attempt but the first: min_delay plus a random 0..(jitter-1) ms.
  std::chrono::milliseconds min_delay{50};
  std::chrono::milliseconds jitter{200};
  // Clock drift allowance, as a fraction of the expiry.
  double drift_factor = 0.01;
};

// The acquisition ran out of attempts while the lock was held elsewhere.
extern const Error ErrLockNotObtained;

class Mutex {
 public:
  Mutex(std::shared_ptr<Client> client, std::string name, LockOptions options);

  // Acquires the lock within ctx (up to `tries` attempts). A store error ends it at once.
  Status LockContext(const Context& ctx);
  // Deletes the key if it still holds our token: true when deleted, false when the lock
  // had expired or belongs to somebody else.
  Result<bool> UnlockContext(const Context& ctx);
  // Resets the expiry if the key still holds our token: false when it was no longer ours.
  Result<bool> ExtendContext(const Context& ctx);

  const std::string& Name() const { return name_; }
  // The token of the current (or last) acquisition.
  std::string Value() const;
  // Until when the lock is certainly ours (steady clock).
  std::chrono::steady_clock::time_point Until() const;

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
  LockOptions options_;
  mutable std::mutex mu_;
  std::string value_;
  std::chrono::steady_clock::time_point until_{};
};

// Makes locks over one client.
class Locker {
 public:
  explicit Locker(std::shared_ptr<Client> client, LockOptions options = {})
      : client_(std::move(client)), options_(options) {}
  std::shared_ptr<Mutex> NewMutex(std::string name) const {
    return std::make_shared<Mutex>(client_, std::move(name), options_);
  }
  const LockOptions& options() const { return options_; }

 private:
  std::shared_ptr<Client> client_;
  LockOptions options_;
};

// A fresh lock token: 16 random bytes in standard Base64 (24 characters).
Result<std::string> NewLockToken();

}  // namespace nta::redis
