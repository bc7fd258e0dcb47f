/*
 * Exercises the client through its public interface in two ways: against a live server named by an
 * environment variable, and against an in-process scripted server that can delay, withhold or cut
 * off replies. Tests that need the live server skip when the variable is unset; the scripted ones
 * need only loopback. A scripted test gives the fake server a function from command and connection
 * number to an action, points a client at its address, then checks what the callers got against
 * what the server recorded.
 */
#include "platform/redis/redis.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

namespace nta::redis {
namespace {

using namespace std::chrono_literals;

// Null when NTA_TEST_REDIS is unset or empty, which REQUIRE_REDIS turns into a skip, so the result
// must be tested before use.
std::shared_ptr<Client> TestClient(size_t pool_size = 4) {
  const char* addr = std::getenv("NTA_TEST_REDIS");
  if (!addr || !*addr) return nullptr;
  Options o;
  o.address = addr;
  o.pool_size = pool_size;
  return Client::New(o);
}

// The process id separates test binaries that share a server, and the counter separates calls
// within one process: the second call in process 42, made with "nx", gives redis-test-nx-42-1-.
std::string Prefix(std::string_view test) {
  static std::atomic<int> n{0};
  return fmt::format("redis-test-{}-{}-{}-", test, ::getpid(), n++);
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// only the helper, and the test would go on with a null client.
#define REQUIRE_REDIS(client) \
  if (!(client)) GTEST_SKIP() << "NTA_TEST_REDIS is not set; start the test services"

TEST(RedisClient, GetSetDelEchoAreBinarySafe) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("basic");
  // A value that would be a second command if commands were formatted from text.
  const std::string tricky = std::string("a b\r\nSET ") + p + "injected 1\r\n" + std::string(1, '\0') + "z";
  ASSERT_TRUE(c->Set(ctx, p + "k", tricky));
  auto got = c->Get(ctx, p + "k");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  // The value holds a NUL near its end, so a client that treated it as a C string would lose the
  // tail and fail here.
  EXPECT_EQ(**got, tricky);
  auto injected = c->Get(ctx, p + "injected");
  ASSERT_TRUE(injected);
  EXPECT_FALSE(injected->has_value());

  auto absent = c->Get(ctx, p + "absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto echo = c->Echo(ctx, "ping");
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "ping");

  // DEL counts the keys it removed, not the keys named, so the absent one leaves the count at 1.
  auto del = c->Del(ctx, {p + "k", p + "absent"});
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 1);
}

TEST(RedisClient, SetWithExpiryAndSetNX) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("nx");
  auto first = c->SetNX(ctx, p + "k", "one", 5000ms);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = c->SetNX(ctx, p + "k", "two", 5000ms);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto pttl = c->Do(ctx, {"PTTL", p + "k"});
  ASSERT_TRUE(pttl);
  // PTTL is negative for a key that is absent or has no expiry, so a positive value proves the
  // expiry was set; the upper bound shows it was taken as milliseconds, since 5000 seconds would
  // read as about 5000000.
  EXPECT_GT(pttl->integer, 0);
  EXPECT_LE(pttl->integer, 5000);
  EXPECT_EQ(**c->Get(ctx, p + "k"), "one");
}

TEST(RedisClient, HashSetAndKeys) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("hash");
  auto added = c->HSet(ctx, p + "h", {{"a.b", "1"}, {"c", "2"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2);
  // Field c exists already, so it is overwritten and only d counts as added.
  added = c->HSet(ctx, p + "h", {{"c", "3"}, {"d", "4"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1);
  auto keys = c->HKeys(ctx, p + "h");
  ASSERT_TRUE(keys);
  // HKEYS promises no order, so the names are sorted before the comparison.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"a.b", "c", "d"}));
  auto none = c->HKeys(ctx, p + "none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RedisClient, ServerErrorKeepsConnectionUsable) {
  // With a pool of one, the ECHO after the error has no second connection to go to while the first
  // is in use.
  auto c = TestClient(1);
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("err");
  ASSERT_TRUE(c->Set(ctx, p + "s", "text"));
  auto wrong = c->HKeys(ctx, p + "s");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrServerReply));
  EXPECT_TRUE(wrong.error().Text().starts_with("WRONGTYPE")) << wrong.error().Text();
  auto echo = c->Echo(ctx, "still");
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(*echo, "still");
}

TEST(RedisClient, EvalFallsBackWhenTheScriptIsNotLoaded) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("eval");
  // A script no other test uses, so the server certainly lacks it at first.
  Script script("return {KEYS[1], ARGV[1], '" + p + "'}");
  // The first round has to go through EVAL, which also leaves the script in the server's cache;
  // the second can then succeed by EVALSHA alone. Both must give the same reply.
  for (int i = 0; i < 2; ++i) {
    auto r = c->Eval(ctx, script, {p + "key"}, {"arg"});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->elements.size(), 3u);
    EXPECT_EQ(r->elements[0].str, p + "key");
    EXPECT_EQ(r->elements[1].str, "arg");
  }
}

