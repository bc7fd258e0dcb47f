#include "platform/http/client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nta::http {
namespace {

using namespace std::chrono_literals;

// A loopback peer that answers every request on a connection with a keep-alive 200, and
// counts the connections the client holds open.
class KeepAlivePeer {
 public:
  KeepAlivePeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~KeepAlivePeer() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listener_);
  }
  int Port() const { return port_; }
  int Open() const { return open_; }
  int Accepted() const { return accepted_; }

 private:
  void Run() {
    std::vector<std::string> pending;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          conns_.push_back(fd);
          pending.emplace_back();
          ++open_;
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        size_t at = i - 1;
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fds[i].fd);
          conns_[at] = -1;
          --open_;
          continue;
        }
        pending[at].append(buf, static_cast<size_t>(n));
        if (pending[at].find("\r\n\r\n") != std::string::npos) {
          pending[at].clear();
          static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)::send(fds[i].fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
        }
      }
      for (size_t i = conns_.size(); i-- > 0;) {
        if (conns_[i] >= 0) continue;
        conns_.erase(conns_.begin() + static_cast<ptrdiff_t>(i));
        pending.erase(pending.begin() + static_cast<ptrdiff_t>(i));
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

// Threads that called a peer while it was slow keep the connections they opened; once
// they make no more calls, those are closed within the idle time-out and the sweep after
// it, while the threads live on.
TEST(HTTPClient, IdleConnectionsOfThreadsThatMakeNoMoreCallsAreClosed) {
  KeepAlivePeer peer;
  Client client({.idle_timeout = 300ms});
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/";
  constexpr int kThreads = 6;
  std::mutex mu;
  bool release = false;
  std::condition_variable cv;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto r = client.Do(Context::Background().WithTimeout(10s), Request{.url = url});
      if (r && r->status == 200 && r->body == "ok") ++ok;
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return release; });  // alive, making no call
    });
  }
  auto wait_open = [&](auto pred) {
    for (int i = 0; i < 500 && !pred(peer.Open()); ++i) std::this_thread::sleep_for(10ms);
    return peer.Open();
  };
  EXPECT_EQ(wait_open([&](int n) { return ok == kThreads && n == kThreads; }), kThreads);
  EXPECT_EQ(ok.load(), kThreads);
  // 300 ms idle, then a sweep every 500 ms: all gone well within 2 s.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_open([](int n) { return n == 0; }), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  // A thread whose cache was closed calls again on a new connection.
  auto again = client.Do(Context::Background().WithTimeout(10s), Request{.url = url});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->status, 200);
}

// Calls in a row on one thread reuse their connection within the idle time-out.
TEST(HTTPClient, ConnectionsAreReusedWhileInUse) {
  KeepAlivePeer peer;
  Client client({.idle_timeout = 5s});
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/";
  std::thread([&] {
    for (int i = 0; i < 5; ++i) {
      auto r = client.Do(Context::Background().WithTimeout(10s), Request{.url = url});
      EXPECT_TRUE(r && r->status == 200);
    }
    EXPECT_EQ(peer.Accepted(), 1);
  }).join();
  // The thread is gone, and its connection with it.
  for (int i = 0; i < 200 && peer.Open() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer.Open(), 0);
}

}  // namespace
}  // namespace nta::http
