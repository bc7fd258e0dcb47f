// The whole server in this process: built from a configuration file, serving on free
// loopback ports, stopped through its composition root, with every thread it started
// joined afterwards.
#include "cmd/server/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/client/client.h"
#include "utils/gzip.h"

namespace nta::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks the kernel for an unused loopback port: addr is zeroed, so sin_port stays 0 and bind picks
// a free one.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // bind does not write the chosen port back, so getsockname reads it; it arrives in network byte
  // order, hence ntohs on return.
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string ThreadNames() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    // A thread can exit between the listing and this open; name then stays empty and only a space
    // is added.
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out += name + " ";
  }
  return out;
}

// Linux keeps one directory per live thread of the process here, so the entry count is the thread
// count.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The limit decides whether another attempt begins, not how long one lasts: a slow ok() can
// overrun it.
bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so a condition met during the final sleep still counts.
  return ok();
}

// Calls Load and Serve directly, because RunServerCommand ends the process once a listener stops,
// and the checks after Stop could then not run.
TEST(Server, StartsServesAndStopsInProcessJoiningEveryThread) {
  // The process id keeps concurrent runs apart; remove_all clears what an earlier run with the
  // same id left.
  fs::path dir = fs::temp_directory_path() / fmt::format("nta-server-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // With a metrics port that differs from the query port, RunServer starts a separate metrics
  // listener instead of leaving those routes to the query one.
  int query = FreePort(), metrics = FreePort(), upload = FreePort();
  {
    std::ofstream f(dir / "config.yaml");
    f << "unique_application_id: 3f0c2a6e-8d1b-4c7a-9e55-0b6d2f4a7c11\n"
         "admin: {log_level: info, prometheus: {namespace: nta}}\n"
         "database: {enabled: false}\n"
         "auth0: {enabled: false}\n"
         "http:\n"
         "  upload: {host: 127.0.0.1, port: " << upload << ", no_tls: true, enabled: true}\n"
         "  query: {host: 127.0.0.1, port: " << query << ", no_tls: true, enabled: true}\n"
         "  metrics: {host: 127.0.0.1, port: " << metrics << ", no_tls: true, enabled: true}\n"
         "  admin: {enabled: false}\n"
         "backends:\n"
         "  os: {enabled: false}\n"
         "  elasticsearch: {enabled: false}\n"
         "  redis: {enabled: false}\n"
         "  nta: {enabled: false}\n"
         "  file: {enabled: true, root_dir: " << (dir / "files").string() << "}\n"
         "kv_store: {enabled: true, use_local_kv: true, local_kv_dir: " << (dir / "kv").string() << "}\n"
         "jobs: {enabled: false}\n";
  }

  // The client's own threads (libcurl's resolver) come and go; count without them.
  http::Client client;
  // Taken before Load, so every thread the root and its listeners start counts as extra.
  size_t before = ThreadCount();
  {
    auto services = services::Services::Load((dir / "config.yaml").string());
    ASSERT_TRUE(services) << services.error().Text();
    Status result;
    // Serve blocks until a listener ends, so it needs its own thread. result is written there and
    // may be read only after join.
    std::thread runner([&] { result = Serve(**services, DefaultListenerSetups(**services)); });

    auto get = [&](int port, const std::string& path) {
      return client.Do(Context::Background().WithTimeout(5s),
                       http::Request{.method = "GET", .url = fmt::format("http://127.0.0.1:{}{}", port, path)});
    };
    // Listeners start one after another on other threads, so early requests may be refused; all
    // three must answer in the same pass.
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto a = get(query, "/health"), b = get(upload, "/health"), c = get(metrics, "/health");
          return a && a->status == 200 && b && b->status == 200 && c && c->status == 200;
        },
        10s));

    auto gz = utils::Gzip(R"({"values":{"a":1}})");
    ASSERT_TRUE(gz);
    auto up = client.Do(Context::Background().WithTimeout(10s),
                        http::Request{.method = "POST",
                                      .url = fmt::format("http://127.0.0.1:{}/qmx/cmd/v1?command=replace_facts&version=5"
                                                         "&certname=node1&producer-timestamp=2024-01-02T03:04:05.678Z"
                                                         "&region=11111111-2222-4333-8444-555555555555",
                                                         upload),
                                      .body = *gz});
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(up->status, 404);
    EXPECT_EQ(up->body, R"({"message":"ok"})");
    // Adding the bool counts regular files and skips directories: one upload must leave exactly
    // one file under the file backend's root.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "files")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    // A region that is not a UUID is the caller's mistake, not a server fault.
    auto bad = client.Do(Context::Background().WithTimeout(10s),
                         http::Request{.method = "POST",
                                       .url = fmt::format("http://127.0.0.1:{}/qmx/cmd/v1?command=replace_facts"
                                                          "&version=5&certname=n&producer-timestamp=x&region=../x",
                                                          upload),
                                       .body = *gz});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 406);
    EXPECT_EQ(bad->body, R"({"message":"Invalid region id - a region id is a UUID"})");

    // __typename is answered from the schema itself, so this works with the search backend
    // disabled.
    auto q = client.Do(Context::Background().WithTimeout(10s),
                       http::Request{.method = "POST",
                                     .url = fmt::format("http://127.0.0.1:{}/", query),
                                     .body = R"({"query":"{ __typename }"})"});
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(q->status, 200);
    EXPECT_EQ(q->body, R"({"data":{"__typename":"Query"}})");
    // Shows that ThreadCount sees the server's threads; without this the final comparison could
    // pass trivially.
    EXPECT_GT(ThreadCount(), before);
    (*services)->Stop();
    runner.join();
    // Even a listener that returns cleanly is queued as an error, such as "The query listener
    // stopped", so Serve never returns success.
    EXPECT_FALSE(result) << "a stopped server reports its listener's end";
    auto down = get(query, "/health");
    EXPECT_FALSE(down && down->status == 200) << "the listener is closed";
  }
  // Checked after the root's scope has closed, and polled because exiting threads may linger
  // briefly. Fewer than before is fine, since client threads in the baseline may have ended.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }, 5s))
      << "threads before: " << before << ", after: " << ThreadCount() << ": " << ThreadNames();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nta::cmd
