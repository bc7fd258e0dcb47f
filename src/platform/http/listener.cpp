#include <utility>

#include "platform/http/listener.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/alloc/alloc.h"
#include "platform/pem/pem.h"
#include "platform/task/core_tokens.h"

namespace nta::http {

namespace {

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

void FreeNames(STACK_OF(X509_NAME) * names) { sk_X509_NAME_pop_free(names, X509_NAME_free); }

using StorePtr = pem::Handle<X509_STORE, X509_STORE_free>;
using NamesPtr = pem::Handle<STACK_OF(X509_NAME), FreeNames>;

// A pool of the certificates in `pem`; an error when none is found.
Result<StorePtr> StoreFromPEM(const std::string& pem) {
  auto certs = pem::ReadCertificates(pem);
  NTA_TRY(certs);
  StorePtr store(X509_STORE_new());
  int added = 0;
  for (const auto& cert : *certs) {
    if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return Fail("Invalid PEM certs found");
  return store;
}

// Client-CA names sent in the certificate request, so clients can pick a certificate.
NamesPtr NamesFromPEM(const std::string& pem) {
  NamesPtr names(sk_X509_NAME_new_null());
  if (auto certs = pem::ReadCertificates(pem)) {
    for (const auto& cert : *certs) {
      if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(cert.get()))) sk_X509_NAME_push(names.get(), n);
    }
  }
  return names;
}

}  // namespace

std::string ConnectionFlowName(const std::string& remote) { return task::AddressFlow(remote); }

std::shared_ptr<AnswerBudget> NewAnswerBudget(size_t bytes) {
  return std::make_shared<AnswerBudget>(bytes, kDefaultLimits.body_stall, kDefaultLimits.min_answer_rate);
}

std::shared_ptr<HeaderBudget> NewHeaderBudget(size_t bytes) { return std::make_shared<HeaderBudget>(bytes); }

std::shared_ptr<BodyBudget> NewBodyBudget(const Limits& limits) {
  return std::make_shared<BodyBudget>(limits.buffered_body_bytes, limits.short_body_bytes, limits.large_body_eighths,
                                      limits.body_stall, limits.min_body_rate);
}

Status Server::Impl::SetupTLS() {
  if (!options.tls) return {};
  const TLSOptions& t = *options.tls;
  tls.emplace(ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // A connection between records (an idle keep-alive, a handshake waiting on its peer)
  // gives its read and write buffers back instead of holding about 34 KiB.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, t.cert_file.c_str()) != 1) {
    return Fail(fmt::format("tls: failed to load certificate {}: {}", t.cert_file, OpenSSLError()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, t.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(fmt::format("tls: failed to load private key {}: {}", t.key_file, OpenSSLError()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(fmt::format("tls: private key does not match public key: {}", OpenSSLError()));
  }
  static const unsigned char kSessionContext[] = "nta";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  switch (t.client_auth) {
    case ClientAuth::kNone:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequest:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyCertificate);
      break;
    case ClientAuth::kRequireVerify: {
      auto store = StoreFromPEM(t.client_ca_pem);
      NTA_TRY(store);
      // The context takes both over.
      SSL_CTX_set_cert_store(ctx, store->release());
      SSL_CTX_set_client_CA_list(ctx, NamesFromPEM(t.client_ca_pem).release());
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
    }
  }
  return {};
}

Status Server::Impl::Listen() {
  beast::error_code ec;
  std::string host = options.host;
  std::string addr_text = fmt::format("{}:{}", host, options.port);
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, "0", tcp::resolver::passive, ec);
    if (ec || results.empty()) return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr_text, host, ec.message()));
    endpoint = results.begin()->endpoint();
  }
  unsigned long port_num = 0;
  try {
    size_t used = 0;
    port_num = std::stoul(options.port.empty() ? "0" : options.port, &used);
    if (used != (options.port.empty() ? 1 : options.port.size()) || port_num > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail(fmt::format("listen tcp {}: address {}: invalid port", addr_text, options.port));
  }
  endpoint.port(static_cast<uint16_t>(port_num));

  auto open_bind = [&](const tcp::endpoint& ep) -> beast::error_code {
    beast::error_code e;
    if (acceptor.is_open()) acceptor.close(e);
    acceptor.open(ep.protocol(), e);
    if (e) return e;
    acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (ep.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), e);
    acceptor.bind(ep, e);
    if (e) return e;
    acceptor.listen(asio::socket_base::max_listen_connections, e);
    return e;
  };
  ec = open_bind(endpoint);
  if (ec && host.empty()) {
    // No IPv6 on this machine: all IPv4 addresses.
    ec = open_bind(tcp::endpoint(tcp::v4(), endpoint.port()));
  }
  if (ec) return Fail(fmt::format("listen tcp {}: bind: {}", addr_text, ec.message()));
  port = acceptor.local_endpoint().port();
  return {};
}

