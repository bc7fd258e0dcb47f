#include "platform/http/ledger.h"

#include <algorithm>

namespace nta::http {

unsigned Ledger::AddShare() {
  sync::MutexLock lock(mu_);
  shares_.push_back(0);
  return static_cast<unsigned>(shares_.size() - 1);
}

size_t& Ledger::ShareLocked(unsigned share) {
  if (share == kNoShare) return no_share_;
  if (share >= shares_.size()) shares_.resize(share + 1, 0);
  return shares_[share];
}

Ledger::OrgRoom Ledger::JoinOrg(unsigned share, std::string_view name) {
  std::string key = std::to_string(share);
  key += '\0';
  key += name;
  sync::MutexLock lock(mu_);
  auto& slot = orgs_[key];
  if (auto org = slot.lock()) return org;
  auto org = std::make_shared<Org>();
  org->share = share;
  slot = org;
  if (orgs_.size() >= prune_orgs_at_) {
    std::erase_if(orgs_, [](const auto& kv) { return kv.second.expired(); });
    prune_orgs_at_ = std::max<size_t>(64, orgs_.size() * 2);
  }
  return org;
}

void Ledger::ChargeTo(Holder& e, OrgRoom org) {
  sync::MutexLock lock(mu_);
  if (e.org == org) return;
  if (e.org) e.org->bytes -= e.bytes;
  e.org = std::move(org);
  if (e.org) e.org->bytes += e.bytes;
}

void Ledger::AdjustLocked(Holder& e, size_t bytes) {
  used_ = used_ - e.bytes + bytes;
  size_t& mine = ShareLocked(e.share);
  mine = mine - e.bytes + bytes;
  if (e.org) e.org->bytes = e.org->bytes - e.bytes + bytes;
  e.bytes = bytes;
  peak_ = std::max(peak_, used_);
}

bool Ledger::FitsLocked(size_t more, unsigned share, const Org* org, size_t cap, Freed freed) {
  const size_t used = used_ - freed.all;
  if (more > cap || used > cap - more) return false;
  // One that holds something leaves the reserve to those that hold none: a listener to the
  // other listeners, an organization to the listener's other organizations.
  const size_t eighth = rules_.limit / 8;
  size_t reserve = 0;
  if (shares_.size() > 1 && share != kNoShare && ShareLocked(share) - freed.share > 0) reserve += eighth;
  if (org && org->bytes - freed.org > 0) reserve += eighth;
  return used + more + reserve <= rules_.limit;
}

bool Ledger::SlowLocked(const Holder& e, Clock::time_point now) const {
  if (now - e.linked_at < rules_.window) return false;
  if (now - e.last >= rules_.window) return true;
  const double secs = std::chrono::duration<double>(now - e.prev_at).count();
  return secs > 0 && static_cast<double>(e.brought - e.prev_bytes) / secs < static_cast<double>(rules_.slow_rate);
}

double Ledger::HeldPerRateLocked(const Holder& e, Clock::time_point now) const {
  const double secs = std::max(1e-3, std::chrono::duration<double>(now - e.prev_at).count());
  const double rate = static_cast<double>(e.brought - e.prev_bytes) / secs;
  return static_cast<double>(e.bytes) / std::max(1.0, rate);
}

void Ledger::UnlinkLocked(Holder& e) {
  if (!e.linked) return;
  linked_.erase(e.pos);
  e.linked = false;
}

void Ledger::ShedLocked(Holder& e, Sheds& shed) {
  UnlinkLocked(e);
  e.shed = true;
  AdjustLocked(e, 0);
  e.held.store(false, std::memory_order_release);
  ++shed_count_;
  if (auto owner = e.owner.lock()) shed.push_back(std::move(owner));
}

bool Ledger::Set(Holder& e, size_t bytes, size_t cap, Sheds& shed, bool force) {
  const auto now = Clock::now();
  sync::MutexLock lock(mu_);
  return SetLocked(e, bytes, cap, shed, force, now);
}

bool Ledger::Add(Holder& e, size_t more, size_t cap, Sheds& shed) {
  const auto now = Clock::now();
  sync::MutexLock lock(mu_);
  return SetLocked(e, e.bytes + more, cap, shed, false, now);
}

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

bool Ledger::SetLocked(Holder& e, size_t bytes, size_t cap, Sheds& shed, bool force, Clock::time_point now) {
  if (e.shed) return false;
  const bool was_linked = e.linked;
  if (!e.linked) {
    e.pos = linked_.insert(linked_.end(), &e);
    e.linked = true;
    e.held.store(true, std::memory_order_release);
    e.linked_at = e.last = e.mark_at = e.prev_at = now;
    e.brought = e.mark_bytes = e.prev_bytes = 0;
  }
  const Org* org = e.org.get();
  if (bytes <= e.bytes) {
    AdjustLocked(e, bytes);
    return true;
  }
  const size_t more = bytes - e.bytes;
  if (FitsLocked(more, e.share, org, cap, {})) {
    AdjustLocked(e, bytes);
    return true;
  }
  if (rules_.victims == Victims::kOldest) {
    while (!FitsLocked(more, e.share, org, cap, {}) && !linked_.empty()) {
      Holder* oldest = linked_.front();
      ShedLocked(*oldest, shed);
      if (oldest == &e) return false;
    }
    if (!FitsLocked(more, e.share, org, cap, {})) return false;
    AdjustLocked(e, bytes);
    return true;
  }
  // The slow first, with `force` the others after them; among them the organization holding
  // most first (holders of none count as holding nothing), then those holding most for what
  // they bring.
  struct Candidate {
    bool slow;
    size_t org_held;
    double score;
    Holder* h;
  };
  std::vector<Candidate> candidates;
  for (Holder* h : linked_) {
    if (h == &e || h->bytes == 0) continue;
    const bool slow = SlowLocked(*h, now);
    if (slow || force) candidates.push_back({slow, h->org ? h->org->bytes : 0, HeldPerRateLocked(*h, now), h});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.slow != b.slow) return a.slow;
    if (a.org_held != b.org_held) return a.org_held > b.org_held;
    return a.score > b.score;
  });
  // Only as many as make room, and none when even all of them would not.
  Freed freed;
  size_t count = 0;
  while (count < candidates.size() && !FitsLocked(more, e.share, org, cap, freed)) {
    const Holder& h = *candidates[count++].h;
    freed.all += h.bytes;
    if (h.share == e.share) freed.share += h.bytes;
    if (org && h.org.get() == org) freed.org += h.bytes;
  }
  const bool fits = FitsLocked(more, e.share, org, cap, freed);
  if (!fits && !force) {
    // Refused: as it stood before.
    if (!was_linked) UnlinkLocked(e);
    return false;
  }
  for (size_t i = 0; i < count; ++i) ShedLocked(*candidates[i].h, shed);
  AdjustLocked(e, bytes);
  return true;
}

void Ledger::Progress(Holder& e, size_t n) {
  const auto now = Clock::now();
  sync::MutexLock lock(mu_);
  if (!e.linked) return;
  e.brought += n;
  e.last = now;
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
  if (!forgive && !e.held.load(std::memory_order_acquire)) return false;
  sync::MutexLock lock(mu_);
  UnlinkLocked(e);
  AdjustLocked(e, 0);
  e.held.store(false, std::memory_order_release);
  if (forgive) {
    e.shed = false;
    e.org.reset();
  }
  if (peak_ < fall_from || used_ > peak_ / 4) return false;
  peak_ = used_;
  return true;
}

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
