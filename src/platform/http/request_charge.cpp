#include "platform/http/request_charge.h"

#include <algorithm>

#include "platform/http/listener.h"

namespace nta::http {

Ledger::OrgRoom JoinBodyOrg(BodyBudget& budget, unsigned share, std::string_view name) {
  return budget.JoinOrg(share, name);
}

Ledger::FlowRoom JoinBodyFlow(BodyBudget& budget, std::string_view name) { return budget.JoinFlow(name); }

namespace {

// Bodies shed for a parse's room: each is told on its own loop (its room is given back already).
void ShedBodies(Ledger::Sheds& shed) {
  for (auto& victim : shed) {
    LOG_DEBUG("http: request bodies over their budget; shedding one for a parse, from {}", victim->Remote());
    if (auto ex = victim->Executor()) asio::post(ex, [victim] { victim->ShedBody(); });
  }
  shed.clear();
}

}  // namespace

RequestCharge::RequestCharge(std::shared_ptr<BodyBudget> budget, uint64_t cap, unsigned share, Ledger::OrgRoom org,
                             Ledger::FlowRoom flow)
    : budget_(std::move(budget)), cap_(cap) {
  room_.share = share;
  room_.org = std::move(org);
  room_.flow = std::move(flow);
}

RequestCharge::~RequestCharge() {
  // A request that took nothing gives nothing back, without the budget's lock.
  if (budget_ && room_.held.load(std::memory_order_acquire)) budget_->Release(room_);
}

void RequestCharge::ChargeTo(Ledger::OrgRoom org, Ledger::FlowRoom flow) {
  std::lock_guard lock(mu_);
  if (budget_) budget_->ChargeTo(room_, std::move(org), std::move(flow));
}

void RequestCharge::InFlow(std::string name) {
  std::lock_guard lock(mu_);
  flow_name_ = std::move(name);
}

json::Charged RequestCharge::Take(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > cap_ - std::min(cap_, used_)) {
    refused_ = 413;
    return json::Charged::kOverCap;
  }
  const uint64_t need = used_ + bytes;
  if (need > reserved_ && budget_) {
    // Ahead by what is held already, up to a step, so that the next small allocations
    // find their room here while a small request stays small (the budget keeps room for
    // short ones).
    uint64_t want = std::min(cap_, std::max(need, reserved_ + std::min(reserved_, kStep)));
    Ledger::Sheds shed;
    bool got = budget_->TakeFixed(room_, static_cast<size_t>(want - reserved_), want, shed, flow_name_);
    if (!got) {
      want = need;
      got = budget_->TakeFixed(room_, static_cast<size_t>(want - reserved_), want, shed);
    }
    ShedBodies(shed);
    if (!got) {
      refused_ = 503;
      return json::Charged::kNoRoom;
    }
    reserved_ = want;
  }
  reserved_ = std::max(reserved_, need);
  used_ = need;
  // A caller that asked for a step and then for less, and got it, was not refused.
  refused_ = 0;
  return json::Charged::kTaken;
}

void RequestCharge::Give(uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= std::min(used_, bytes);
  // What is held beyond a step ahead goes back to the budget at once.
  if (budget_ && reserved_ > used_ + 2 * kStep) {
    reserved_ = used_ + kStep;
    budget_->Keep(room_, static_cast<size_t>(reserved_));
  }
}

uint64_t RequestCharge::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

int RequestCharge::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

uint64_t RequestCharge::Reserved() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

}  // namespace nta::http