void Server::Impl::Accept() {
  auto& loop = loops[next_loop++ % loops.size()]->ioc;
  acceptor.async_accept(loop, [self = shared_from_this()](beast::error_code ec, LoopSocket socket) {
    self->OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, LoopSocket socket) {
  if (stopping) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors and similar: back off briefly instead of spinning.
    accept_failing.Hit(ec.message());
    auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
    timer->async_wait([self = shared_from_this(), timer](beast::error_code) {
      if (!self->stopping) self->Accept();
    });
    return;
  }
  accept_failing.Clear();
  beast::error_code e;
  auto remote_ep = socket.remote_endpoint(e);
  std::string remote = e ? std::string() : EndpointText(remote_ep);
  socket.set_option(tcp::no_delay(true), e);
  // At the limit, one flow's connections keep out no other flow: a newcomer from a flow
  // holding fewer takes the place of an idle or unfinished connection of the flow holding most.
  bool full;
  std::shared_ptr<SessionBase> evicted;
  {
    sync::MutexLock lock(mu);
    full = session_count - evicting_count >= options.limits.max_connections;
    if (full) evicted = EvictForLocked(ConnectionFlowName(remote));
  }
  if (full && !evicted) {
    connection_limit.Hit(fmt::format("{} connections, closing one from {}", options.limits.max_connections, remote));
    socket.close(e);
    return Accept();
  }
  connection_limit.Clear();
  if (evicted) {
    connection_swap.Hit(fmt::format("closing one from {} for one from {}", evicted->Remote(), remote));
    asio::post(evicted->Executor(), [self = shared_from_this(), evicted] {
      if (evicted->AwaitsHeader()) return evicted->Close();
      // Busy meanwhile: it stays, and counts again.
      sync::MutexLock lock(self->mu);
      if (evicted->evicting) {
        evicted->evicting = false;
        --self->evicting_count;
      }
    });
  } else {
    connection_swap.Clear();
  }
  if (tls) {
    StartTLSSession(shared_from_this(), std::move(remote), std::move(socket), *tls);
  } else {
    StartPlainSession(shared_from_this(), std::move(remote), std::move(socket));
  }
  Accept();
}

void Server::Impl::Register(const std::shared_ptr<SessionBase>& s) {
  sync::MutexLock lock(mu);
  s->next_session = sessions;
  if (sessions) sessions->prev_session = s.get();
  sessions = s.get();
  JoinFlowLocked(s.get());
  ++session_count;
  sessions_peak = std::max(sessions_peak, session_count);
  open_sessions.store(session_count, std::memory_order_relaxed);
}

std::vector<std::shared_ptr<SessionBase>> Server::Impl::LiveLocked() {
  std::vector<std::shared_ptr<SessionBase>> live;
  live.reserve(session_count);
  for (SessionBase* p = sessions; p; p = p->next_session)
    if (auto s = p->Shared()) live.push_back(std::move(s));
  return live;
}

void Server::Impl::Unregister(SessionBase* s) {
  // After a burst of connections has gone (handshakes never finished, headers never
  // completed), the allocator keeps what they held; it is asked once to give it back.
  constexpr size_t kBurst = 256;
  bool last = false;
  bool trim = false;
  {
    sync::MutexLock lock(mu);
    if (s->prev_session) {
      s->prev_session->next_session = s->next_session;
    } else {
      sessions = s->next_session;
    }
    if (s->next_session) s->next_session->prev_session = s->prev_session;
    s->prev_session = s->next_session = nullptr;
    LeaveFlowLocked(s);
    if (s->evicting) {
      s->evicting = false;
      --evicting_count;
    }
    --session_count;
    open_sessions.store(session_count, std::memory_order_relaxed);
    last = session_count == 0 && stopping;
    if (last) ReleaseLoopsLocked();
    if (sessions_peak >= kBurst && session_count <= sessions_peak / 4 && !trim_armed && !stopping) {
      trim = trim_armed = true;
      sessions_peak = session_count;
    }
  }
  if (trim) PostToFirstLoop([](Impl& self) { self.TrimLater(); });
  if (last) {
    PostToFirstLoop([](Impl& self) {
      if (self.grace_timer) self.grace_timer->cancel();
    });
  }
}

void Server::Impl::JoinFlowLocked(SessionBase* s) {
  std::string name = ConnectionFlowName(s->Remote());
  auto& slot = flows[name];
  if (!slot) {
    slot = std::make_unique<ConnectionFlow>();
    slot->name = std::move(name);
  }
  ConnectionFlow* f = slot.get();
  if (f->count > 0) flows_by_count.erase({f->count, f});
  s->flow = f;
  s->prev_in_flow = f->newest;
  s->next_in_flow = nullptr;
  if (f->newest) {
    f->newest->next_in_flow = s;
  } else {
    f->oldest = s;
  }
  f->newest = s;
  ++f->count;
  flows_by_count.insert({f->count, f});
}

void Server::Impl::LeaveFlowLocked(SessionBase* s) {
  ConnectionFlow* f = s->flow;
  if (!f) return;
  flows_by_count.erase({f->count, f});
  if (s->prev_in_flow) {
    s->prev_in_flow->next_in_flow = s->next_in_flow;
  } else {
    f->oldest = s->next_in_flow;
  }
  if (s->next_in_flow) {
    s->next_in_flow->prev_in_flow = s->prev_in_flow;
  } else {
    f->newest = s->prev_in_flow;
  }
  s->prev_in_flow = s->next_in_flow = nullptr;
  s->flow = nullptr;
  if (--f->count > 0) {
    flows_by_count.insert({f->count, f});
  } else {
    const std::string name = std::move(f->name);  // f goes with its entry
    flows.erase(name);
  }
}

// The flow holding most gives way to a newcomer whose flow holds fewer, even once it is
// let in: its oldest connection that waits for a header (idle, unfinished, handshaking)
// and is not being closed already. A flow found with none is not walked again for a
// moment, so that newcomers refused meanwhile cost no walk of a flow of busy connections.
std::shared_ptr<SessionBase> Server::Impl::EvictForLocked(const std::string& name) {
  constexpr auto kLookAgainAfter = std::chrono::milliseconds(100);
  if (flows_by_count.empty()) return nullptr;
  ConnectionFlow* most = flows_by_count.rbegin()->second;
  const auto it = flows.find(name);
  const size_t mine = it == flows.end() ? 0 : it->second->count;
  if (mine + 1 >= most->count) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  if (now < most->none_waiting_until) return nullptr;
  for (SessionBase* p = most->oldest; p; p = p->next_in_flow) {
    if (p->evicting || !p->AwaitsHeader()) continue;
    auto s = p->Shared();
    if (!s) continue;
    p->evicting = true;
    ++evicting_count;
    return s;
  }
  most->none_waiting_until = now + kLookAgainAfter;
  return nullptr;
}

// Header and idle time-outs are kept by one sweep a listener, not a timer a connection:
// arming a timer per request on the loop cost a hand-off per answer, and a deadline is
// only a store. The sweep runs a few times per shortest time-out (at least every second).
void Server::Impl::SweepLater() {
  const Limits& l = options.limits;
  auto shortest = std::chrono::milliseconds::max();
  for (auto t : {l.read_header_timeout, l.idle_timeout})
    if (t.count() > 0) shortest = std::min(shortest, t);
  if (shortest == std::chrono::milliseconds::max()) return;
  const auto every = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(10),
                                                           std::chrono::milliseconds(1000));
  if (!sweep_timer) sweep_timer.emplace(ioc);
  sweep_timer->expires_after(every);
  sweep_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->stopping) return;
    self->Sweep();
    self->SweepLater();
  });
}

