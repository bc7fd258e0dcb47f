// An I/O loop's turns. A connection with bytes to read beyond its request's first read (a
// body, the rest of a large header, an unread rest to drop) or a time-out to end asks its
// loop for a turn, and does one read (at most a read's room, 64 KiB) or one ending per turn. The
// loop gives turns flow by flow, round robin, one flow's turn at a time between its other
// handlers: 200 connections of one flow take as many turns as one connection of another,
// and a connection that had its turn waits behind the others of its flow. A flow is the
// client's address until its request's organization is known, then the organization. On
// one loop, by its thread alone. Internal to the server.
#pragma once

#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nta::http {

// What waits for a turn: its one pending turn is taken by TakeTurn, on its loop.
struct TurnTaker {
  virtual ~TurnTaker() = default;
  virtual void TakeTurn() = 0;
};

// The flow of a connection: its client's address ("host:port" or "[v6]:port" without the
// port), or its organization once known (`org` names one object per organization and
// listener for as long as anything holds it).
inline std::string AddressFlow(std::string_view remote) {
  const size_t colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}
inline std::string OrgFlow(const void* org) {
  // Addresses never begin with a NUL byte: the two kinds never meet.
  std::string key("\0o", 2);
  key.append(reinterpret_cast<const char*>(&org), sizeof org);
  return key;
}

class LoopTurns : public boost::asio::execution_context::service {
 public:
  using key_type = LoopTurns;
  static inline boost::asio::execution_context::id id;
  explicit LoopTurns(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), ioc_(static_cast<boost::asio::io_context&>(ctx)) {}
  static LoopTurns& Of(boost::asio::io_context& ioc) {
    return boost::asio::use_service<LoopTurns>(static_cast<boost::asio::execution_context&>(ioc));
  }

  // `who` (of `flow`) takes a turn once the flows ahead of its flow and the connections
  // ahead of it in its flow have had theirs. On the loop's thread; it asks again for
  // each turn it needs. `first`: ahead of its flow's others (the rest of a header that has
  // had a turn: a flow's headers are finished one at a time, in the order they began taking
  // turns, rather than all grown at once, which would fill the unfinished-header budget
  // with many halves, each then shed).
  void Ask(const std::string& flow, std::shared_ptr<TurnTaker> who, bool first = false) {
    auto [it, made] = flows_.try_emplace(flow);
    Flow& f = it->second;
    if (made) f.key = &it->first;
    if (first) {
      f.waiting.push_front(std::move(who));
    } else {
      f.waiting.push_back(std::move(who));
    }
    if (!f.in_rotation) Rotate(f);
  }

  // Turns given since the loop began, and flows waiting now: for tests.
  uint64_t Given() const { return given_; }
  size_t FlowsWaiting() const { return rotation_.size(); }

 private:
  static constexpr size_t kKeepIdle = 64;
  struct Flow {
    const std::string* key = nullptr;
    std::deque<std::shared_ptr<TurnTaker>> waiting;
    bool in_rotation = false;
  };

  // A flow joins the rotation with one turn posted behind the loop's ready handlers: each
  // flow in the rotation has exactly one.
  void Rotate(Flow& f) {
    f.in_rotation = true;
    rotation_.push_back(&f);
    boost::asio::post(ioc_, [this] { Serve(); });
  }

  void Serve() {
    if (rotation_.empty()) return;
    Flow* f = rotation_.front();
    rotation_.pop_front();
    f->in_rotation = false;
    std::shared_ptr<TurnTaker> who = std::move(f->waiting.front());
    f->waiting.pop_front();
    if (!f->waiting.empty()) {
      Rotate(*f);
    } else if (flows_.size() > kKeepIdle) {
      // A few flows are kept while they wait for nothing (most turns are of a flow that
      // had one a moment ago); past that, none is.
      flows_.erase(flows_.find(*f->key));
    }
    ++given_;
    // Last: it may ask for its next turn from here.
    who->TakeTurn();
  }

  void shutdown() override {
    rotation_.clear();
    flows_.clear();
  }

  boost::asio::io_context& ioc_;
  std::unordered_map<std::string, Flow> flows_;
  std::deque<Flow*> rotation_;
  uint64_t given_ = 0;
};

}  // namespace nta::http
