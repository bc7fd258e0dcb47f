// One ledger of the memory that connections hold for requests: unfinished headers, bodies
// being read, the trees parsed from them, answers waiting for their readers. Each is a use
// of Ledger, which counts what its holders hold against a limit, gives each listener, each
// organization and each flow a work-conserving share of it, and when it is full says whom
// to shed. Internal to the server.
//
// A flow is whom the room is held for (task::AddressFlow and the others: the client's
// address until the caller is known, then its principal). Every take goes through one
// decision: it fits; or, where the taker's flow would hold no more than its fair share
// (the limit over the flows holding something, its own counted), the flows holding most
// beyond their share give way, the one most beyond first and within it the holder holding
// most for what it brings, whatever its rate or age; then the budget's own victims (the
// slow, the oldest), among the taker's own flow and the flows beyond their share; else it
// is refused. One flow thus holds all of a budget nobody else wants, and never keeps
// another flow from its share.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sync/mutex.h"

namespace nta::http {

struct SessionBase;

class Ledger {
 public:
  using Clock = std::chrono::steady_clock;
  using Sheds = std::vector<std::shared_ptr<SessionBase>>;

  // Whom a full ledger sheds first.
  enum class Victims : uint8_t {
    // The holder linked longest ago, the taker itself included: for what cannot show
    // progress until it is whole (an unfinished header).
    kOldest,
    // The holder holding the most for the least it brings, never the taker, and among
    // the slow only: one bringing less than `slow_rate` over the last window, or nothing
    // for a window. One linked less than a window ago is not judged yet.
    kSlowest,
    // None but by the flow rule: for what is judged elsewhere (an answer's reader has a
    // minimum rate of its own) and must not be cut for being briefly quiet.
    kNone,
  };
  struct Rules {
    size_t limit = 0;
    Victims victims = Victims::kOldest;
    std::chrono::milliseconds window{1000};
    uint64_t slow_rate = 0;  // bytes/s
  };

  // An organization's room within a listener's share, on listeners that authenticate: one
  // object per organization and listener while anything refers to it. Its count is the
  // ledger's, under its mutex.
  struct Org {
    unsigned share = kNoShare;
    size_t bytes = 0;
  };
  using OrgRoom = std::shared_ptr<Org>;

  // A flow's room across the whole ledger: one object per flow name while anything refers
  // to it. Its count is the ledger's, under its mutex.
  struct Flow {
    size_t bytes = 0;
  };
  using FlowRoom = std::shared_ptr<Flow>;

  // What one connection holds here. Its members are the ledger's, under its mutex; the
  // owner sets `owner` and `share` before its first take.
  struct Holder {
    std::weak_ptr<SessionBase> owner;
    unsigned share = kNoShare;
    size_t bytes = 0;
    // Whether it holds room or may be shed: read without the mutex, so that a connection
    // that holds nothing gives nothing back without taking it.
    std::atomic<bool> held{false};
    bool linked = false;  // may be shed
    bool shed = false;    // shed: its room is given back, it takes nothing more until released
    bool picked = false;  // among the victims of the take being decided
    uint64_t brought = 0;  // bytes of progress since it was linked
    Clock::time_point linked_at, last;
    // Progress at the start of the current window and of the one before: its recent rate
    // is what it brought since the older of the two.
    Clock::time_point mark_at, prev_at;
    uint64_t mark_bytes = 0, prev_bytes = 0;
    // Its neighbours among the linked, in the order they were linked: a link costs no
    // allocation (every request body is linked while it is read).
    Holder* prev_linked = nullptr;
    Holder* next_linked = nullptr;
    // Its request's organization, once known: what it holds counts there too.
    OrgRoom org;
    // Its flow (set by the owner before its first take, renamed by ChargeTo): none, in no
    // flow's count, never shed by the flow rule. `home`: the owner's, while renamed, for
    // its next request.
    FlowRoom flow, home;
  };

  // Room taken for no listener in particular: it leaves no reserve.
  static constexpr unsigned kNoShare = UINT_MAX;

  explicit Ledger(Rules rules) : rules_(rules) {}

  // A listener's share: a listener takes what the others leave free, but while more than
  // one holds a share, one that holds something leaves an eighth of the limit free for one
  // that holds none (as the database pool keeps a connection for an organization holding none).
  unsigned AddShare();

  // The room of organization `name` within listener share `share`. Within a listener's
  // share the same rule holds across organizations: one may use what the others leave free,
  // but one holding something leaves another eighth of the limit free for one holding none,
  // and a full ledger sheds (among the slow) from the organization holding most first.
  OrgRoom JoinOrg(unsigned share, std::string_view name);
  // What `e` holds, and all it takes until released for good, counts as `org`'s too, and
  // as `flow`'s instead of its flow's before (none: its flow stays).
  void ChargeTo(Holder& e, OrgRoom org, FlowRoom flow = nullptr);
  // The room of flow `name` (a task flow's name); none for an empty name.
  FlowRoom JoinFlow(std::string_view name);