void Server::Impl::Sweep() {
  const auto now = SessionBase::Clock::now().time_since_epoch().count();
  std::vector<std::shared_ptr<SessionBase>> due;
  {
    sync::MutexLock lock(mu);
    for (SessionBase* p = sessions; p; p = p->next_session) {
      const auto at = p->header_deadline.load(std::memory_order_relaxed);
      if (at == 0 || at > now) continue;
      if (auto s = p->Shared()) due.push_back(std::move(s));
    }
  }
  for (auto& s : due) asio::post(s->Executor(), [s] { s->HeaderTimedOut(); });
}

// Past the release of the loops, the first loop may have ended already (nothing was left
// on it) and what is posted here is never run: it is destroyed with the loop, which a
// handler owning the server would keep alive forever.
void Server::Impl::PostToFirstLoop(void (*f)(Impl&)) {
  asio::post(ioc, [weak = weak_from_this(), f] {
    if (auto self = weak.lock()) f(*self);
  });
}

void Server::Impl::TrimLater() {
  // A moment after the burst, so that what the last of its closes free is given back by
  // the same trim; at most one trim a second.
  constexpr auto kSettle = std::chrono::milliseconds(500);
  constexpr auto kTrimEvery = std::chrono::seconds(1);
  std::chrono::steady_clock::time_point last;
  {
    sync::MutexLock lock(mu);
    last = last_trim;
  }
  auto at = std::max(std::chrono::steady_clock::now() + kSettle, last + kTrimEvery);
  if (!trim_timer) trim_timer.emplace(ioc);
  trim_timer->expires_at(at);
  trim_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
    {
      sync::MutexLock lock(self->mu);
      self->trim_armed = false;
      self->last_trim = std::chrono::steady_clock::now();
    }
    if (ec || self->stopping) return;
    // On a pool thread: a trim walks the heap, which the loop must not wait for.
    if (self->tasks) self->tasks->Post([] { alloc::GiveBack(); });
  });
}

