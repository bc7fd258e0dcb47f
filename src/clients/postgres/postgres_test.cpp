#include "clients/postgres/postgres.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace nta::clients::postgres {
namespace {

using namespace std::chrono_literals;

config::DatabaseConfig Settings(std::string host, uint16_t port, std::string user, std::string password,
                                std::string database) {
  config::DatabaseConfig db;
  db.Host = std::move(host);
  db.Port = port;
  db.User = std::move(user);
  db.Password = std::move(password);
  db.Database = std::move(database);
  return db;
}

TEST(ConnectionURI, EncodesWhereTheSyntaxRequires) {
  struct Case {
    config::DatabaseConfig db;
    std::string want;
  };
  const Case cases[] = {
      {Settings("db1", 5432, "nta", "Secret123", "nta"), "postgresql://nta:Secret123@db1:5432/nta"},
      {Settings("h", 5433, "a-b.c_d~e", "x", "n"), "postgresql://a-b.c_d~e:x@h:5433/n"},
      {Settings("h", 5432, "u@x", "p@s/s?", "db/x?#"), "postgresql://u%40x:p%40s%2Fs%3F@h:5432/db%2Fx%3F%23"},
      {Settings("h", 1, "u", "a:b%c d", "d"), "postgresql://u:a%3Ab%25c%20d@h:1/d"},
      {Settings("::1", 5432, "u", "p", "d"), "postgresql://u:p@[::1]:5432/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionURI(c.db), c.want);
}

// A minimal server that asks for a clear-text password and records what it got, so the
// password's way through the address can be checked whatever the real server's auth.
class PasswordCatcher {
 public:
  PasswordCatcher() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PasswordCatcher() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string password() {
    std::lock_guard g(mu_);
    return password_;
  }
  std::string startup() {
    std::lock_guard g(mu_);
    return startup_;
  }

 private:
  static bool ReadN(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      uint32_t len = 0;
      if (ReadN(c, &len, 4)) {
        std::string body(ntohl(len) - 4, '\0');
        if (ReadN(c, body.data(), body.size())) {
          uint32_t code = ntohl(*reinterpret_cast<uint32_t*>(body.data()));
          if (code == 80877103) {  // SSLRequest: refuse, then the startup follows
            ::write(c, "N", 1);
            if (ReadN(c, &len, 4)) {
              body.assign(ntohl(len) - 4, '\0');
              ReadN(c, body.data(), body.size());
            }
          }
          {
            std::lock_guard g(mu_);
            startup_ = body;
          }
          const unsigned char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
          ::write(c, ask, sizeof ask);
          char type = 0;
          if (ReadN(c, &type, 1) && type == 'p' && ReadN(c, &len, 4)) {
            std::string pw(ntohl(len) - 4, '\0');
            if (ReadN(c, pw.data(), pw.size())) {
              std::lock_guard g(mu_);
              password_ = pw.substr(0, pw.find('\0'));
            }
          }
          const char err[] = "E\0\0\0\x1bSFATAL\0C28P01\0Mno thanks\0\0";
          ::write(c, err, sizeof err - 1);
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string password_, startup_;
};

TEST(NewClient, PasswordWithUriCharactersReachesTheServerAsConfigured) {
  PasswordCatcher server;
  auto client = NewClient(Context::Background().WithTimeout(10s),
                          Settings("127.0.0.1", server.port(), "us@r", "p@s/s?", "d/b"));
  ASSERT_FALSE(client);  // the catcher refuses every login
  EXPECT_EQ(server.password(), "p@s/s?");
  const std::string startup = server.startup();
  EXPECT_NE(startup.find(std::string("user\0us@r\0", 10)), std::string::npos);
  EXPECT_NE(startup.find(std::string("database\0d/b\0", 13)), std::string::npos);
}

TEST(NewClient, UnreachableServerFailsWithinTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto client = NewClient(Context::Background().WithTimeout(5s), Settings("127.0.0.1", 1, "u", "p", "d"));
  ASSERT_FALSE(client);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The password never shows in the error.
  EXPECT_EQ(client.error().Text().find("postgresql://"), std::string::npos) << client.error().Text();
}

TEST(NewClient, RoleWithSpecialPasswordConnectsAndPings) {
  const char* port_text = std::getenv("NTA_TEST_PG_PORT");
  if (!port_text || !*port_text) GTEST_SKIP() << "NTA_TEST_PG_PORT is not set; start the test services";
  const auto port = static_cast<uint16_t>(std::atoi(port_text));
  auto ctx = Context::Background().WithTimeout(30s);
  auto admin = NewClient(ctx, Settings("127.0.0.1", port, "postgres", "", "nta_test"));
  ASSERT_TRUE(admin) << admin.error().Text();
  ASSERT_TRUE(admin->Ping(ctx));

  const std::string suffix = std::to_string(::getpid());
  const std::string role = "nta r@le/" + suffix + "?";
  const std::string database = "nta d/b?" + suffix;
  auto conn = admin->Inner->Acquire(ctx);
  ASSERT_TRUE(conn);
  // Identifiers cannot be parameters; these are the test's own constants, quoted.
  ASSERT_TRUE(conn->Exec(ctx, "CREATE ROLE \"" + role + "\" LOGIN PASSWORD 'p@s/s?'"));
  ASSERT_TRUE(conn->Exec(ctx, "CREATE DATABASE \"" + database + "\" OWNER \"" + role + "\""));

  {
    auto client = NewClient(ctx, Settings("127.0.0.1", port, role, "p@s/s?", database));
    ASSERT_TRUE(client) << client.error().Text();
    auto ping = client->Ping(ctx);
    EXPECT_TRUE(ping) << ping.error().Text();
    auto c = client->Inner->Acquire(ctx);
    ASSERT_TRUE(c);
    auto row = c->QueryRow(ctx, "SELECT current_user, current_database()");
    ASSERT_TRUE(row);
    std::string user, db;
    ASSERT_TRUE(row->Scan(&user, &db));
    EXPECT_EQ(user, role);
    EXPECT_EQ(db, database);
    client->Inner->Close();
  }
  EXPECT_TRUE(conn->Exec(ctx, "DROP DATABASE \"" + database + "\" WITH (FORCE)"));
  EXPECT_TRUE(conn->Exec(ctx, "DROP ROLE \"" + role + "\""));
}

}  // namespace
}  // namespace nta::clients::postgres
