// The HTTP/1.1 server: asynchronous accept and I/O on a few threads, each request's
// handler on a task of its own (an elastic pool: a thread per request in flight), keep-alive, optional read-header time-out, a body size cap,
// plain TCP or TLS (OpenSSL) with client-certificate request or verification, and a
// graceful stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/http/router.h"

namespace nta::task {
class ElasticPool;
}

namespace nta::http {

enum class ClientAuth {
  kNone,            // no certificate asked for
  kRequest,         // asked for; any certificate, or none, is accepted unverified
  kRequireVerify,   // required and verified against `client_ca_pem`
};

struct TLSOptions {
  std::string cert_file;  // PEM certificate chain, loaded when serving begins
  std::string key_file;   // PEM private key
  ClientAuth client_auth = ClientAuth::kNone;
  std::string client_ca_pem;  // PEM text of the client-CA pool (kRequireVerify)
  // TLS 1.2 is the lowest version offered; everything else is OpenSSL's default.
};

// Bytes of unfinished headers shared by servers (listener.h).
class HeaderBudget;
std::shared_ptr<HeaderBudget> NewHeaderBudget(size_t bytes);

struct ServerOptions {
  std::string host;  // empty: every address
  std::string port = "8080";
  std::shared_ptr<TLSOptions> tls;  // null: plain HTTP
  // Time allowed from accept (TLS handshake included) to the end of the request headers;
  // zero for none. Applies to every request on a keep-alive connection.
  std::chrono::milliseconds read_header_timeout{0};
  // Idle time allowed between requests on a keep-alive connection; zero for none.
  std::chrono::milliseconds idle_timeout{0};
  // A request's header block, and the trailer of a chunked body, may hold this many bytes.
  size_t max_header_bytes = 1u << 20;
  // Bytes that headers not yet complete may hold at once, across the connections of every
  // server sharing `header_budget` (this server's alone when it is null): past it, the
  // connections whose unfinished headers are oldest are closed first. Plain listeners
  // have no header time-out; this is what bounds headers sent slowly or never finished.
  size_t unfinished_header_bytes = 64u << 20;
  std::shared_ptr<HeaderBudget> header_budget;
  // Body cap of the routes that declare none of their own (routes declare theirs when
  // they are mounted, larger or smaller): the smallest the mounted routes declare.
  uint64_t max_body_bytes = 1ull << 20;
  // Connections beyond this are closed at once.
  size_t max_connections = 10000;
  unsigned io_threads = 2;
  // Where handlers run: a thread per request in flight, so that a handler that waits (on
  // a peer, a lock, a slow client) delays no other request. Null: the server's own pool,
  // up to one task per connection allowed.
  std::shared_ptr<task::ElasticPool> tasks;
  // How long Stop() waits for requests in flight before closing their connections.
  std::chrono::milliseconds stop_grace{5000};
};

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<const Router> router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on background threads. Fails when the address cannot be
  // resolved or bound, or the TLS files or CA text cannot be loaded.
  Status Start();
  // The bound port (after Start), useful with port "0".
  uint16_t Port() const;
  // Blocks until the server has stopped.
  void Wait();
  // Stops accepting, lets requests in flight finish (up to stop_grace) and closes every
  // connection. Safe to call more than once and from any thread.
  void Stop();
  // Start() and Wait(): returns only when serving stops (or Start's error).
  Status Serve();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nta::http
