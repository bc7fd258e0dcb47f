#include "platform/http/request_charge.h"

#include <algorithm>

#include "platform/http/listener.h"

namespace nta::http {

Ledger::OrgRoom JoinBodyOrg(BodyBudget& budget, unsigned share, std::string_view name) {
  return budget.JoinOrg(share, name);
}

RequestCharge::RequestCharge(std::shared_ptr<BodyBudget> budget, uint64_t cap, unsigned share, Ledger::OrgRoom org)
    : budget_(std::move(budget)), cap_(cap), share_(share), org_(std::move(org)) {}

RequestCharge::~RequestCharge() {
  if (budget_ && reserved_ > 0) budget_->Give(static_cast<size_t>(reserved_), share_, org_.get());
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
    if (!budget_->TryTake(static_cast<size_t>(want - reserved_), want, share_, org_.get())) {
      want = need;
      if (!budget_->TryTake(static_cast<size_t>(want - reserved_), want, share_, org_.get())) {
        refused_ = 503;
        return json::Charged::kNoRoom;
      }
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
    uint64_t keep = used_ + kStep;
    budget_->Give(static_cast<size_t>(reserved_ - keep), share_, org_.get());
    reserved_ = keep;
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
