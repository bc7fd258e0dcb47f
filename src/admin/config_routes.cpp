// The configuration routes of the administration group.
#include <exception>
#include <string>
#include <vector>

#include "admin/routes.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace nta::admin {
namespace {

// The two configuration reads name their content type exactly, without a charset.
void ConfigReply(http::RequestContext& c, std::string body) { c.Data(200, "application/json", std::move(body)); }

// A configuration body; parsed strictly, as it ends up in the stored overlay.
Result<config::Config> DecodeConfig(const http::RequestContext& c) {
  auto value = json::ParseStrict(c.Body(), c.ParseCharge());
  NTA_TRY(value);
  return config::LoadJSONFromValue(nullptr, *value);
}

// The decoded body with every mask text dropped: a masked copy posted back (GET, edit,
// POST) must not turn the secrets into their masks, so a mask text means "absent".
Result<config::Config> DecodeUpdate(const http::RequestContext& c) {
  auto update = DecodeConfig(c);
  if (!update) return update;
  config::DropMaskTexts(*update);
  return update;
}

// Holds the process mutex and the store's named lock for one read-merge-write.
class HeldSave {
 public:
  static Result<HeldSave> Take(const ConfigManager& manager, SaveLock& lock) {
    HeldSave held;
    std::unique_lock mu(lock.mu, std::defer_lock);
    if (!mu.try_lock_for(lock.wait)) return Fail(fmt::format("lock {} not acquired in time", kStoredConfigLock));
    Context ctx = Context::Background().WithTimeout(lock.wait);
    auto named = manager.Store()->LockContext(ctx, kStoredConfigLock);
    NTA_TRY_WRAP(named, "lock {} not acquired", kStoredConfigLock);
    held.mu_ = std::move(mu);
    held.named_ = *named;
    return held;
  }
  HeldSave(HeldSave&&) = default;
  HeldSave& operator=(HeldSave&&) = default;
  ~HeldSave() {
    if (!named_) return;
    if (auto r = named_->Unlock(); !r) LOG_WARN("Releasing {} failed: {}", kStoredConfigLock, r.error().Text());
  }

 private:
  HeldSave() = default;
  // The destructor releases the named lock; the mutex goes after it.
  std::unique_lock<std::timed_mutex> mu_;
  std::shared_ptr<kv::FailLocker> named_;
};

Status SaveMerged(const ConfigManager& manager, const config::Config& update) {
  auto stored = manager.LoadConfigKV();
  if (!stored) {
    if (!stored.error().Is(error_utils::ErrNoConfigPresent)) return Fail(stored.error());
    return manager.SaveConfig(update);
  }
  config::Merge(*stored, update);
  return manager.SaveConfig(*stored);
}

Result<std::vector<std::string>> BindPaths(const http::RequestContext& c) {
  auto body = json::ParseStrict(c.Body(), c.ParseCharge());
  NTA_TRY(body);
  if (!body->is_array()) return Fail("payload is not a list");
  std::vector<std::string> paths;
  for (const auto& p : *body) {
    if (!p.is_string()) return Fail("payload holds a path that is not a text");
    paths.push_back(p.get<std::string>());
  }
  return paths;
}

void TrackOrUntrack(http::RequestContext& c, const ConfigManager& manager, bool track) {
  auto paths = BindPaths(c);
  if (!paths) {
    // The strict binding answers 400 at once; the metrics record the handler's own 406.
    error_utils::ReplyText(c, 400, "Could not decode payload");
    c.SetHandlerStatus(406);
    return;
  }
  Context ctx = c.Ctx().WithTimeout(kRegionTimeout);
  std::string kind = c.Param("attribute");
  Status st = track ? manager.TrackPaths(ctx, *paths, kind, types::ID(), types::ID())
                    : manager.UntrackPaths(ctx, *paths, kind, types::ID(), types::ID());
  if (!st) {
    // Past the quota: refused with the setting named, nothing stored.
    if (auto http = error_utils::IsHttpError(st.error()); http && http->Code() == 406)
      return error_utils::ReplyText(c, 406, http->Detail());
    LOG_ERROR("{}", st.error().Text());
    c.RawJSON(500, json::Quote(error_utils::ErrFetchingData.Text()));
    return;
  }
  error_utils::ReplyText(c, 200, "OK");
}

}  // namespace

