// A Redis client: commands in argv form only, over a few shared connections.
//
// Commands are never formatted from text, so values cannot change what a command does.
// A caller that finds a connection no one is on writes and reads on it itself; callers
// that share a connection pipeline on it, replies matched in order. Each connection has a
// thread of its own (dial, large writes, replies of callers that gave up), owned and
// joined by the client. Each command is bounded by the shorter of the context's deadline
// and the I/O time-out; one whose deadline passes before it was written is never sent. A
// connection that saw an I/O failure is dropped, never reused, and every command waiting
// on it fails. A connection idle for the idle time-out is closed by its own thread, which
// then ends, so that a burst's connections go back without a further command. Pub/sub
// runs on a connection of its own, outside the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace nta::redis {

struct Options {
  std::string address = "127.0.0.1:6379";  // host:port, or [v6-address]:port
  std::string password;
  int db = 0;
  // The most connections the commands are spread over (at most 8; callers beyond that
  // share them and pipeline).
  size_t pool_size = 10;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds io_timeout{3000};
  // A connection this long without a command is closed, and its thread ends.
  std::chrono::milliseconds idle_timeout{10000};
};

struct Reply {
  enum class Type { Nil, Status, String, Integer, Array };
  Type type = Type::Nil;
  std::string str;  // Status and String
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::Nil; }
};

// The cause of every error the server answered with (an error reply such as WRONGTYPE);
// the error's own text is the server's.
extern const Error ErrServerReply;
// The cause of a GET of an absent key where the caller asked for a value (GetRequired).
extern const Error ErrNil;

struct Message {
  std::string channel;
  std::string payload;
};

// A subscription on its own connection.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // The next message, or nullopt when none arrived within `timeout`. A failed connection
  // is an error; the subscription is then unusable.
  virtual Result<std::optional<Message>> Receive(std::chrono::milliseconds timeout) = 0;
  virtual void Close() = 0;
};

// A Lua script run with EVALSHA, falling back to EVAL when the server lacks it.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& Source() const { return source_; }
  const std::string& Sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

class Client {
 public:
  // Makes the client; connections are dialled on first use.
  static std::shared_ptr<Client> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // One command in argv form.
  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& argv);

  // GET: nullopt when the key is absent.
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key);
  // SET without expiry (or with one, in milliseconds, when positive).
  Status Set(const Context& ctx, std::string_view key, std::string_view value,
             std::chrono::milliseconds expiry = std::chrono::milliseconds(0));
  // SET NX PX: true when the key was set.
  Result<bool> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                     std::chrono::milliseconds expiry);
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys);
  Result<std::string> Echo(const Context& ctx, std::string_view message);
  // PUBLISH: the number of receivers.
  Result<int64_t> Publish(const Context& ctx, std::string_view channel, std::string_view message);
  // HSET key field value [field value ...]: the number of fields added.
  Result<int64_t> HSet(const Context& ctx, std::string_view key,
                       const std::vector<std::pair<std::string, std::string>>& fields);
  Result<std::vector<std::string>> HKeys(const Context& ctx, std::string_view key);
  Result<Reply> Eval(const Context& ctx, const Script& script, const std::vector<std::string>& keys,
                     const std::vector<std::string>& args);

  // SUBSCRIBE on a new connection; returns once the server confirmed every channel.
  Result<std::unique_ptr<Subscription>> Subscribe(const Context& ctx, const std::vector<std::string>& channels);

  // Refuses further commands and closes the connections once the commands in flight on
  // them are answered (or time out).
  void Close();

 private:
  explicit Client(Options options);
  struct Pool;
  Options options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace nta::redis
