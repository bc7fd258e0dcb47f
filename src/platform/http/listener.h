// The listener: the server's shared state (options, router, loops, pools, the live
// sessions), accepting, TLS set-up, the connection limit and the graceful stop. Internal
// to the server.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/server.h"
#include "platform/log/log.h"

namespace nta::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Streams bound to the concrete executor of their loop: no type-erased executor on the
// hot path.
using LoopExecutor = asio::io_context::executor_type;
using LoopSocket = tcp::socket::rebind_executor<LoopExecutor>::other;
using PlainStream = beast::basic_stream<tcp, LoopExecutor, beast::unlimited_rate_policy>;
using TLSStream = beast::ssl_stream<PlainStream>;

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void Close() = 0;       // on its own strand
  virtual void CloseIfIdle() = 0;  // on its own strand
  virtual asio::any_io_executor Executor() = 0;
  virtual const std::string& Remote() const = 0;
};

// Bytes held by headers not yet complete, across the connections of every server that
// shares it. Past its limit the connections whose unfinished headers are oldest are
// closed first, as a proxy's overload manager sheds load past a memory threshold: plain
// listeners have no header time-out, so a header sent slowly or never finished is
// bounded by this alone.
class HeaderBudget {
 public:
  // A connection's share. Linked while its header is unfinished and holds bytes.
  struct Entry {
    std::weak_ptr<SessionBase> owner;
    size_t bytes = 0;
    std::atomic<bool> linked{false};
    std::list<Entry*>::iterator pos;
  };

  explicit HeaderBudget(size_t limit) : limit_(limit) {}

  // The unfinished header of `e` now holds `bytes`. When the total is over the limit,
  // the oldest entries (`e` itself among them, possibly) are unlinked until it is not,
  // and their owners given in `evicted`, to be closed.
  void Hold(Entry& e, size_t bytes, std::vector<std::shared_ptr<SessionBase>>& evicted);
  // The header of `e` is complete, or its connection gone.
  void Release(Entry& e);
  size_t InUse() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::list<Entry*> entries_;  // the oldest unfinished header first
  size_t used_ = 0;
};

// One single-threaded I/O context per I/O thread: a connection lives on one of them for
// its whole life, so its handlers never need a strand and completions never wake a
// second thread.
struct IOLoop {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ioc.get_executor()};
};

// The pool of the routes that wait on other services. Its threads are started as the
// waiting work needs them, up to the cap, and then kept: an idle listener holds none.
class WaitPool {
 public:
  explicit WaitPool(size_t cap) : cap_(std::max<size_t>(1, cap)) {}
  ~WaitPool() { Join(); }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      if (queue_.size() > idle_ && threads_.size() < cap_) {
        threads_.emplace_back([this] { Run(); });
        return;
      }
    }
    // Woken after the lock is let go: a thread woken under it would only block again on
    // the mutex, one more sleep and wake-up per request.
    cv_.notify_one();
  }
  // Runs what is queued, then ends the threads.
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        LOG_ERROR("http: waiting-pool task failed: {}", e.what());
      }
      lock.lock();
    }
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  std::vector<std::unique_ptr<IOLoop>> loops;
  asio::io_context& ioc;  // the first loop's: acceptor, stop and grace timer
  size_t next_loop = 0;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::thread_pool> workers;
  std::unique_ptr<WaitPool> waiters;  // null when no route waits
  std::optional<asio::steady_timer> grace_timer;
  std::shared_ptr<HeaderBudget> header_budget;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<uint16_t> port{0};

  std::mutex mu;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::condition_variable done_cv;
  bool started = false;
  bool finished = false;
  bool joined = false;

  Impl(ServerOptions o, std::shared_ptr<const Router> r)
      : options(std::move(o)), router(std::move(r)), loops(MakeLoops(options.io_threads)), ioc(loops.front()->ioc) {}

  static std::vector<std::unique_ptr<IOLoop>> MakeLoops(unsigned n) {
    std::vector<std::unique_ptr<IOLoop>> v;
    for (unsigned i = 0; i < std::max(1u, n); ++i) v.push_back(std::make_unique<IOLoop>());
    return v;
  }
  // Lets the loops end once nothing is left on them; under mu.
  void ReleaseLoopsLocked() {
    for (auto& l : loops) l->guard.reset();
  }

  Status SetupTLS();
  Status Listen();
  void Accept();
  void OnAccept(beast::error_code ec, LoopSocket socket);
  void Register(const std::shared_ptr<SessionBase>& s);
  void Unregister(SessionBase* s);
  void BeginStop();
};

// Starts serving an accepted connection (session.cpp); the session registers itself.
void StartPlainSession(const std::shared_ptr<Server::Impl>& server, std::string remote, LoopSocket socket);
void StartTLSSession(const std::shared_ptr<Server::Impl>& server, std::string remote, LoopSocket socket,
                     ssl::context& tls);

}  // namespace nta::http
