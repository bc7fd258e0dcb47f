// The trees a request's handler builds from its body, counted in the body budget: a
// request's parsed values take their room from the same budget as the bodies, so what
// the budget counts is what the requests hold.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/ledger.h"
#include "platform/json/charge.h"

namespace nta::http {

class BodyBudget;

// An organization's room within listener share `share` of `budget`.
Ledger::OrgRoom JoinBodyOrg(BodyBudget& budget, unsigned share, std::string_view name);
// A flow's room in `budget` (none for an empty name).
Ledger::FlowRoom JoinBodyFlow(BodyBudget& budget, std::string_view name);

// Takes room from the budget in steps (a parse charges many small allocations; the
// budget's lock is taken once a step), by the rule every take of the budget follows: it
// fits, or bodies of the flows beyond their share are shed for it (when the request's own
// flow is within its share), or it is refused; what it holds is never shed, its memory
// being made. All of it goes back when the request ends. Past `cap` bytes for the one
// request it refuses for good (kOverCap); where the budget has no room, for now (kNoRoom).
// Without a budget only the cap holds.
class RequestCharge final : public json::ByteCharge {
 public:
  // `share`: the listener's share of the budget the room is taken from; `org`, the request's
  // organization's room within it, once known; `flow`, the request's flow's room.
  RequestCharge(std::shared_ptr<BodyBudget> budget, uint64_t cap, unsigned share = Ledger::kNoShare,
                Ledger::OrgRoom org = nullptr, Ledger::FlowRoom flow = nullptr);
  ~RequestCharge() override;
  RequestCharge(const RequestCharge&) = delete;
  RequestCharge& operator=(const RequestCharge&) = delete;

  json::Charged Take(uint64_t bytes) override;
  void Give(uint64_t bytes) override;
  // What the parsers hold now, and what is taken from the budget for them.
  uint64_t Used() const;
  uint64_t Reserved() const;
  // The status of the refusal that ended the last taking (503 for no room, 413 past the
  // cap): 0 when nothing was refused, or a later Take was granted.
  int Refused() const;
  // What it holds, and takes from now on, counts as `org`'s and `flow`'s (none: as before).
  void ChargeTo(Ledger::OrgRoom org, Ledger::FlowRoom flow);
  // The name of the flow its room counts in until ChargeTo names one: looked up with its
  // first take, so that a request that parses nothing looks up nothing.
  void InFlow(std::string name);

  // The room taken from the budget at once, beyond what is asked for.
  static constexpr uint64_t kStep = 256u << 10;

 private:
  const std::shared_ptr<BodyBudget> budget_;
  const uint64_t cap_;
  mutable std::mutex mu_;
  // Its room in the budget: `reserved_` bytes, what the parsers hold and a step ahead.
  Ledger::Holder room_;
  std::string flow_name_;
  uint64_t used_ = 0;
  uint64_t reserved_ = 0;
  int refused_ = 0;
};

}  // namespace nta::http