TEST(RedisClient, PublishSubscribeWithReceiveTimeout) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("pubsub");
  // The server sends one confirmation per channel. Neither may come out of Receive as a message,
  // which the empty first Receive checks.
  auto sub = c->Subscribe(ctx, {p + "a", p + "b"});
  ASSERT_TRUE(sub) << sub.error().Text();
  // A time-out must leave the subscription usable.
  auto nothing = (*sub)->Receive(100ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());

  // Subscribe returned only after the confirmations, so this publish cannot overtake the
  // subscription. The count is exactly 1 because the prefix keeps the channel to this test.
  auto receivers = c->Publish(ctx, p + "b", "hello");
  ASSERT_TRUE(receivers);
  EXPECT_EQ(*receivers, 1);
  auto msg = (*sub)->Receive(2s);
  ASSERT_TRUE(msg) << msg.error().Text();
  ASSERT_TRUE(msg->has_value());
  EXPECT_EQ((*msg)->channel, p + "b");
  EXPECT_EQ((*msg)->payload, "hello");

  auto none = c->Publish(ctx, p + "nobody", "x");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  (*sub)->Close();
}

// Sixteen threads run 50 SET and GET pairs each over at most two connections, so commands of
// different threads share a socket. Failures are counted and asserted after the join, since a
// fatal assertion inside a thread would leave only that thread's function.
TEST(RedisClient, SmallPoolServesManyThreads) {
  auto c = TestClient(2);
  REQUIRE_REDIS(c);
  auto p = Prefix("pool");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // The loop variable is captured by value because it changes while the thread runs; what is
    // captured by reference outlives the join.
    threads.emplace_back([&, t] {
      auto ctx = Context::Background().WithTimeout(20s);
      for (int i = 0; i < 50; ++i) {
        auto key = fmt::format("{}{}-{}", p, t, i);
        if (!c->Set(ctx, key, std::to_string(i))) ++failures;
        auto got = c->Get(ctx, key);
        if (!got || !got->has_value() || **got != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RedisClient, FailuresAreErrors) {
  Options o;
  o.address = "127.0.0.1:1";
  auto c = Client::New(o);
  auto r = c->Echo(Context::Background().WithTimeout(5s), "ping");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("127.0.0.1:1"), std::string::npos) << r.error().Text();

  // A malformed address is not refused by New; it surfaces as the error of the first command.
  o.address = "127.0.0.1:notaport";
  EXPECT_FALSE(Client::New(o)->Echo(Context::Background(), "ping"));

  // The checks above need no server, so only the remainder is skipped without one.
  auto live = TestClient();
  REQUIRE_REDIS(live);
  // The context has expired before the command starts, so even an instant answer must not turn
  // this into a success.
  auto done = Context::Background().WithTimeout(0ms);
  auto late = live->Echo(done, "ping");
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
}

// A scripted server speaking the wire protocol, for what a real server will not do on
// cue: answer late, stay silent, or hang up with commands in flight. It records every
// command it received, per connection.
class FakeServer {
 public:
  // What to do with one command. The bytes go out verbatim, for AnswerThenHangUp too, so they must
  // already be in wire form. The delay blocks the connection's serving thread, so later commands
  // on that connection wait behind it, while other connections go on.
  struct Action {
    enum Kind { Answer, Silent, HangUp, AnswerThenHangUp } kind = Answer;
    std::string bytes;                      // the reply, for Answer
    std::chrono::milliseconds delay{0};     // before answering
  };
  using Script = std::function<Action(const std::vector<std::string>& command, int connection)>;

  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The acceptor
  // starts last, once the listener and the port are set.
  explicit FakeServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "fake server cannot listen";
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  // The threads look at stop_ between polls of 20 ms, so joining takes about that long plus any
  // reply delay being slept out. The listener is closed after the acceptor has ended, so its
  // descriptor is not polled after the number may have been reused.
  ~FakeServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  int Accepted() const { return accepted_.load(); }
  // Connections this server has closed so far.
  int Closed() const { return closed_.load(); }
  // Every command received so far, in arrival order across connections.
  std::vector<std::vector<std::string>> Received() {
    // Returns a copy made under the lock, so a test can look at it while connections still append.
    std::lock_guard guard(mu_);
    return received_;
  }

  // The length counts bytes, so Bulk("slow") is $4\r\nslow\r\n.
  static std::string Bulk(std::string_view s) { return fmt::format("${}\r\n{}\r\n", s.size(), s); }

 private:
  void Accept() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // Numbers connections from 0 in order of arrival; scripts use it to treat the first
      // connection differently from the later ones.
      int index = accepted_++;
      connections_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  // One complete command off the front of `in`, or false when more bytes are needed.
  static bool Take(std::string& in, std::vector<std::string>& command) {
    command.clear();
    // Parsing moves pos and leaves the buffer whole, so that returning false midway keeps the
    // partial command, to be parsed again from its start when more bytes arrive.
    size_t pos = 0;
    // Reads a header such as *2 or $4 and moves pos past its CRLF. Both callers first make sure
    // that pos lies inside the buffer.
    auto line = [&](char mark, long& n) {
      auto end = in.find("\r\n", pos);
      if (end == std::string::npos || in[pos] != mark) return false;
      n = std::stol(in.substr(pos + 1, end - pos - 1));
      pos = end + 2;
      return true;
    };
    long count = 0;
    if (in.empty() || !line('*', count)) return false;
    for (long i = 0; i < count; ++i) {
      long n = 0;
      // The payload is cut by its length, not by looking for CRLF, so it may hold any bytes. The 2
      // is its closing CRLF: in *2\r\n$4\r\nECHO\r\n the data starts at 8, and 8 + 4 + 2 = 14
      // bytes must be there.
      if (pos >= in.size() || !line('$', n) || in.size() < pos + size_t(n) + 2) return false;
      command.push_back(in.substr(pos, size_t(n)));
      pos += size_t(n) + 2;
    }
    in.erase(0, pos);
    return true;
  }

  // Serves one connection until the peer closes, a script hangs up or the server stops. One read
  // may bring several pipelined commands or only part of one, so bytes gather in a buffer and the
  // inner loop takes out each complete command.
  void Serve(int fd, int index) {
    std::string in;
    char buf[65536];
    bool silent = false;
    while (!stop_) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      std::vector<std::string> command;
      bool hang_up = false;
      while (!hang_up && Take(in, command)) {
        {
          // Recorded before the script runs and before any delay, so a test can see that a command
          // has arrived while its answer is still held back.
          std::lock_guard guard(mu_);
          received_.push_back(command);
        }
        Action action = script_(command, index);
        if (action.kind == Action::HangUp || action.kind == Action::AnswerThenHangUp) hang_up = true;
        // Silence lasts: after it no later command on this connection is answered, whatever its
        // action says, though commands are still recorded and a hang-up still ends the connection.
        if (action.kind == Action::Silent) silent = true;
        // For HangUp, continue leads back to the loop condition, which ends the loop because
        // hang_up is set.
        if (silent || action.kind == Action::HangUp) continue;
        if (action.delay > std::chrono::milliseconds(0)) std::this_thread::sleep_for(action.delay);
        (void)!::send(fd, action.bytes.data(), action.bytes.size(), MSG_NOSIGNAL);
      }
      if (hang_up) break;
    }
    ::close(fd);
    // Counted after the close, so a test that sees the number rise knows the socket is already
    // closed.
    ++closed_;
  }

  // Called from each connection's thread without a lock, so a script that keeps state across
  // connections needs atomics or a lock of its own.
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
  // Guards received_ alone; the counters are atomics.
  std::mutex mu_;
  std::vector<std::vector<std::string>> received_;
};

// Answers ECHO with its message and anything else with +OK.
FakeServer::Action EchoAll(const std::vector<std::string>& command, int) {
  if (command.size() == 2 && command[0] == "ECHO") return {FakeServer::Action::Answer, FakeServer::Bulk(command[1])};
  return {FakeServer::Action::Answer, "+OK\r\n"};
}

// The I/O time-out stays at its default of 3 s. Scripted delays must stay below it, or a late
// reply becomes a failed connection.
Options FakeOptions(const FakeServer& server, size_t pool_size = 4) {
  Options o;
  o.address = server.Address();
  o.pool_size = pool_size;
  return o;
}

// Counts exact matches, which tells a command sent once from one never sent or sent again.
size_t CountEchoes(const std::vector<std::vector<std::string>>& received, std::string_view message) {
  return std::count_if(received.begin(), received.end(), [&](const auto& c) {
    return c.size() == 2 && c[0] == "ECHO" && c[1] == message;
  });
}

TEST(RedisClient, ThreadsShareFewConnectionsAndGetTheirOwnReplies) {
  FakeServer server(EchoAll);
  // Asks for a connection per thread; the cap of 8 on the pool is what makes fewer connections
  // than threads certain.
  auto c = Client::New(FakeOptions(server, 16));
  constexpr int kThreads = 16, kEach = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = Context::Background().WithTimeout(20s);
      for (int i = 0; i < kEach; ++i) {
        // Unique per thread and round, so a reply handed to the wrong caller cannot pass for the
        // right one.
        auto message = fmt::format("t{}-{}", t, i);
        auto got = c->Echo(ctx, message);
        if (!got || *got != message) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Sixteen threads at once, yet fewer connections than threads, each command sent once.
  EXPECT_GE(server.Accepted(), 1);
  EXPECT_LT(server.Accepted(), kThreads);
  // 16 × 200 = 3200. A repeated command would raise the count, and so would a handshake command,
  // which these options, with no password and database 0, do not call for.
  EXPECT_EQ(server.Received().size(), size_t(kThreads * kEach));
}

TEST(RedisClient, ACommandWhoseDeadlinePassesWhileQueuedIsNeverSent) {
  // The dial's AUTH is answered late, so commands queue behind it.
  FakeServer server([](const std::vector<std::string>& command, int connection) {
    if (command[0] == "AUTH") return FakeServer::Action{FakeServer::Action::Answer, "+OK\r\n", 1000ms};
    return EchoAll(command, connection);
  });
  Options o = FakeOptions(server, 1);
  o.password = "secret";
  auto c = Client::New(o);
  auto start = std::chrono::steady_clock::now();
  // Gives up about 900 ms before the AUTH answer, while its command is still unwritten.
  auto late = c->Echo(Context::Background().WithTimeout(100ms), "too-late");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().Text();
  EXPECT_LT(waited, 900ms);  // well before the AUTH answer

  // Waits for the dial the first caller left behind instead of starting another, which the single
  // accepted connection confirms.
  auto next = c->Echo(Context::Background().WithTimeout(5s), "next");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(*next, "next");
  auto received = server.Received();
  EXPECT_EQ(CountEchoes(received, "too-late"), 0u);
  EXPECT_EQ(CountEchoes(received, "next"), 1u);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(RedisClient, ALateReplyGoesToTheCommandThatGaveUpNotTheNextOne) {
  FakeServer server([](const std::vector<std::string>& command, int connection) {
    if (command.size() == 2 && command[1] == "slow")
      return FakeServer::Action{FakeServer::Action::Answer, FakeServer::Bulk("slow"), 300ms};
    return EchoAll(command, connection);
  });
  auto c = Client::New(FakeOptions(server, 1));
  // The command is on the wire when its caller leaves at 100 ms, so the reply still comes at about
  // 300 ms. It has to be read and dropped, or the next caller would receive "slow".
  auto slow = c->Echo(Context::Background().WithTimeout(100ms), "slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().Text();
  // Two rounds, because a stream shifted by one reply would also hand the second caller the first
  // one's answer.
  for (auto message : {"after-1", "after-2"}) {
    auto got = c->Echo(Context::Background().WithTimeout(5s), message);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, message);
  }
  // Giving up on one command leaves the connection in use.
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(CountEchoes(server.Received(), "slow"), 1u);
}

TEST(RedisClient, AHangUpFailsEveryCommandInFlightOnceAndTheNextDialsAgain) {
  // The first connection takes eight commands, answers none and hangs up; later ones answer.
  constexpr int kThreads = 8;
  std::atomic<int> seen{0};
  FakeServer server([&](const std::vector<std::string>& command, int connection) {
    if (connection == 0) {
      // The counter reaches 8 for one command only, so the hang-up comes when all eight are in
      // flight. Hanging up sooner would let the remaining callers dial again and succeed.
      return ++seen == kThreads ? FakeServer::Action{FakeServer::Action::HangUp}
                                : FakeServer::Action{FakeServer::Action::Silent};
    }
    return EchoAll(command, connection);
  });
  auto c = Client::New(FakeOptions(server, 1));
  std::vector<Result<std::string>> results(kThreads, Fail("not run"));
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that no longer grows, so the results need
  // no lock and are read after the join.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { results[t] = c->Echo(Context::Background().WithTimeout(10s), fmt::format("m{}", t)); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_FALSE(Is(r.error(), ErrServerReply));
    EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded)) << "failed by the hang-up, not by waiting: " << r.error().Text();
    EXPECT_NE(r.error().Text().find(server.Address()), std::string::npos) << r.error().Text();
  }
  auto again = c->Echo(Context::Background().WithTimeout(5s), "again");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "again");
  EXPECT_EQ(server.Accepted(), 2);
  auto received = server.Received();
  // A command that failed in flight may already have been carried out, so the client must not
  // repeat it on its own; a count of 2 would show that it did.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(CountEchoes(received, fmt::format("m{}", t)), 1u);
}

