// The HTTP/1.1 server: asynchronous accept and I/O on a few threads, each request's
// handler on a task of its own (an elastic pool: a thread per request in flight), keep-alive,
// plain TCP or TLS (OpenSSL) with client-certificate request or verification, and a
// graceful stop. A body still on the wire is read by the I/O loop, never by a waiting
// handler thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/http/limits.h"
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

// Bytes of buffered request bodies shared by servers (listener.h).
class BodyBudget;
// Sized by limits.buffered_body_bytes, with its share for large bodies.
std::shared_ptr<BodyBudget> NewBodyBudget(const Limits& limits);

// Bytes of answers waiting for their readers, shared by servers (listener.h).
class AnswerBudget;
std::shared_ptr<AnswerBudget> NewAnswerBudget(size_t bytes);

struct ServerOptions {
  // The listener's name in metrics (its settings' key).
  std::string name;
  std::string host;  // empty: every address
  std::string port = "8080";
  std::shared_ptr<TLSOptions> tls;  // null: plain HTTP
  // Every limit and time-out of the layer (limits.h).
  Limits limits;
  // Unfinished headers and buffered bodies across the servers sharing these budgets (this
  // server's own, sized from `limits`, when null).
  std::shared_ptr<HeaderBudget> header_budget;
  std::shared_ptr<BodyBudget> body_budget;
  // Answers the socket did not take at once, across the servers sharing it (this server's
  // own, sized by limits.held_answer_bytes, when null).
  std::shared_ptr<AnswerBudget> answer_budget;
  unsigned io_threads = 2;
  // Where handlers run: a thread per request in flight, so that a handler that waits (on
  // a peer, a lock) delays no other request. Null: the server's own pool, up to one task
  // per connection allowed.
  std::shared_ptr<task::ElasticPool> tasks;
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
  // Stops accepting, lets requests in flight finish (up to limits.stop_grace) and closes every
  // connection. Safe to call more than once and from any thread.
  void Stop();
  // Start() and Wait(): returns only when serving stops (or Start's error).
  Status Serve();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nta::http