Status saveConfig(const ConfigManager& manager, const config::Config& update, SaveLock& lock) {
  auto held = HeldSave::Take(manager, lock);
  NTA_TRY(held);
  return SaveMerged(manager, update);
}

http::HandlerFunc handleGetConfig(const ConfigManager& manager) {
  return [manager](http::RequestContext& c) {
    config::Config masked;
    {
      // Held only for the masked copy; encoding happens outside.
      auto cfg = manager.Read();
      masked = config::CopyWithoutSecrets(*cfg);
    }
    std::string body;
    try {
      body = config::ToJSONText(masked);
    } catch (const std::exception&) {
      return InternalError(c);
    }
    ConfigReply(c, std::move(body));
  };
}

http::HandlerFunc handleUpdateConfig(const ConfigManager& manager, std::shared_ptr<SaveLock> lock) {
  return [manager, lock](http::RequestContext& c) {
    auto update = DecodeUpdate(c);
    if (!update) return error_utils::ReplyText(c, 406, "Not Acceptable");
    if (auto st = saveConfig(manager, *update, *lock); !st) {
      // The error's text only: a configuration record holds secrets.
      LOG_ERROR("Failed to save config: {}", st.error().Text());
      return InternalError(c);
    }
    {
      auto live = manager.Write();
      config::Merge(*live, *update);
    }
    error_utils::ReplyText(c, 200, "OK");
  };
}

http::HandlerFunc handleGetAdminRegionConfig(const ConfigManager& manager) {
  return [manager](http::RequestContext& c) {
    auto cfg = manager.LoadRegionConfig(c.Ctx().WithTimeout(kRegionTimeout), types::ID(), types::ID());
    if (!cfg) {
      LOG_ERROR("Failed to get admin region config: {}", cfg.error().Text());
      return InternalError(c);
    }
    config::RegionConfig copy = **cfg;
    if (auto st = copy.DestroySecrets(); !st) return InternalError(c);
    std::string body;
    try {
      body = copy.ToJSONText();
    } catch (const std::exception&) {
      return InternalError(c);
    }
    ConfigReply(c, std::move(body));
  };
}

http::HandlerFunc handleSetConfig(const ConfigManager& manager, std::shared_ptr<SaveLock> lock) {
  return [manager, lock](http::RequestContext& c) {
    auto update = DecodeUpdate(c);
    if (!update) return error_utils::ReplyText(c, 406, "Not Acceptable");
    Status st = [&]() -> Status {
      auto held = HeldSave::Take(manager, *lock);
      NTA_TRY(held);
      return manager.SaveConfig(*update);
    }();
    if (!st) {
      LOG_INFO("{}", st.error().Text());
      return InternalError(c);
    }
    {
      auto live = manager.Write();
      config::Merge(*live, *update);
    }
    error_utils::ReplyText(c, 200, "OK");
  };
}

http::HandlerFunc handleTrackAttributes(const ConfigManager& manager) {
  return [manager](http::RequestContext& c) { TrackOrUntrack(c, manager, true); };
}
http::HandlerFunc handleUntrackAttributes(const ConfigManager& manager) {
  return [manager](http::RequestContext& c) { TrackOrUntrack(c, manager, false); };
}

http::HandlerFunc handleDeleteConfig(const ConfigManager& manager, std::shared_ptr<SaveLock> lock) {
  return [manager, lock](http::RequestContext& c) {
    // Not DecodeUpdate: here a mask text is a non-zero value naming a field to clear.
    auto names = DecodeConfig(c);
    if (!names) return error_utils::ReplyText(c, 406, "Not Acceptable");
    Status st = [&]() -> Status {
      auto held = HeldSave::Take(manager, *lock);
      NTA_TRY(held);
      auto stored = manager.LoadConfigKV();
      NTA_TRY(stored);
      config::Delete(*stored, *names);
      return manager.SaveConfig(*stored);
    }();
    if (!st) {
      LOG_INFO("{}", st.error().Text());
      return InternalError(c);
    }
    {
      auto live = manager.Write();
      config::Delete(*live, *names);
      config::CleanBools(*live);
    }
    error_utils::ReplyText(c, 200, "OK");
  };
}

}  // namespace nta::admin