TEST(RedisClient, ASilentServerFailsCommandsAfterTheIOTimeoutAndIsDropped) {
  FakeServer server([](const std::vector<std::string>& command, int connection) {
    if (connection == 0) return FakeServer::Action{FakeServer::Action::Silent};
    return EchoAll(command, connection);
  });
  Options o = FakeOptions(server, 1);
  o.io_timeout = 200ms;
  auto c = Client::New(o);
  auto start = std::chrono::steady_clock::now();
  // The background context has no deadline, so only the I/O time-out can end this wait, and the
  // error must say so.
  auto r = c->Echo(Context::Background(), "ping");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_GE(waited, 190ms);
  // Also below the default I/O time-out of 3 s, so a client that ignored the option would fail
  // here.
  EXPECT_LT(waited, 2s);
  auto next = c->Echo(Context::Background().WithTimeout(5s), "next");
  ASSERT_TRUE(next) << next.error().Text();
  // A new connection was dialled. On the old one, a late answer to "ping" could still arrive ahead
  // of the reply to "next".
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(RedisClient, ACallerThatGivesUpPassesTheReadingOnToTheNextCallerOfItsConnection) {
  // Replies come in order: the second command's reply waits behind the slow one, which
  // its caller gave up on meanwhile.
  FakeServer server([](const std::vector<std::string>& command, int connection) {
    if (command.size() == 2 && command[1] == "slow")
      return FakeServer::Action{FakeServer::Action::Answer, FakeServer::Bulk("slow"), 400ms};
    return EchoAll(command, connection);
  });
  auto c = Client::New(FakeOptions(server, 1));
  // Without this the slow caller could spend its 100 ms on the dial instead of on waiting for its
  // reply.
  ASSERT_TRUE(c->Echo(Context::Background().WithTimeout(5s), "warm"));  // dialled
  Result<std::string> slow = Fail("not run"), behind = Fail("not run");
  std::thread first([&] { slow = c->Echo(Context::Background().WithTimeout(100ms), "slow"); });
  // Queued behind the slow command on the one connection.
  for (int i = 0; i < 200 && CountEchoes(server.Received(), "slow") == 0; ++i) std::this_thread::sleep_for(1ms);
  // Its reply sits behind the slow one. Once the first caller leaves at 100 ms, somebody else has
  // to read the slow reply at about 400 ms, drop it and go on to this one.
  std::thread second([&] { behind = c->Echo(Context::Background().WithTimeout(5s), "behind"); });
  first.join();
  second.join();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().Text();
  ASSERT_TRUE(behind) << behind.error().Text();
  EXPECT_EQ(*behind, "behind");
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(RedisClient, AConnectionTheServerClosedWhileIdleIsNotUsedAgain) {
  // The first connection answers one command, then the server closes it.
  FakeServer server([](const std::vector<std::string>& command, int connection) {
    if (connection == 0) return FakeServer::Action{FakeServer::Action::AnswerThenHangUp, FakeServer::Bulk(command[1])};
    return EchoAll(command, connection);
  });
  auto c = Client::New(FakeOptions(server, 1));
  auto one = c->Echo(Context::Background().WithTimeout(5s), "one");
  ASSERT_TRUE(one) << one.error().Text();
  // The server has closed the idle connection (on loopback its end reaches the client
  // as the close returns).
  for (int i = 0; i < 500 && server.Closed() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The close must be complete before the next command; otherwise that command might be written to
  // a connection still being closed, which is a different case.
  ASSERT_EQ(server.Closed(), 1);
  auto two = c->Echo(Context::Background().WithTimeout(5s), "two");
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(*two, "two");
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(CountEchoes(server.Received(), "two"), 1u);
}

// On Linux, /proc/self/task has one entry per thread of the process besides the dot entries. The
// result is 0 when the directory cannot be opened.
size_t ThreadsOfProcess() {
  size_t n = 0;
  if (auto* dir = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// Connections opened by a burst of callers (a peer that recovered, a busy moment) are
// closed once idle for the idle time-out, and their threads end, with no further command
// to find them stale; the next command dials anew.
TEST(RedisClient, IdleConnectionsAreClosedAndTheirThreadsEndAfterTheIdleTimeOut) {
  FakeServer server([](const std::vector<std::string>& command, int connection) {
    auto action = EchoAll(command, connection);
    action.delay = 200ms;  // the callers overlap, each on a connection of its own
    return action;
  });
  // Taken once the fake server's acceptor runs but before there is a client. The server's serving
  // threads end when their connections close, so the count can come back to this value although
  // they are joined later.
  const size_t threads_before = ThreadsOfProcess();
  Options o = FakeOptions(server, 4);
  o.idle_timeout = 300ms;
  auto c = Client::New(o);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] {
      if (!c->Echo(Context::Background().WithTimeout(5s), fmt::format("burst{}", i))) ++failures;
    });
  for (auto& t : callers) t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(server.Accepted(), 3);
  // Checked right after the burst, within the 300 ms idle time-out, to show that connections are
  // not closed as soon as their command is done.
  EXPECT_EQ(server.Closed(), 0);
  // Waits up to about 3 s for both signs, since the server may see the close before the client's
  // thread has left the process.
  for (int i = 0; i < 300 && (server.Closed() < 3 || ThreadsOfProcess() > threads_before); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.Closed(), 3);
  EXPECT_LE(ThreadsOfProcess(), threads_before);
  auto again = c->Echo(Context::Background().WithTimeout(5s), "again");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "again");
  EXPECT_EQ(server.Accepted(), 4);
}

TEST(RedisClient, LargeValuesBesideSmallCommands) {
  auto c = TestClient(2);
  REQUIRE_REDIS(c);
  auto p = Prefix("large");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Threads 1, 3 and 5 use values of 3 MiB plus the round number, 3145728 to 3145730 bytes;
  // threads 0, 2 and 4 use 20 bytes. All six share at most two connections.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = Context::Background().WithTimeout(30s);
      // Seeded with the thread number, so each run sends the same bytes and a failure can be
      // repeated.
      std::mt19937 rng(t);
      for (int i = 0; i < 3; ++i) {
        // Large ones fill the socket buffers both ways; small ones queue behind them.
        std::string value(t % 2 ? 3 * 1024 * 1024 + i : 20, '\0');
        for (auto& ch : value) ch = char(rng());
        auto key = fmt::format("{}{}-{}", p, t, i);
        if (!c->Set(ctx, key, value)) ++failures;
        auto got = c->Get(ctx, key);
        if (!got || !got->has_value() || **got != value) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RedisClient, CloseEndsTheConnectionsAndRefusesLaterCommands) {
  FakeServer server(EchoAll);
  auto c = Client::New(FakeOptions(server, 2));
  // Opens a connection first, so that Close has one to end.
  ASSERT_TRUE(c->Echo(Context::Background().WithTimeout(5s), "before"));
  c->Close();
  auto after = c->Echo(Context::Background().WithTimeout(5s), "after");
  ASSERT_FALSE(after);
  // The exact text tells this refusal from a dial or I/O error, which would also make the command
  // fail.
  EXPECT_EQ(after.error().Text(), "redis: client is closed");
  EXPECT_EQ(CountEchoes(server.Received(), "after"), 0u);
}

TEST(RedisClient, WrongPasswordFails) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  Options o = c->options();
  o.password = "not-the-password";
  auto r = Client::New(o)->Echo(Context::Background().WithTimeout(5s), "ping");
  // The test server has no password: AUTH is refused.
  ASSERT_FALSE(r);
  // A refusal during the dial must reach the caller as the server's own reply, not as a connection
  // failure.
  EXPECT_TRUE(Is(r.error(), ErrServerReply));
}

}  // namespace
}  // namespace nta::redis
