// The floor of one outbound HTTP request on loopback, as the analytics queries make them
// to the search service: the client thread's CPU per request of a bare socket exchange
// (write the request, read the answer: the kernel's share), of libcurl alone on a reused
// handle with its options set once, of the service's HTTP client (options set per call,
// headers and answer collected), and of the search client on top of it.
//
// The peer is a forked process that answers every request of a keep-alive connection with
// the same reply of `reply` bytes, so its CPU is not in the figures (CPU time is the
// benchmark thread's).
//
//   search_client_floor_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "clients/elasticsearch/client.h"
#include "platform/http/client/client.h"

namespace {

std::string Reply(size_t n) {
  std::string body = "{\"responses\":[";
  while (body.size() + 3 < n) body += "\"x\",";
  body += "1]}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one request (headers and a Content-Length body) from fd into buf; false at EOF.
bool ReadRequest(int fd, std::string& buf) {
  char chunk[65536];
  while (true) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      auto cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + length) {
        buf.erase(0, end + 4 + length);
        return true;
      }
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, n);
  }
}

int Listen() {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("bind/listen");
    std::exit(1);
  }
  return lfd;
}

// The peer: every request of every connection gets `reply`.
[[noreturn]] void ServeReplies(int lfd, const std::string& reply) {
  while (true) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd, &reply] {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string buf;
      while (ReadRequest(fd, buf)) {
        size_t off = 0;
        while (off < reply.size()) {
          ssize_t n = ::write(fd, reply.data() + off, reply.size() - off);
          if (n <= 0) break;
          off += n;
        }
      }
      ::close(fd);
    }).detach();
  }
}

// A unique-values answer and a histogram's _msearch answer are about these sizes.
constexpr size_t kReplyBytes[] = {2 * 1024, 40 * 1024};
int g_ports[2];
size_t g_reply_sizes[2];
pid_t g_peers[2];

std::string Body(size_t n) {
  std::string b;
  while (b.size() < n) b += "{}\n{\"size\":0,\"aggs\":{\"langs\":{\"terms\":{\"field\":\"values.p1.keyword\"}}}}\n";
  return b;
}

std::string Url(int port, std::string_view path) { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_Socket(benchmark::State& state) {
  int port = g_ports[state.range(0)];
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect");
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string body = Body(2048);
  std::string req = "POST /i/_msearch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-ndjson\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t want = g_reply_sizes[state.range(0)];
  std::string in(want, '\0');
  for (auto _ : state) {
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      state.SkipWithError("write");
      break;
    }
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, in.data() + got, want - got);
      if (n <= 0) break;
      got += n;
    }
  }
  ::close(fd);
}

void BM_CurlReused(benchmark::State& state) {
  CURL* h = curl_easy_init();
  std::string url = Url(g_ports[state.range(0)], "/i/_msearch");
  std::string body = Body(2048), out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  for (auto _ : state) {
    out.clear();
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("curl");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

void BM_HttpClient(benchmark::State& state) {
  nta::http::Client client(nta::http::ClientOptions{.timeout = std::chrono::hours(24)});
  nta::http::Request req;
  req.method = "POST";
  req.url = Url(g_ports[state.range(0)], "/i/_msearch");
  req.headers.emplace_back("Content-Type", "application/x-ndjson");
  req.body = Body(2048);
  req.path_as_is = true;
  auto ctx = nta::Context::Background();
  for (auto _ : state) {
    auto r = client.Do(ctx, req);
    if (!r || r->status != 200) {
      state.SkipWithError("request");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_SearchClient(benchmark::State& state) {
  nta::clients::elasticsearch::Client client({.host = Url(g_ports[state.range(0)], "")});
  auto ctx = nta::Context::Background().WithTimeout(std::chrono::seconds(60));
  std::string body = Body(2048);
  for (auto _ : state) {
    auto r = client.Perform(ctx, "POST", "/i/_msearch", body);
    if (!r || r->status != 200) {
      state.SkipWithError("request");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_Socket)->Arg(0)->Arg(1);
BENCHMARK(BM_CurlReused)->Arg(0)->Arg(1);
BENCHMARK(BM_HttpClient)->Arg(0)->Arg(1);
BENCHMARK(BM_SearchClient)->Arg(0)->Arg(1);

int main(int argc, char** argv) {
  for (int i = 0; i < 2; ++i) {
    int lfd = Listen();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    g_ports[i] = ntohs(addr.sin_port);
    std::string reply = Reply(kReplyBytes[i]);
    g_reply_sizes[i] = reply.size();
    g_peers[i] = ::fork();
    if (g_peers[i] == 0) ServeReplies(lfd, reply);
    ::close(lfd);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (pid_t p : g_peers) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  return 0;
}
