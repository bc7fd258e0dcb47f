// The billing client's catalogue walk against canned pages.
//
// FullProducts: GetFullProducts over 1,000 prices (10 products, tiers expanded) served
// as 10 pages of 100 by a loopback server thread that only writes prepared bytes; the
// CPU time is the calling thread's, so it is the client's: transfer, parsing, checks
// and grouping.
// ParsePages: our JSON reader alone over the same 10 page bodies, the floor to compare
// with (target: FullProducts CPU per page at most twice ParsePages').
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clients/stripe/stripe.h"
#include "platform/json/json.h"

namespace {

using namespace nta;

constexpr int kPages = 10;
constexpr int kPerPage = 100;

json::Value Price(int i) {
  int p = i % 10;
  json::Value product = {{"id", fmt::format("prod_{:04}", p)},
                         {"object", "product"},
                         {"active", true},
                         {"created", 1700000000 + p},
                         {"description", fmt::format("Plan number {} with everything it needs", p)},
                         {"images", json::Value::array()},
                         {"livemode", false},
                         {"metadata", {{"tier", std::to_string(p)}, {"nta/environment", "production"}}},
                         {"name", fmt::format("Plan {}", p)},
                         {"unit_label", "node"},
                         {"updated", 1700000100 + p},
                         {"url", nullptr}};
  json::Value tiers = json::Value::array();
  for (int t = 0; t < 3; ++t)
    tiers.push_back({{"flat_amount", nullptr},
                     {"flat_amount_decimal", nullptr},
                     {"unit_amount", 100 * (3 - t)},
                     {"unit_amount_decimal", std::to_string(100 * (3 - t))},
                     {"up_to", t == 2 ? json::Value(nullptr) : json::Value(100 * (t + 1))}});
  return {{"id", fmt::format("price_{:06}", i)},
          {"object", "price"},
          {"active", true},
          {"billing_scheme", "tiered"},
          {"created", 1700000000 + i},
          {"currency", "usd"},
          {"livemode", false},
          {"lookup_key", nullptr},
          {"metadata", json::Value::object()},
          {"nickname", fmt::format("monthly {}", i)},
          {"product", product},
          {"recurring",
           {{"aggregate_usage", "sum"}, {"interval", "month"}, {"interval_count", 1}, {"usage_type", "metered"}}},
          {"tax_behavior", "unspecified"},
          {"tiers", tiers},
          {"tiers_mode", "graduated"},
          {"type", "recurring"},
          {"unit_amount", nullptr}};
}

// Page bodies keyed by the starting_after id that asks for them ("" for the first).
struct Canned {
  std::map<std::string, std::string> by_after;
  std::vector<std::string> bodies;
};

const Canned& Pages() {
  static const Canned canned = [] {
    Canned c;
    std::string after;
    for (int page = 0; page < kPages; ++page) {
      json::Value data = json::Value::array();
      for (int i = 0; i < kPerPage; ++i) data.push_back(Price(page * kPerPage + i));
      std::string last = data.back()["id"];
      json::Value body = {{"object", "list"}, {"url", "/v1/prices"}, {"has_more", page + 1 < kPages}, {"data", data}};
      std::string text = json::Encode(body);
      c.by_after[after] = text;
      c.bodies.push_back(text);
      after = last;
    }
    return c;
  }();
  return canned;
}

// A loopback server on a thread of its own that answers every request with the page
// its starting_after names. The benchmark times the calling thread's CPU, so the
// server's work stays out of the figure (a forked server would instead make every
// first write to the shared heap a copy-on-write fault in the client).
class CannedServer {
 public:
  CannedServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0)
      return;
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const Canned& canned = Pages();
      while (!stop_) {
        int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) continue;
        conn_ = c;
        Serve(c, canned);
        conn_ = -1;
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    stop_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (int c = conn_; c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  int Port() const { return port_; }

 private:
  static void Serve(int c, const Canned& canned) {
    std::string in;
    char buf[8192];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      std::string after;
      if (auto at = head.find("starting_after="); at != std::string::npos) {
        auto stop = head.find_first_of("& ", at);
        after = head.substr(at + 15, stop - at - 15);
      }
      auto it = canned.by_after.find(after);
      std::string body = it == canned.by_after.end() ? std::string(R"({"error":{"message":"no page"}})") : it->second;
      std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                    it == canned.by_after.end() ? "404 Not Found" : "200 OK", body.size());
      out += body;
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  }
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

void FullProducts(benchmark::State& state) {
  CannedServer server;
  if (!server.Port()) {
    state.SkipWithError("could not start the canned server");
    return;
  }
  config::StripeConfig s;
  s.SecretKey = "sk_bench";
  s.Environment = "production";
  s.ApiURL = "http://127.0.0.1:" + std::to_string(server.Port());
  auto m = clients::stripe::NewManager(s, std::make_shared<http::Client>());
  auto ctx = Context::Background();
  size_t products = 0;
  for (auto _ : state) {
    auto r = m.GetFullProducts(ctx);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    products = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kPages);  // items = pages
  state.counters["products"] = static_cast<double>(products);
}
BENCHMARK(FullProducts)->Unit(benchmark::kMillisecond);

void ParsePages(benchmark::State& state) {
  const Canned& canned = Pages();
  size_t bytes = 0;
  for (const auto& b : canned.bodies) bytes += b.size();
  for (auto _ : state) {
    for (const auto& b : canned.bodies) {
      auto v = json::Parse(b);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(ParsePages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
