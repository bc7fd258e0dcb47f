#include "upload/upload.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>

#include "backends/build.h"
#include "backends/shared/documents.h"
#include "backends/shared/names.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "metrics/metrics.h"
#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"
#include "utils/gzip.h"

namespace nta::upload {
namespace {

// What a document handler decided: 200 with no error means accepted, anything else is the
// refusal's status and its reason.
struct Verdict {
  int status = 200;
  std::optional<Error> error;
};

// The core token an upload holds while it inflates and parses. It is given back whenever
// the upload waits (for its share of the budget, the store, the backends), so waiting
// uploads never keep others from the cores.
class CpuTurn {
 public:
  CpuTurn(task::CoreTokens* cores, const Context& ctx) : cores_(cores), ctx_(ctx) {}
  Status Take() {
    if (!cores_ || token_.held()) return {};
    auto token = cores_->Acquire(ctx_);
    NTA_TRY(token);
    token_ = std::move(*token);
    return {};
  }
  void Give() { token_.Release(); }

 private:
  task::CoreTokens* cores_;
  const Context& ctx_;
  task::CoreTokens::Token token_;
};

const Error ErrInflateBudget = Error::Sentinel("the server is busy inflating other uploads - please retry later");

// What an upload holds of the in-flight budget; given back when the handler ends.
class Reservation {
 public:
  explicit Reservation(InflateBudget* budget) : budget_(budget) {}
  ~Reservation() {
    // A large document's tree is freed by now, into small chunks the allocator keeps in
    // the arena of this thread: they go back to the system before the share does, so that
    // what the budget counts stays what is resident when the upload that waited for the
    // share runs on another thread.
    if (held_ >= kTrimFrom) malloc_trim(0);
    if (budget_ && held_ > 0) budget_->Release(held_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Grows the share to at least `total` bytes; an upload that must wait for it gives its
  // core token back meanwhile.
  Status GrowTo(uint64_t total, std::chrono::milliseconds wait, CpuTurn& turn) {
    if (!budget_ || total <= held_) return {};
    if (!budget_->Reserve(total - held_, std::chrono::milliseconds(0), held_)) {
      turn.Give();
      bool got = budget_->Reserve(total - held_, wait, held_);
      if (got) held_ = total;
      NTA_TRY(turn.Take());
      if (!got) return Fail(ErrInflateBudget);
    }
    held_ = total;
    return {};
  }
  uint64_t Held() const { return held_; }

 private:
  static constexpr uint64_t kTrimFrom = uint64_t{64} << 20;
  InflateBudget* budget_;
  uint64_t held_ = 0;
};

Verdict Refuse(int status, Error err) { return Verdict{status, std::move(err)}; }

void Message(http::RequestContext& c, int status, const std::string& text) {
  // Every accepted upload answers the same bytes: encoded once.
  static const std::string kOK = json::Encode(json::Value{{"message", "ok"}});
  if (text == "ok") return c.RawJSON(status, kOK);
  c.JSON(status, json::Value{{"message", text}});
}

types::ID OrgOf(const http::RequestContext& c, const UploadState& s) {
  const types::ID* org = requestvalues::Organization(c);
  if (!org) LOG_FATAL("Org passed in was of incorrect type - this is a dev error.");
  return org->empty() ? s.forced_org : *org;
}

// The organization and region of an upload route. The region is checked here, once: it
// names the region configuration's key before anything else runs.
Result<std::pair<types::ID, types::ID>> ScopeOf(const http::RequestContext& c, const UploadState& s,
                                                bool log_forced_at_info) {
  // The organization is checked with the other name parts, after the access check.
  types::ID org = OrgOf(c, s);
  auto parsed = types::ParseRegionID(c.Query("region"));
  NTA_TRY(parsed);
  types::ID region = *parsed;
  if (region.empty()) {
    region = s.forced_region;
    if (log_forced_at_info) {
      LOG_INFO("Forcing region {} for uploaded data", region.String());
    } else {
      LOG_TRACE("Forcing region {} for uploaded data", region.String());
    }
  }
  return std::make_pair(org, region);
}

// The detail of a refusal made at the boundary (its HTTPError's Detail, else its text).
std::string DetailOf(const Error& err) {
  if (auto http = error_utils::IsHttpError(err)) return http->Detail();
  return err.Text();
}

// The refusal of a command body over the cap, whether the server stopped reading at it or
// the body came whole (a router served without a listener).
std::string BodyTooLarge(uint64_t cap) { return fmt::format("Failed to read body: request body exceeds {} bytes", cap); }

// Opens the gzip body and inflates it under the caps, taking its share of the in-flight
// budget. The common body, one member whose trailer tells its size, takes that share at
// once and is inflated in one call into a buffer of exactly that size, which the request
// then owns: nothing is copied on the way to the backends. Any other body, and one that
// does not inflate whole, is streamed and takes its share as the output grows.
Result<std::string> Inflate(const std::string& body, const UploadLimits& limits, Reservation& share, CpuTurn& turn,
                            std::string_view open_failure) {
  if (auto st = utils::CheckGzipHeader(body); !st) {
    return Fail(Error(std::string(open_failure) + st.error().Text(), st.error()));
  }
  if (body.size() > limits.max_body_bytes) return Fail(Error(BodyTooLarge(limits.max_body_bytes)));
  constexpr uint64_t kStep = uint64_t{4} << 20;
  const uint64_t cap = limits.max_inflated_bytes;
  if (auto size = utils::GzipWholeSize(body, static_cast<size_t>(cap))) {
    NTA_TRY(share.GrowTo(*size, limits.inflate_wait, turn));
    if (auto whole = utils::GunzipWhole(body, *size)) return std::move(*whole);
  }
  std::string out;
  std::optional<Error> starved;
  utils::GzipInflater inflater(static_cast<size_t>(cap), [&](std::string_view piece) -> Status {
    uint64_t need = out.size() + piece.size();
    if (need > share.Held()) {
      // Past the cap the inflater refuses the upload itself; never reserve beyond it.
      uint64_t want = std::min(cap, std::max(need, share.Held() + std::max(kStep, share.Held())));
      if (auto st = share.GrowTo(want, limits.inflate_wait, turn); !st) {
        starved = st.error();
        return st;
      }
      out.reserve(static_cast<size_t>(want));
    }
    out.append(piece);
    return {};
  });
  auto st = inflater.Write(body);
  if (st) st = inflater.Finish();
  if (!st) {
    if (starved) return Fail(*starved);
    return Fail(Wrap(st.error(), "Failed to read body"));
  }
  return out;
}

// Out of budget, or the request ended while it waited for memory or a core: a server
// error, which the agents and the forwarder retry.
Verdict RefuseInflate(const Error& err) {
  bool busy = Is(err, ErrInflateBudget) || Is(err, task::ErrFlowQueueFull) || Is(err, ErrCanceled) ||
              Is(err, ErrDeadlineExceeded);
  return Refuse(busy ? 503 : 406, err);
}

// Hands the document to every backend in order, each under a deadline of its own within
// the request's context (a client that leaves ends the calls). The search index bounds its
// writes by their own, longer allowance.
void FanOut(const Context& request_ctx, const UploadState& s, const backends::DataUploadRequest& req,
            const config::FilterSet& filters, bool count) {
  for (const auto& backend : s.backends) {
    Context ctx = request_ctx.WithTimeout(backend->Name() == "elasticsearch" ? s.search_deadline : s.backend_deadline);
    auto start = std::chrono::steady_clock::now();
    Status st = backend->UploadData(ctx, req, filters);
    ctx.Cancel();
    if (!st) {
      if (count) {
        LOG_INFO("Error uploading to backend {}: {}", backend->Name(), st.error().Text());
        if (s.hooks.backend_error) s.hooks.backend_error(backend->Name());
      } else {
        LOG_INFO("{}", st.error().Text());
      }
    } else if (count && s.hooks.backend_time) {
      s.hooks.backend_time(backend->Name(),
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
}

// The region configurations (and the filters built from them) that uploads read, kept as
// long as the configuration manager reports no change. Only where every change of a
// stored region configuration goes through this process's manager: with the no-op and
// the local store no one else writes them, and each write, like every other change of the
// configuration, releases the manager's write lock and so moves its generation. With the
// combined store another instance may write a region at any time without this process
// noticing, so there every upload loads its region afresh.
class RegionMemo {
 public:
  struct Region {
    std::shared_ptr<const config::RegionConfig> cfg;
    std::shared_ptr<const config::FilterSet> filters;  // empty unless a backend reads them
  };

  RegionMemo(configmanager::ConfigManager mgr, bool filters_wanted, std::shared_ptr<task::CoreTokens> cores)
      : mgr_(std::move(mgr)), filters_wanted_(filters_wanted), cores_(std::move(cores)) {
    const auto& store = mgr_.Store();
    enabled_ = store && (store->Kind() == kv::KVKind::Noop || store->Kind() == kv::KVKind::Local);
  }

  Result<Region> Load(const Context& ctx, const types::ID& org, const types::ID& region) {
    std::string key;
    uint64_t generation = 0;
    if (enabled_) {
      // Taken before the load: a change during it moves the generation past this one.
      generation = mgr_.Generation();
      key = org.String();
      key.push_back('\0');
      key += region.String();
      std::shared_lock lock(mu_);
      if (generation == generation_) {
        if (auto it = entries_.find(key); it != entries_.end()) return it->second;
      }
    }
    // The load may wait on the store: the core token the upload was started with goes back
    // first (its inflate takes one again).
    if (cores_) cores_->GiveBackGranted();
    auto cfg = mgr_.LoadRegionConfig(ctx.WithTimeout(std::chrono::seconds(60)), org, region);
    NTA_TRY(cfg);
    Region out{std::move(*cfg), std::make_shared<const config::FilterSet>()};
    if (filters_wanted_) out.filters = std::make_shared<const config::FilterSet>(out.cfg->AllFilters());
    if (enabled_) {
      std::unique_lock lock(mu_);
      if (generation > generation_) {
        entries_.clear();
        generation_ = generation;
      }
      if (generation == generation_) {
        // Names come from callers: past the bound the memo starts over instead of growing.
        if (entries_.size() >= kMaxEntries) entries_.clear();
        entries_.insert_or_assign(std::move(key), out);
      }
    }
    return out;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;

  const configmanager::ConfigManager mgr_;
  const bool filters_wanted_;
  const std::shared_ptr<task::CoreTokens> cores_;
  bool enabled_ = false;
  std::shared_mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, Region> entries_;  // organization \0 region
};

Result<time::Time> ParseUploadTime(std::string_view text) {
  auto t = time::Time::ParseMillis(text);
  NTA_TRY_WRAP(t, "Invalid Time format");
  return t;
}

struct Doc {
  const http::RequestContext& c;
  const UploadState& s;
  types::ID org;
  types::ID region;
  std::string certname;
  std::string version;
  std::string producer;
};

backends::DataUploadRequest MakeRequest(const Doc& d, std::string doc_type, time::Time t, std::string raw) {
  backends::DataUploadRequest r;
  r.Certname = d.certname;
  r.DocType = std::move(doc_type);
  r.Version = d.version;
  r.ProducerTimestamp = t;
  r.RawData = std::move(raw);
  r.Organization = d.org;
  r.Region = d.region;
  return r;
}

// What the backends' copies of the document (an encoded body, a cleaned tree) take from
// the upload's share while they are handed it. Their room is taken with the document's,
// before the upload is accepted (Prepay, from the backends' CopyBytes), so that a document
// accepted is never dropped by a backend for want of room; a copy beyond it waits for
// room without a core token (the copies are made after it went back).
class ShareCharge final : public json::ByteCharge {
 public:
  ShareCharge(Reservation& share, const UploadLimits& limits) : share_(share), limits_(limits) {}
  json::Charged Take(uint64_t bytes) override {
    if (bytes <= prepaid_) {
      prepaid_ -= bytes;
      return json::Charged::kTaken;
    }
    bytes -= prepaid_;
    if (bytes > limits_.max_parsed_bytes - std::min(limits_.max_parsed_bytes, taken_)) return json::Charged::kOverCap;
    CpuTurn none(nullptr, Context::Background());
    if (!share_.GrowTo(share_.Held() + bytes, limits_.inflate_wait, none)) return json::Charged::kNoRoom;
    prepaid_ = 0;
    taken_ += bytes;
    return json::Charged::kTaken;
  }
  // The share is given back whole when the upload ends.
  void Give(uint64_t) override {}
  // The document and the copies counted ahead, taken by the caller.
  void Prepay(uint64_t document, uint64_t copies) {
    taken_ = document + copies;
    prepaid_ = copies;
  }

 private:
  Reservation& share_;
  const UploadLimits& limits_;
  uint64_t taken_ = 0;    // the document's tree and every copy
  uint64_t prepaid_ = 0;  // of the copies' room taken ahead, what no copy took yet
};

// A document whose tree alone would be past the cap is a body that cannot be read.
Error ParsedTooLarge(uint64_t cap) {
  return Error(fmt::format("Failed to read body: the parsed document would hold more than {} bytes", cap));
}

// Counts the tree that parsing `text` builds in the upload's share, before it is built,
// with `copies(tree)`: what the backends will make from it.
template <typename Copies>
Result<uint64_t> ShareTree(const UploadState& s, Reservation& share, CpuTurn& turn, std::string_view text,
                           Copies copies) {
  const uint64_t tree = json::ParsedBytes(text);
  const uint64_t total = tree + copies(tree);
  if (total > s.limits.max_parsed_bytes) return Fail(ParsedTooLarge(s.limits.max_parsed_bytes));
  NTA_TRY(share.GrowTo(share.Held() + total, s.limits.inflate_wait, turn));
  return tree;
}

// The document's tree, taken from the upload's share with the backends' copies of it as
// the parse counts it, before it is built.
class TreeCharge final : public json::ByteCharge {
 public:
  TreeCharge(const UploadState& s, Reservation& share, CpuTurn& turn, std::function<uint64_t(uint64_t)> copies)
      : s_(s), share_(share), turn_(turn), copies_(std::move(copies)) {}
  json::Charged Take(uint64_t bytes) override {
    const uint64_t copies = copies_(bytes);
    if (tree_ + copy_ + bytes + copies > s_.limits.max_parsed_bytes) {
      refusal_ = ParsedTooLarge(s_.limits.max_parsed_bytes);
      return json::Charged::kOverCap;
    }
    if (auto st = share_.GrowTo(share_.Held() + bytes + copies, s_.limits.inflate_wait, turn_); !st) {
      refusal_ = st.error();
      return json::Charged::kNoRoom;
    }
    tree_ += bytes;
    copy_ += copies;
    return json::Charged::kTaken;
  }
  // The share is given back whole when the upload ends.
  void Give(uint64_t) override {}
  uint64_t Tree() const { return tree_; }
  uint64_t Copies() const { return copy_; }
  // Why the charge refused, when it did: the upload's answer.
  const std::optional<Error>& Refusal() const { return refusal_; }

 private:
  const UploadState& s_;
  Reservation& share_;
  CpuTurn& turn_;
  std::function<uint64_t(uint64_t)> copies_;
  uint64_t tree_ = 0, copy_ = 0;
  std::optional<Error> refusal_;
};

// Parses the document once for the backends that read it (none of them: nothing is
// parsed). The tree's bytes, and those of the copies the backends make of it, are counted
// in the upload's share before it is built: a tree that finds no room is never allocated.
// Parsing is CPU work: it holds a core token, given back before the backends are called.
Status ShareDocument(const UploadState& s, Reservation& share, CpuTurn& turn, ShareCharge& copies,
                     backends::DataUploadRequest& r) {
  // What the backends make from the text without a shared tree is counted too, ahead as the
  // tree's copies are: a document accepted is not dropped by a backend for want of room.
  r.Charge = &copies;
  if (std::none_of(s.backends.begin(), s.backends.end(), [](const auto& b) { return b->ReadsDocument(); })) {
    uint64_t ahead = 0;
    for (const auto& b : s.backends) ahead += b->CopyBytes(r, 0);
    if (ahead == 0) return {};
    if (ahead > s.limits.max_parsed_bytes) return Fail(ParsedTooLarge(s.limits.max_parsed_bytes));
    NTA_TRY(share.GrowTo(share.Held() + ahead, s.limits.inflate_wait, turn));
    copies.Prepay(0, ahead);
    return {};
  }
  NTA_TRY(turn.Take());
  TreeCharge tree(s, share, turn, [&](uint64_t bytes) {
    uint64_t out = 0;
    for (const auto& b : s.backends) out += b->CopyBytes(r, bytes);
    return out;
  });
  auto value = json::Parse(r.RawData, &tree);
  turn.Give();
  if (tree.Refusal()) return Fail(*tree.Refusal());
  // A text that is not JSON is still handed on, with the parse's error beside it.
  r.Parsed = std::make_shared<backends::ParsedDocument>(backends::ParsedDocument{std::move(value), tree.Tree()});
  copies.Prepay(tree.Tree(), tree.Copies());
  r.Charge = &copies;
  return {};
}

// The prologue of the three document handlers: the body, then a core token, then the body
// inflated under the caps with its share of the budget (`open_failure` prefixes a body that
// is not gzip). The token is still held when it returns.
Result<std::string> ReadInflated(const Doc& d, Reservation& share, CpuTurn& turn, std::string_view open_failure) {
  // The body is read before the core token is taken: a client that sends it slowly
  // holds its own task alone, never a token others wait for.
  // The forced organization, where none is named: before the body, whose room is its.
  requestvalues::JoinOrgFlow(d.c, d.org);
  const std::string& raw = d.c.Body();
  NTA_TRY(turn.Take());
  return Inflate(raw, d.s.limits, share, turn, open_failure);
}

Verdict handleFact(const Doc& d, const config::FilterSet& filters) {
  Reservation share(d.s.budget.get());
  CpuTurn turn(d.s.cores.get(), d.c.Ctx());
  auto body = ReadInflated(d, share, turn,
                           "Payload must be non-transparently GZipped to match QMX. Please ensure you aren't sending "
                           "Content-Encoding headers: ");
  if (!body) return RefuseInflate(body.error());
  // The token is kept from inflating to parsing: nothing between them waits, and one
  // hand-over per upload costs less than two.
  auto t = ParseUploadTime(d.producer);
  if (!t) return Refuse(406, t.error());
  auto req = MakeRequest(d, "fact", *t, std::move(*body));
  ShareCharge copies(share, d.s.limits);
  auto shared = ShareDocument(d.s, share, turn, copies, req);
  turn.Give();
  if (!shared) return RefuseInflate(shared.error());
  // The no-op store keeps nothing: neither a key nor a deadline is made for it.
  if (d.s.store->Kind() != kv::KVKind::Noop) {
    Context ctx = d.c.Ctx().WithTimeout(std::chrono::seconds(60));
    auto st = d.s.store->Set(ctx, d.org, d.region, LastFactTimeKey(d.certname), d.producer);
    if (!st) LOG_INFO("Could not store the last fact time of {}: {}", d.certname, st.error().Text());
  }
  FanOut(d.c.Ctx(), d.s, req, filters, true);
  return {};
}

Verdict handleEvent(const Doc& d, const config::FilterSet& filters) {
  Reservation share(d.s.budget.get());
  CpuTurn turn(d.s.cores.get(), d.c.Ctx());
  auto body = ReadInflated(d, share, turn, "Failed to decompress Event - please compress data before posting: ");
  if (!body) return RefuseInflate(body.error());
  // The event's tree is dropped once encoded: counted on its own.
  if (auto tree = ShareTree(d.s, share, turn, *body, [](uint64_t) { return uint64_t{0}; }); !tree)
    return RefuseInflate(tree.error());
  auto event = backends::DecodeEvent(*body);
  if (!event) return Refuse(406, event.error());
  event->Certname = d.certname;
  auto t = ParseUploadTime(d.producer);
  if (!t) return Refuse(406, t.error());
  event->ProducerTimestamp = *t;
  auto req = MakeRequest(d, "events", *t, backends::EncodeEvent(*event));
  ShareCharge copies(share, d.s.limits);
  if (auto st = ShareDocument(d.s, share, turn, copies, req); !st) return RefuseInflate(st.error());
  turn.Give();
  FanOut(d.c.Ctx(), d.s, req, filters, false);
  return {};
}

Verdict handleReport(const Doc& d, const config::FilterSet& filters) {
  Reservation share(d.s.budget.get());
  CpuTurn turn(d.s.cores.get(), d.c.Ctx());
  auto body = ReadInflated(d, share, turn, "Failed to decompress report - please compress data before posting: ");
  turn.Give();
  if (!body) return RefuseInflate(body.error());
  std::string key = LastFactTimeKey(d.certname);
  auto stored = d.s.store->Get(d.c.Ctx().WithTimeout(std::chrono::seconds(1)), d.org, d.region, key);
  if (!stored) return Refuse(500, stored.error());
  std::string chosen = *stored;
  if (chosen.empty()) {
    if (d.s.store->Kind() != kv::KVKind::Noop) {
      LOG_WARN("Could not find last fact time for {} - attempting report producer time, but will likely not work "
               "for ES backend.",
               key);
    }
    chosen = d.producer;
  }
  auto t = ParseUploadTime(chosen);
  if (!t) return Refuse(406, t.error());
  auto req = MakeRequest(d, "report", *t, std::move(*body));
  ShareCharge copies(share, d.s.limits);
  if (auto st = ShareDocument(d.s, share, turn, copies, req); !st) return RefuseInflate(st.error());
  FanOut(d.c.Ctx(), d.s, req, filters, false);
  return {};
}

// Node names are host names (at most 253 bytes); a longer one cannot become a file name
// or key in every backend, so it is refused here instead of being skipped by some of them.
constexpr size_t kMaxCertnameBytes = 255;

Status CheckNames(const Doc& d) {
  if (d.certname.size() > kMaxCertnameBytes) {
    return Fail(fmt::format("certname is {} bytes long; at most {} bytes are accepted (node names are host names)",
                            d.certname.size(), kMaxCertnameBytes));
  }
  if (auto st = backends::CheckNamePart("certname", d.certname, true); !st) return st;
  if (auto st = backends::CheckNamePart("version", d.version, true); !st) return st;
  if (auto st = backends::CheckNamePart("organization", d.org.String(), true); !st) return st;
  if (auto st = backends::CheckNamePart("region", d.region.String(), true); !st) return st;
  return {};
}

// What the header-phase checks of an upload route found, for its handler.
struct UploadScope {
  std::string token;
  types::ID org;
  types::ID region;
  RegionMemo::Region region_cfg;
};

// The header-phase checks of the upload routes, each one step of a route's row. The command
// and filters routes take them in different orders, answer a malformed region differently
// and log a refused permission differently (the upload protocol gives each its own); each
// step answers and aborts, or leaves what it found in the request's UploadScope.

// The caller's credential, the organization and the region; `refuse` answers a region that
// cannot be one.
using RefuseScope = void (*)(http::RequestContext&, const Error&);
http::HandlerFunc ScopeCheck(std::shared_ptr<const UploadState> state, bool forced_at_info, RefuseScope refuse) {
  return [state, forced_at_info, refuse](http::RequestContext& c) {
    const UploadState& s = *state;
    auto found = std::make_shared<UploadScope>();
    found->token = s.hooks.access_token ? s.hooks.access_token(c) : std::string();
    auto scope = ScopeOf(c, s, forced_at_info);
    if (!scope) {
      refuse(c, scope.error());
      return c.Abort();
    }
    std::tie(found->org, found->region) = *scope;
    requestvalues::SetChecked(c, std::move(found));
  };
}

// The region's configuration (and filters).
http::HandlerFunc RegionCheck(std::shared_ptr<RegionMemo> regions) {
  return [regions](http::RequestContext& c) {
    UploadScope& found = *requestvalues::Checked<UploadScope>(c);
    auto region_cfg = regions->Load(c.Ctx(), found.org, found.region);
    if (!region_cfg) {
      error_utils::Reply(c, region_cfg.error());
      return c.Abort();
    }
    found.region_cfg = std::move(*region_cfg);
  };
}

// The access controller the listener's authentication left; a route of this listener
// without one is mounted wrong.
std::shared_ptr<const auth::AuthController> ControllerOf(const UploadState& s, const http::RequestContext& c) {
  auto controller = s.hooks.auth_controller ? s.hooks.auth_controller(c) : nullptr;
  if (!controller) LOG_FATAL("No access controller in the request context - this is a dev error.");
  return controller;
}

// "upload:region" for the organization and region; the command route logs a refusal.
http::HandlerFunc PermissionCheck(std::shared_ptr<const UploadState> state, bool log_refusal) {
  return [state, log_refusal](http::RequestContext& c) {
    const UploadState& s = *state;
    const UploadScope& found = *requestvalues::Checked<UploadScope>(c);
    auto controller = ControllerOf(s, c);
    auto allowed = controller->CheckProxyScope(c.Ctx(), found.org, found.region, "upload:region", found.token);
    if (allowed && *allowed) return;
    if (log_refusal) {
      LOG_DEBUG("Upload token invalid for org {} region {} : {}", found.org.String(), found.region.String(),
                allowed ? "permission refused" : allowed.error().Text());
    }
    Message(c, 401, "Region access not authorized.");
    c.Abort();
  };
}

void handlePostCmd(const std::shared_ptr<const UploadState>& state, http::RequestContext& c) {
  const UploadState& s = *state;
  const UploadScope& scope = *requestvalues::Checked<UploadScope>(c);
  std::string command = c.Query("command");
  if (command == "deactivate_node") return Message(c, 200, "ok");

  std::string doc_type = DocTypeOf(command);
  Doc d{c, s, scope.org, scope.region, c.Query("certname"), c.Query("version"), c.Query("producer-timestamp")};
  Verdict out;
  if (doc_type == "fact" || doc_type == "events" || doc_type == "report") {
    // These texts become file names and keys.
    if (auto st = CheckNames(d); !st) {
      out = Refuse(406, st.error());
    } else {
      // The region's filters; not built where no backend reads them (the file, Redis and
      // forwarder backends do not).
      const config::FilterSet& filters = *scope.region_cfg.filters;
      if (doc_type == "fact") out = handleFact(d, filters);
      if (doc_type == "events") out = handleEvent(d, filters);
      if (doc_type == "report") out = handleReport(d, filters);
    }
  }
  if (out.error) {
    if (Is(*out.error, utils::ErrInflatedTooLarge)) {
      // The answer keeps its text; the operator's line says what to raise.
      LOG_INFO("{} (limit {} bytes inflated, set by http.upload.max_inflated_bytes)", out.error->Text(),
               s.limits.max_inflated_bytes);
    } else {
      LOG_INFO("{}", out.error->Text());
    }
    if (out.status == 503) c.SetHeader("Retry-After", std::to_string(s.limits.retry_after_seconds));
    return Message(c, out.status, out.error->Text());
  }
  Message(c, 404, "ok");
}

// The command route's labels: counted once its checks have passed, under the handler's
// outcome and the command's document type ("deactivate_node": "admin"; an unknown command:
// ""). An accepted upload is answered 404 (which senders count as success) and counted as
// 200; no other answer after the checks is a 404. A body the server refused (no room,
// malformed) is not counted; one over the cap is, with the route's own answer.
http::MetricsLabeller CommandLabels() {
  return [](const http::RequestContext& c) -> std::optional<http::MetricsLabels> {
    if (c.ServerRefusedBody()) return std::nullopt;
    std::string command = c.Query("command");
    int status = c.ResponseStatus();
    return http::MetricsLabels{status == 404 ? 200 : status, command == "deactivate_node" ? "admin" : DocTypeOf(command)};
  };
}

void handleGetFilters(http::RequestContext& c) {
  const UploadScope& scope = *requestvalues::Checked<UploadScope>(c);
  json::Value paths = json::Value::array();
  auto archive = scope.region_cfg.cfg->FactArchiveFilters();
  if (auto raw = archive.Raw()) {
    for (const auto& p : *raw) paths.push_back(p);
  }
  json::Ordered body = {{"facts", {{"filters", paths}}}};
  c.OrderedJSON(200, body);
}

constexpr std::string_view kAdminNotJSON = "Not acceptable - admin request must be JSON formatted";

void handleAdminCmd(const std::shared_ptr<const UploadState>& state, http::RequestContext& c) {
  // The route does nothing yet, but it sits on the authenticated listener like the two
  // upload routes: the caller must hold "upload:region" for the organization and region
  // it names (or the forced ones), as for an upload.
  const UploadState& s = *state;
  std::string token = s.hooks.access_token ? s.hooks.access_token(c) : std::string();
  auto scope = ScopeOf(c, s, false);
  auto controller = ControllerOf(s, c);
  Result<bool> allowed = scope ? controller->CheckProxyScope(c.Ctx(), scope->first, scope->second, "upload:region", token)
                               : Result<bool>(std::unexpected(scope.error()));
  if (!allowed || !*allowed) {
    LOG_DEBUG("Admin command refused: {}", allowed ? "permission refused" : allowed.error().Text());
    return Message(c, 401, "Region access not authorized.");
  }
  std::optional<json::Value> parsed;
  if (c.Body().size() <= state->limits.max_admin_body_bytes) {
    if (auto p = json::Parse(c.Body(), c.ParseCharge(), 64); p && p->is_object()) parsed = std::move(*p);
  }
  if (!parsed) return Message(c, 406, std::string(kAdminNotJSON));
  auto cmd = parsed->find("command");
  if (cmd != parsed->end() && cmd->is_string() && cmd->get<std::string>() == "delete") return Message(c, 200, "ok");
  Message(c, 404, "Command not found");
}

// The administrative command's labels: every answer its handler (or its cap's refusal)
// gives, under the type "upload"; a body the server refused is not counted.
http::MetricsLabeller AdminCommandLabels() {
  return [](const http::RequestContext& c) -> std::optional<http::MetricsLabels> {
    if (c.ServerRefusedBody()) return std::nullopt;
    return http::MetricsLabels{c.ResponseStatus(), "upload"};
  };
}

// Values the authentication middleware leaves in the request, and the HTTP metrics.
void FillDefaultHooks(UploadHooks& h) {
  if (!h.access_token) {
    h.access_token = [](const http::RequestContext& c) {
      const std::string* token = requestvalues::AccessToken(c);
      return token ? *token : std::string();
    };
  }
  if (!h.auth_controller) {
    h.auth_controller = [](const http::RequestContext& c) -> std::shared_ptr<const auth::AuthController> {
      if (auto p = requestvalues::AuthController(c)) return *p;
      return nullptr;
    };
  }
  if (!h.backend_error) h.backend_error = [](const std::string& b) { metrics::RecordBackend(b, false, 0); };
  if (!h.backend_time) h.backend_time = [](const std::string& b, double s) { metrics::RecordBackend(b, true, s); };
}

}  // namespace

bool InflateBudget::TryTake(uint64_t n, uint64_t held) {
  // A share larger than the whole budget could never be granted: it waits for the budget
  // to hold nothing but the caller's own share instead, so one upload at a time may still
  // use it.
  uint64_t used = used_.load(std::memory_order_seq_cst);  // after the waiter's count, in the slow path
  while (used <= held || used + n <= capacity_) {
    if (used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool InflateBudget::Reserve(uint64_t n, std::chrono::milliseconds wait, uint64_t held) {
  if (TryTake(n, held)) return true;
  if (wait.count() <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  // Counted before the next look: a Release that finds nobody counted gave its bytes back
  // before that look, which then sees them.
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  bool got = TryTake(n, held);
  while (!got && cv_.wait_until(lock, until) == std::cv_status::no_timeout) got = TryTake(n, held);
  if (!got) got = TryTake(n, held);  // room given back as the wait ran out
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return got;
}

void InflateBudget::Release(uint64_t n) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  while (!used_.compare_exchange_weak(used, used - std::min(n, used), std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
  }
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  // Taken and let go so that a waiter between its look and its wait is asleep before the
  // notification.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

uint64_t DefaultInflateBudget() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return uint64_t{1} << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 4;
}

std::string LastFactTimeKey(std::string_view certname) { return fmt::format("last-fact-time-{}", certname); }

std::string DocTypeOf(std::string_view command) {
  if (command == "replace_facts") return "fact";
  if (command == "store_report") return "report";
  if (command == "store_event") return "events";
  if (command == "replace_catalog") return "catalog";
  return "";
}

void RegisterHandlerWith(http::RouterGroup& engine, std::shared_ptr<const UploadState> state) {
  bool filters_wanted =
      std::any_of(state->backends.begin(), state->backends.end(), [](const auto& b) { return b->ReadsFilters(); });
  auto regions = std::make_shared<RegionMemo>(state->cfgMgr, filters_wanted, state->cores);
  const uint64_t cap = state->limits.max_body_bytes;
  // The command route: the region's configuration is loaded before the caller's permission
  // is asked, and a malformed region is answered 406. A body is refused while it is read,
  // with the handlers' own answers: at the cap's first byte past it, and at once when it
  // does not begin as gzip (the handlers' first check, which then refuses the bytes read).
  const http::RouteOptions commands{
      .max_body_bytes = cap,
      .too_large =
          [cap](http::RequestContext& c) {
            std::string text = BodyTooLarge(cap);
            LOG_INFO("{}", text);
            Message(c, 406, text);
          },
      .body_prefix_bytes = 10,
      .body_prefix_ok = [](std::string_view head) { return static_cast<bool>(utils::CheckGzipHeader(head)); },
      .checks = {ScopeCheck(state, false, [](http::RequestContext& c, const Error& e) { Message(c, 406, DetailOf(e)); }),
                 RegionCheck(regions), PermissionCheck(state, true)},
      .labels = CommandLabels(),
      // An upload whose body is in starts with the core token its inflate takes first.
      .cores = state->cores};
  // The filters route: the permission before the region's configuration; never counted.
  const http::RouteOptions filters{
      .checks = {ScopeCheck(state, true, [](http::RequestContext& c, const Error& e) { error_utils::Reply(c, e); }),
                 PermissionCheck(state, false), RegionCheck(regions)}};
  // The administrative command checks the caller inside its handler: its refusal is
  // counted like its other answers.
  const http::RouteOptions admin{
      .max_body_bytes = state->limits.max_admin_body_bytes,
      .too_large = [](http::RequestContext& c) { Message(c, 406, std::string(kAdminNotJSON)); },
      .labels = AdminCommandLabels()};
  engine.Handle("GET", "/qmx/proxy/filters", handleGetFilters, filters);
  engine.Handle("POST", "/qmx/cmd/v1", [state](http::RequestContext& c) { handlePostCmd(state, c); }, commands);
  engine.Handle("POST", "/qmx/admin/v1/cmd", [state](http::RequestContext& c) { handleAdminCmd(state, c); }, admin);
}

Status RegisterHandler(http::RouterGroup& engine, const UploadDeps& deps) {
  auto list = deps.backends();
  NTA_TRY(list);
  auto store = deps.store();
  NTA_TRY(store);
  auto state = std::make_shared<UploadState>();
  state->backends = std::move(*list);
  state->store = std::move(*store);
  state->cfgMgr = deps.config;
  state->cores = deps.cores;
  {
    auto cfg = state->cfgMgr.Read();
    state->forced_org = cfg->Admin.ForcedOrg;
    state->forced_region = cfg->Admin.ForcedRegion;
    if (cfg->HTTP.Upload.MaxBodyBytes > 0) state->limits.max_body_bytes = cfg->HTTP.Upload.MaxBodyBytes;
    if (cfg->HTTP.Upload.MaxInflatedBytes > 0) state->limits.max_inflated_bytes = cfg->HTTP.Upload.MaxInflatedBytes;
    uint64_t budget = cfg->HTTP.Upload.MaxInflatedInFlightBytes > 0
                          ? static_cast<uint64_t>(cfg->HTTP.Upload.MaxInflatedInFlightBytes)
                          : DefaultInflateBudget();
    // One upload at its cap must always be able to pass on its own.
    budget = std::max<uint64_t>(budget, state->limits.max_inflated_bytes);
    state->budget = std::make_shared<InflateBudget>(budget);
    LOG_INFO("Uploads may hold {} inflated bytes at once ({} each)", budget, state->limits.max_inflated_bytes);
  }
  FillDefaultHooks(state->hooks);
  if (!state->forced_org.empty()) LOG_INFO("Forcing org {} for all uploaded data", state->forced_org.String());
  RegisterHandlerWith(engine, state);
  return {};
}

}  // namespace nta::upload