  // `e` now holds `bytes` (more or less than before), of which no more than `cap` may be
  // held in all, and is linked as a holder that may be shed. Where that does not fit,
  // holders are shed by the rules (their room given back at once, their owners named in
  // `shed`, each once, to be closed). With `force` it holds them even when shedding did
  // not make room (memory already made). False when `e` was shed, now or before, or there
  // was no room: it then holds what it held before (nothing, when shed).
  bool Set(Holder& e, size_t bytes, size_t cap, Sheds& shed, bool force = false);
  // As Set, `more` bytes beyond what `e` holds.
  bool Add(Holder& e, size_t more, size_t cap, Sheds& shed);
  // As Add, for memory about to be made that cannot be given back before its work ends (a
  // tree being parsed): taken by the same rule, but `e` is never linked, so never shed.
  // `flow`: the name of the flow `e` joins first where it is in none yet (its look-up under
  // the same lock as the take).
  bool AddFixed(Holder& e, size_t more, size_t cap, Sheds& shed, std::string_view flow = {});
  // `e` holds `more` bytes more, made already: counted whatever the limit, shedding no one,
  // without linking it. False (and nothing counted) when `e` was shed.
  bool Charge(Holder& e, size_t more);
  // `e` keeps no more than `bytes` of what it holds.
  void Keep(Holder& e, size_t bytes);
  // Progress of `n` bytes by `e` (bytes that came, bytes that went out).
  void Progress(Holder& e, size_t n);
  // `e` keeps its room but is no longer shed: it is whole, or waits on the server.
  void Unlink(Holder& e);
  // Gives back all that `e` holds; a shed holder stays shed unless `forgive` (its request
  // is over: the next may take room, for no organization until told). True when what the ledger holds has fallen to a
  // quarter of a peak of at least `fall_from` since the last such fall (the allocator may
  // then be asked to give memory back).
  bool Release(Holder& e, bool forgive = false, size_t fall_from = SIZE_MAX);
  // Anonymous room, shed from no one (an organization's too, when `org` is given).
  bool TryTake(size_t more, size_t cap, unsigned share, Org* org = nullptr);
  void Give(size_t bytes, unsigned share, Org* org = nullptr);

  size_t InUse() const;
  size_t Shed() const;  // holders shed since the ledger was made
  // What one flow may hold when the ledger is full: the limit over the flows holding
  // something, counting `flow` among them.
  size_t FairShare(const Flow* flow) const;
  size_t Limit() const { return rules_.limit; }

 private:
  bool SetLocked(Holder& e, size_t bytes, size_t cap, Sheds& shed, bool force, bool link, Clock::time_point now)
      NTA_REQUIRES(mu_);
  // Whether `more` fits within `cap` and the reserves, once `freed` is given back.
  struct Freed {
    size_t all = 0, share = 0, org = 0;  // of all, of the taker's share, of its organization
  };
  bool FitsLocked(size_t more, unsigned share, const Org* org, size_t cap, Freed freed) NTA_REQUIRES(mu_);
  size_t FairShareLocked(const Flow* flow) const NTA_REQUIRES(mu_);
  FlowRoom JoinFlowLocked(std::string_view name) NTA_REQUIRES(mu_);
  void FlowBytesLocked(Flow& flow, size_t bytes) NTA_REQUIRES(mu_);
  // Adds to `victims` (and `freed`) holders of the flows beyond their share `fair`, the
  // flow most beyond first, until `more` fits for `e`.
  void ByFlowLocked(const Holder& e, size_t more, size_t cap, size_t fair, Freed& freed,
                    std::vector<Holder*>& victims, Clock::time_point now) NTA_REQUIRES(mu_);
  void AddFreedLocked(const Holder& e, const Holder& h, Freed& freed) NTA_REQUIRES(mu_);
  // `e` holds `bytes`, granted: true.
  bool HoldLocked(Holder& e, size_t bytes) NTA_REQUIRES(mu_);
  // `e` holds `bytes`, in every count it is in.
  void AdjustLocked(Holder& e, size_t bytes) NTA_REQUIRES(mu_);
  bool SlowLocked(const Holder& e, Clock::time_point now) const NTA_REQUIRES(mu_);
  double HeldPerRateLocked(const Holder& e, Clock::time_point now) const NTA_REQUIRES(mu_);
  void ShedLocked(Holder& e, Sheds& shed) NTA_REQUIRES(mu_);
  void UnlinkLocked(Holder& e) NTA_REQUIRES(mu_);
  size_t& ShareLocked(unsigned share) NTA_REQUIRES(mu_);

  const Rules rules_;
  mutable sync::Mutex mu_;
  // The linked holders in the order they were linked (Holder::prev_linked, next_linked).
  Holder* first_linked_ NTA_GUARDED_BY(mu_) = nullptr;
  Holder* last_linked_ NTA_GUARDED_BY(mu_) = nullptr;
  std::vector<size_t> shares_ NTA_GUARDED_BY(mu_);  // held per share
  size_t used_ NTA_GUARDED_BY(mu_) = 0;
  size_t shed_count_ NTA_GUARDED_BY(mu_) = 0;
  size_t peak_ NTA_GUARDED_BY(mu_) = 0;
  size_t no_share_ NTA_GUARDED_BY(mu_) = 0;
  // By listener share and name; the expired are dropped when it has doubled since.
  std::unordered_map<std::string, std::weak_ptr<Org>> orgs_ NTA_GUARDED_BY(mu_);
  size_t prune_orgs_at_ NTA_GUARDED_BY(mu_) = 64;
  // Looked up by the name's view: a flow found costs no copy of its name.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::weak_ptr<Flow>, NameHash, std::equal_to<>> flows_ NTA_GUARDED_BY(mu_);
  size_t prune_flows_at_ NTA_GUARDED_BY(mu_) = 64;
  size_t active_flows_ NTA_GUARDED_BY(mu_) = 0;  // flows holding something
};

}  // namespace nta::http