void Server::Impl::TrimSoon() {
  {
    sync::MutexLock lock(mu);
    if (trim_armed || stopping) return;
    trim_armed = true;
  }
  PostToFirstLoop([](Impl& self) { self.TrimLater(); });
}

void Server::Impl::BeginStop() {
  // On the I/O loop: stop accepting, close idle connections, and give busy ones until
  // the grace period ends.
  beast::error_code ec;
  acceptor.close(ec);
  if (trim_timer) trim_timer->cancel();
  if (sweep_timer) sweep_timer->cancel();
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    sync::MutexLock lock(mu);
    live = LiveLocked();
    if (session_count == 0) ReleaseLoopsLocked();
  }
  for (auto& s : live) asio::post(s->Executor(), [s] { s->CloseIfIdle(); });
  if (live.empty()) return;
  grace_timer.emplace(ioc, options.limits.stop_grace);
  grace_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
    std::vector<std::shared_ptr<SessionBase>> rest;
    {
      sync::MutexLock lock(self->mu);
      rest = self->LiveLocked();
    }
    for (auto& s : rest) asio::post(s->Executor(), [s] { s->Close(); });
  });
}

Server::Server(ServerOptions options, std::shared_ptr<const Router> router)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(router))) {}

Server::~Server() {
  Stop();
  Wait();
}

Status Server::Start() {
  {
    sync::MutexLock lock(impl_->mu);
    if (impl_->started) return Fail("http: Server already started");
    impl_->started = true;
  }
  auto finish = [this] {
    sync::MutexLock lock(impl_->mu);
    impl_->finished = true;
    impl_->joined = true;
    impl_->done_cv.SignalAll();
  };
  if (auto st = impl_->SetupTLS(); !st) {
    finish();
    return st;
  }
  if (auto st = impl_->Listen(); !st) {
    finish();
    return st;
  }
  const Limits& limits = impl_->options.limits;
  impl_->header_budget =
      impl_->options.header_budget ? impl_->options.header_budget : NewHeaderBudget(limits.unfinished_header_bytes);
  impl_->body_budget = impl_->options.body_budget ? impl_->options.body_budget : NewBodyBudget(limits);
  impl_->answer_budget =
      impl_->options.answer_budget ? impl_->options.answer_budget : NewAnswerBudget(limits.held_answer_bytes);
  impl_->header_share = impl_->header_budget->AddShare();
  impl_->body_share = impl_->body_budget->AddShare();
  impl_->body_budget->OnFall([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->TrimSoon();
  });
  impl_->answer_share = impl_->answer_budget->AddShare();
  impl_->tasks = impl_->options.tasks;
  if (!impl_->tasks) {
    // A connection has one request in flight at most: a task per connection allowed. The
    // stack is virtual; a handler's thread touches only the pages it uses.
    impl_->tasks = std::make_shared<task::ElasticPool>(task::ElasticPool::Options{
        .max_threads = std::max<size_t>(1, limits.max_connections), .stack_bytes = 1u << 20, .name = "http"});
    impl_->own_tasks = true;
  }
  impl_->Accept();
  impl_->SweepLater();
  sync::MutexLock lock(impl_->mu);
  for (auto& loop : impl_->loops) {
    impl_->threads.emplace_back([impl = impl_, ioc = &loop->ioc] {
      for (;;) {
        try {
          ioc->run();
          break;
        } catch (const std::exception& e) {
          LOG_ERROR("http: I/O loop failure: {}", e.what());
        }
      }
    });
  }
  return {};
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Wait() {
  std::vector<std::thread> threads;
  {
    sync::MutexLock lock(impl_->mu);
    if (!impl_->started) return;
    if (impl_->joined) {
      while (!impl_->finished) impl_->done_cv.Wait(impl_->mu);
      return;
    }
    impl_->joined = true;
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  if (impl_->own_tasks) impl_->tasks->Stop();
  sync::MutexLock lock(impl_->mu);
  impl_->finished = true;
  impl_->done_cv.SignalAll();
}

void Server::Stop() {
  if (impl_->stopping.exchange(true)) return;
  // The loop is the server's own: a handler waiting in it must not own the server, or a
  // server whose loops never ran (Start failed or was never called) would keep itself.
  // While a loop runs, this Server (until Wait returns) keeps the server alive.
  asio::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->BeginStop();
  });
}

Status Server::Serve() {
  if (auto st = Start(); !st) return st;
  Wait();
  return {};
}

}  // namespace nta::http

