/*
 * Counts bytes held against one limit and decides, for each request for more, whether it fits, who
 * gives way for it, or that it is refused. Set, Add and AddFixed take the mutex and meet in
 * SetLocked, which tallies victims first and sheds them only once the outcome is known.
 * AdjustLocked then keeps the total, listener, organization and flow counts in step with the
 * holder's own. Linked holders form an intrusive list in link order, and victims come from that
 * list alone. No session is closed here: owners go back through `shed` for the caller to close.
 */
#include "platform/http/ledger.h"

#include <algorithm>

namespace nta::http {

unsigned Ledger::AddShare() {
  sync::MutexLock lock(mu_);
  shares_.push_back(0);
  return static_cast<unsigned>(shares_.size() - 1);
}

// The reference points into `shares_`, so a later call that grows the vector invalidates it.
// kNoShare needs its own counter: as an index, its `share + 1` would wrap to 0.
size_t& Ledger::ShareLocked(unsigned share) {
  if (share == kNoShare) return no_share_;
  if (share >= shares_.size()) shares_.resize(share + 1, 0);
  return shares_[share];
}

Ledger::OrgRoom Ledger::JoinOrg(unsigned share, std::string_view name) {
  std::string key = std::to_string(share);
  // The NUL ends the digits, so share 1 with name "2x" and share 12 with name "x" get different
  // keys.
  key += '\0';
  key += name;
  sync::MutexLock lock(mu_);
  auto& slot = orgs_[key];
  if (auto org = slot.lock()) return org;
  auto org = std::make_shared<Org>();
  org->share = share;
  slot = org;
  // The new organization is already in its slot and alive, so the sweep keeps it. The next sweep
  // waits for twice the survivors: 40 left gives 80, 10 left gives 64, which spreads the cost over
  // many joins.
  if (orgs_.size() >= prune_orgs_at_) {
    std::erase_if(orgs_, [](const auto& kv) { return kv.second.expired(); });
    prune_orgs_at_ = std::max<size_t>(64, orgs_.size() * 2);
  }
  return org;
}

// The two arguments treat null differently: a null `org` takes the holder out of its organization,
// a null `flow` leaves its flow alone.
void Ledger::ChargeTo(Holder& e, OrgRoom org, FlowRoom flow) {
  sync::MutexLock lock(mu_);
  if (e.org != org) {
    if (e.org) e.org->bytes -= e.bytes;
    e.org = std::move(org);
    if (e.org) e.org->bytes += e.bytes;
  }
  if (flow && flow != e.flow) {
    if (e.flow) FlowBytesLocked(*e.flow, e.flow->bytes - e.bytes);
    // Only the first rename is remembered, so after several the holder still goes back to its
    // original flow on a forgiving Release.
    if (!e.home) e.home = e.flow;
    e.flow = std::move(flow);
    FlowBytesLocked(*e.flow, e.flow->bytes + e.bytes);
  }
}

Ledger::FlowRoom Ledger::JoinFlow(std::string_view name) {
  if (name.empty()) return nullptr;
  sync::MutexLock lock(mu_);
  return JoinFlowLocked(name);
}

Ledger::FlowRoom Ledger::JoinFlowLocked(std::string_view name) {
  auto it = flows_.find(name);
  if (it == flows_.end()) it = flows_.emplace(std::string(name), std::weak_ptr<Flow>()).first;
  if (auto flow = it->second.lock()) return flow;
  auto flow = std::make_shared<Flow>();
  it->second = flow;
  if (flows_.size() >= prune_flows_at_) {
    std::erase_if(flows_, [](const auto& kv) { return kv.second.expired(); });
    prune_flows_at_ = std::max<size_t>(64, flows_.size() * 2);
  }
  return flow;
}

// Every change of a flow's bytes goes through here, because `active_flows_` moves only on the
// steps between zero and non-zero. A direct write would skew every fair share.
void Ledger::FlowBytesLocked(Flow& flow, size_t bytes) {
  if (flow.bytes == 0 && bytes > 0) ++active_flows_;
  if (flow.bytes > 0 && bytes == 0) --active_flows_;
  flow.bytes = bytes;
}

// A flow holding nothing yet, or a null one, counts as one more: with a limit of 1000 and two
// active flows, a newcomer's share is 1000 / 3 = 333.
size_t Ledger::FairShareLocked(const Flow* flow) const {
  const size_t flows = active_flows_ + (flow && flow->bytes > 0 ? 0 : 1);
  return rules_.limit / std::max<size_t>(1, flows);
}

size_t Ledger::FairShare(const Flow* flow) const {
  sync::MutexLock lock(mu_);
  return FairShareLocked(flow);
}

// The old `e.bytes` is what gets subtracted everywhere, so it is overwritten last. The holder's
// share, organization and flow must still be those its bytes were counted under.
void Ledger::AdjustLocked(Holder& e, size_t bytes) {
  used_ = used_ - e.bytes + bytes;
  size_t& mine = ShareLocked(e.share);
  mine = mine - e.bytes + bytes;
  if (e.org) e.org->bytes = e.org->bytes - e.bytes + bytes;
  if (e.flow) FlowBytesLocked(*e.flow, e.flow->bytes - e.bytes + bytes);
  e.bytes = bytes;
  peak_ = std::max(peak_, used_);
}

bool Ledger::FitsLocked(size_t more, unsigned share, const Org* org, size_t cap, Freed freed) {
  const size_t used = used_ - freed.all;
  // The cap bounds what the taker's listener holds, not what everyone does: others' holding
  // is the limit's and the reserves' to bound.
  const size_t listener = ShareLocked(share) - freed.share;
  // Testing `more > cap` first keeps `cap - more` from wrapping, and the subtraction avoids an
  // overflowing sum.
  if (more > cap || listener > cap - more) return false;
  // One that holds something leaves the reserve to those that hold none: a listener to the
  // other listeners, an organization to the listener's other organizations.
  const size_t eighth = rules_.limit / 8;
  size_t reserve = 0;
  // With a limit of 800 and two listeners, one holding 600 is refused 150 more (600 + 150 + 100 =
  // 850), while one holding none gets it (750). Holdings about to be freed don't count, so a taker
  // whose listener would be emptied owes no reserve.
  if (shares_.size() > 1 && share != kNoShare && ShareLocked(share) - freed.share > 0) reserve += eighth;
  if (org && org->bytes - freed.org > 0) reserve += eighth;
  return used + more + reserve <= rules_.limit;
}

// Too young is not slow, silent for a window is slow, and otherwise the rate since `prev_at`
// decides. With a `slow_rate` of 0 only silence counts.
bool Ledger::SlowLocked(const Holder& e, Clock::time_point now) const {
  if (now - e.linked_at < rules_.window) return false;
  if (now - e.last >= rules_.window) return true;
  const double secs = std::chrono::duration<double>(now - e.prev_at).count();
  return secs > 0 && static_cast<double>(e.brought - e.prev_bytes) / secs < static_cast<double>(rules_.slow_rate);
}

// The floors of 1 ms and 1 byte/s keep the division finite. A silent holder scores its full bytes,
// so 100 silent bytes (100) go before 300 bytes moving at 1000 bytes/s (0.3).
double Ledger::HeldPerRateLocked(const Holder& e, Clock::time_point now) const {
  const double secs = std::max(1e-3, std::chrono::duration<double>(now - e.prev_at).count());
  const double rate = static_cast<double>(e.brought - e.prev_bytes) / secs;
  return static_cast<double>(e.bytes) / std::max(1.0, rate);
}

void Ledger::UnlinkLocked(Holder& e) {
  // An unlinked holder has null neighbours; going on would overwrite both ends of the list with
  // null and lose everyone in it.
  if (!e.linked) return;
  (e.prev_linked ? e.prev_linked->next_linked : first_linked_) = e.next_linked;
  (e.next_linked ? e.next_linked->prev_linked : last_linked_) = e.prev_linked;
  e.prev_linked = e.next_linked = nullptr;
  e.linked = false;
}

void Ledger::ShedLocked(Holder& e, Sheds& shed) {
  UnlinkLocked(e);
  e.shed = true;
  AdjustLocked(e, 0);
  e.held.store(false, std::memory_order_release);
  ++shed_count_;
  // An owner already gone is not named, but its room has been given back and it counts as shed all
  // the same.
  if (auto owner = e.owner.lock()) shed.push_back(std::move(owner));
}

bool Ledger::Set(Holder& e, size_t bytes, size_t cap, Sheds& shed, bool force) {
  // Read before the lock, so it may be slightly earlier than times another thread has just stored.
  // SlowLocked takes such a negative age as too young.
  const auto now = Clock::now();
  sync::MutexLock lock(mu_);
  return SetLocked(e, bytes, cap, shed, force, true, now);
}

bool Ledger::Add(Holder& e, size_t more, size_t cap, Sheds& shed) {
  const auto now = Clock::now();
  sync::MutexLock lock(mu_);
  // The sum is made under the lock, since another thread's take may have shed `e` and zeroed its
  // bytes in the meantime.
  return SetLocked(e, e.bytes + more, cap, shed, false, true, now);
}

bool Ledger::AddFixed(Holder& e, size_t more, size_t cap, Sheds& shed, std::string_view flow) {
  const auto now = Clock::now();
  sync::MutexLock lock(mu_);
  // Joined before the decision so that the fair share is worked out for this flow; what `e`
  // already holds moves into its count. The flow stays joined even if the take is refused.
  if (!e.flow && !flow.empty()) {
    e.flow = JoinFlowLocked(flow);
    FlowBytesLocked(*e.flow, e.flow->bytes + e.bytes);
  }
  return SetLocked(e, e.bytes + more, cap, shed, false, false, now);
}

// This can push the total past the limit; later takes then find less room until enough is given
// back.
bool Ledger::Charge(Holder& e, size_t more) {
  sync::MutexLock lock(mu_);
  if (e.shed) return false;
  AdjustLocked(e, e.bytes + more);
  e.held.store(true, std::memory_order_release);
  return true;
}

void Ledger::Keep(Holder& e, size_t bytes) {
  sync::MutexLock lock(mu_);
  if (e.bytes <= bytes) return;
  AdjustLocked(e, bytes);
}

// Nothing is given back yet: this only tallies what shedding `h` would free in each count that
// FitsLocked checks for the taker `e`.
void Ledger::AddFreedLocked(const Holder& e, const Holder& h, Freed& freed) {
  freed.all += h.bytes;
  if (h.share == e.share) freed.share += h.bytes;
  if (e.org && h.org == e.org) freed.org += h.bytes;
}

void Ledger::ByFlowLocked(const Holder& e, size_t more, size_t cap, size_t fair, Freed& freed,
                          std::vector<Holder*>& victims, Clock::time_point now) {
  struct Candidate {
    double score;
    Holder* h;
  };
  struct Over {
    size_t beyond;
    Flow* flow;
    std::vector<Candidate> holders;
    size_t next = 0;
  };
  std::vector<Over> over;
  std::unordered_map<Flow*, size_t> index;
  for (Holder* h = first_linked_; h; h = h->next_linked) {
    Flow* f = h->flow.get();
    // Passed over are the taker, holders of nothing, holders in no flow, the taker's own flow and
    // flows within their share.
    if (h == &e || h->bytes == 0 || !f || f == e.flow.get() || f->bytes <= fair) continue;
    auto [it, made] = index.try_emplace(f, over.size());
    if (made) over.push_back({f->bytes - fair, f, {}});
    over[it->second].holders.push_back({HeldPerRateLocked(*h, now), h});
  }
  if (over.empty()) return;
  // Each flow's holders in a heap, the one holding most for what it brings on top: only as
  // many are taken out as make room.
  auto lower = [](const Candidate& a, const Candidate& b) { return a.score < b.score; };
  for (Over& o : over) std::make_heap(o.holders.begin(), o.holders.end(), lower);
  // The flow most beyond its share gives way first, one holder at a time, until it fits.
  auto less = [&](size_t a, size_t b) { return over[a].beyond < over[b].beyond; };
  std::vector<size_t> heap(over.size());
  for (size_t i = 0; i < heap.size(); ++i) heap[i] = i;
  std::make_heap(heap.begin(), heap.end(), less);
  const Org* org = e.org.get();
  while (!heap.empty() && !FitsLocked(more, e.share, org, cap, freed)) {
    std::pop_heap(heap.begin(), heap.end(), less);
    Over& o = over[heap.back()];
    // Holders taken so far sit at the back, `next` of them, and the heap is what lies before. With
    // 5 holders and 2 taken, the pop moves the top of the first 3 to index 2, which is 5 - 1 - 2.
    std::pop_heap(o.holders.begin(), o.holders.end() - o.next, lower);
    Holder& h = *o.holders[o.holders.size() - 1 - o.next++].h;
    h.picked = true;
    victims.push_back(&h);
    AddFreedLocked(e, h, freed);
    // The flow's index was popped to the back of the outer heap, so its key may change here before
    // it is pushed in again. The flow drops out once it is down to its share or has no linked
    // holder left.
    o.beyond -= std::min(o.beyond, h.bytes);
    if (o.beyond == 0 || o.next == o.holders.size()) {
      heap.pop_back();
    } else {
      std::push_heap(heap.begin(), heap.end(), less);
    }
  }
}

bool Ledger::SetLocked(Holder& e, size_t bytes, size_t cap, Sheds& shed, bool force, bool link,
                       Clock::time_point now) {
  if (e.shed) return false;
  const bool was_linked = e.linked;
  // Linked before the decision, so that the oldest-first walk meets the taker at its place. Its
  // progress starts afresh, which gives it a full window before it can be judged slow.
  if (link && !e.linked) {
    e.prev_linked = last_linked_;
    e.next_linked = nullptr;
    (last_linked_ ? last_linked_->next_linked : first_linked_) = &e;
    last_linked_ = &e;
    e.linked = true;
    e.held.store(true, std::memory_order_release);
    e.linked_at = e.last = e.mark_at = e.prev_at = now;
    e.brought = e.mark_bytes = e.prev_bytes = 0;
  }
  const Org* org = e.org.get();
  // Shrinking or staying level is granted without looking at the cap or the limit.
  if (bytes <= e.bytes) return HoldLocked(e, bytes);
  const size_t more = bytes - e.bytes;
  if (FitsLocked(more, e.share, org, cap, {})) return HoldLocked(e, bytes);

  // The flow rule: a taker whose flow stays within its share makes room from the flows
  // beyond theirs.
  const size_t fair = FairShareLocked(e.flow.get());
  // A flow holding 300 that asks for 300 more against a share of 333 is not within it. A taker in
  // no flow counts as within.
  const bool within = !e.flow || e.flow->bytes + more <= fair;
  Freed freed;
  std::vector<Holder*> victims;
  if (within) ByFlowLocked(e, more, cap, fair, freed, victims, now);
  // Then the budget's own victims, from the taker's flow and the flows beyond their share
  // only (from any, for a taker within its share): a flow past its share never sheds one
  // that is within its own.
  auto eligible = [&](const Holder& h) {
    return !h.picked && (within || !h.flow || h.flow == e.flow || h.flow->bytes > fair);
  };
  bool shed_self = false;
  if (!FitsLocked(more, e.share, org, cap, freed)) {
    if (rules_.victims == Victims::kOldest) {
      // The oldest first, the taker itself among them.
      for (Holder* h = first_linked_; h; h = h->next_linked) {
        // Tested before the taker's turn, so it survives if older holders made enough room. With a
        // limit of 100, an oldest holder of 60 asking for 80 beside another's 30 is reached at
        // once and shed itself.
        if (FitsLocked(more, e.share, org, cap, freed)) break;
        if (h == &e) {
          shed_self = true;
          break;
        }
        if (!eligible(*h)) continue;
        h->picked = true;
        victims.push_back(h);
        AddFreedLocked(e, *h, freed);
      }
    } else if (rules_.victims == Victims::kSlowest) {
      // The slow, the organization holding most first (holders of none count as holding
      // nothing), then those holding most for what they bring.
      struct Candidate {
        size_t org_held;
        double score;
        Holder* h;
      };
      std::vector<Candidate> candidates;
      for (Holder* h = first_linked_; h; h = h->next_linked) {
        if (h == &e || h->bytes == 0 || !eligible(*h) || !SlowLocked(*h, now)) continue;
        candidates.push_back({h->org ? h->org->bytes : 0, HeldPerRateLocked(*h, now), h});
      }
      // Taken from a heap, only as many as make room: a full ledger is asked on every step
      // of every body, and usually a few of thousands go.
      auto after = [](const Candidate& a, const Candidate& b) {
        // The organization's total is the one read when the candidates were collected; it is not
        // lowered as its holders are picked.
        if (a.org_held != b.org_held) return a.org_held < b.org_held;
        return a.score < b.score;
      };
      std::make_heap(candidates.begin(), candidates.end(), after);
      while (!candidates.empty() && !FitsLocked(more, e.share, org, cap, freed)) {
        std::pop_heap(candidates.begin(), candidates.end(), after);
        Holder& h = *candidates.back().h;
        candidates.pop_back();
        h.picked = true;
        victims.push_back(&h);
        AddFreedLocked(e, h, freed);
      }
    }
  }
  // Cleared on every outcome, since a mark left behind would exempt the holder from later takes.
  for (Holder* h : victims) h->picked = false;
  const bool fits = !shed_self && FitsLocked(more, e.share, org, cap, freed);
  if (!fits && !force && !shed_self && rules_.victims != Victims::kOldest) {
    // Refused: as it stood before, and nobody shed for room it could not have.
    if (!was_linked) UnlinkLocked(e);
    if (!e.linked && e.bytes == 0) e.held.store(false, std::memory_order_release);
    return false;
  }
  for (Holder* h : victims) ShedLocked(*h, shed);
  // `force` does not help a taker whose own turn came: it is shed along with the older ones.
  if (shed_self) {
    ShedLocked(e, shed);
    return false;
  }
  // Reached under kOldest by a taker that is not linked, as from AddFixed. The victims are shed by
  // now, so the caller has owners to close despite the false.
  if (!fits && !force) return false;
  return HoldLocked(e, bytes);
}

bool Ledger::HoldLocked(Holder& e, size_t bytes) {
  AdjustLocked(e, bytes);
  // Zero bytes leave `held` as it was: a holder that is linked but empty must still get past the
  // early return in Release to be unlinked.
  if (bytes > 0) e.held.store(true, std::memory_order_release);
  return true;
}

void Ledger::Progress(Holder& e, size_t n) {
  const auto now = Clock::now();
  sync::MutexLock lock(mu_);
  if (!e.linked) return;
  e.brought += n;
  e.last = now;
  // With a 50 ms window and steady progress, the marks roll at 50 and 100 ms. At 90 ms the rate is
  // measured from 0, at 100 ms from 50, so it spans one to two windows.
  if (now - e.mark_at >= rules_.window) {
    e.prev_at = e.mark_at;
    e.prev_bytes = e.mark_bytes;
    e.mark_at = now;
    e.mark_bytes = e.brought;
  }
}

void Ledger::Unlink(Holder& e) {
  sync::MutexLock lock(mu_);
  UnlinkLocked(e);
}

bool Ledger::Release(Holder& e, bool forgive, size_t fall_from) {
  // `forgive` skips this shortcut, because a shed holder holds nothing but still has its flag,
  // organization and flow to reset.
  if (!forgive && !e.held.load(std::memory_order_acquire)) return false;
  sync::MutexLock lock(mu_);
  UnlinkLocked(e);
  // The bytes must come off before the organization and flow are changed below, or they would stay
  // counted there.
  AdjustLocked(e, 0);
  e.held.store(false, std::memory_order_release);
  if (forgive) {
    e.shed = false;
    e.org.reset();
    if (e.home) e.flow = std::move(e.home);
    e.home.reset();
  }
  // With a peak of 400 and `fall_from` 300, dropping to 100 returns true and makes 100 the new
  // peak, so it isn't reported again until the total has grown past 300.
  if (peak_ < fall_from || used_ > peak_ / 4) return false;
  peak_ = used_;
  return true;
}

// Room taken this way is in no flow's count and has no holder, so Give must get the same bytes,
// share and organization back.
bool Ledger::TryTake(size_t more, size_t cap, unsigned share, Org* org) {
  sync::MutexLock lock(mu_);
  if (!FitsLocked(more, share, org, cap, {})) return false;
  used_ += more;
  ShareLocked(share) += more;
  if (org) org->bytes += more;
  peak_ = std::max(peak_, used_);
  return true;
}

void Ledger::Give(size_t bytes, unsigned share, Org* org) {
  sync::MutexLock lock(mu_);
  used_ -= bytes;
  ShareLocked(share) -= bytes;
  if (org) org->bytes -= bytes;
}

size_t Ledger::InUse() const {
  sync::MutexLock lock(mu_);
  return used_;
}

size_t Ledger::Shed() const {
  sync::MutexLock lock(mu_);
  return shed_count_;
}

}  // namespace nta::http
