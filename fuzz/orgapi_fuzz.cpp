// The organization API's request binders, driven through the router as its handlers
// are: the body binder, the record binder with each route's keys, the record decoders
// behind them, the list binder, the region configuration's binder and the numeric query
// parameters.
//   input: [binder][body]. Binder 0-7: the body bound with one route's keys and decoded
//   (regions, proxies, organizations, users, invitations, billing); 8: a list of texts;
//   9: a region configuration patch; 10: the body as a query string ("size"/"after").
// Properties: the body binder takes exactly the strict JSON without U+0000; the record
// binder keeps the route's keys only, exact names first; a decoded record encodes and
// decodes back to itself; a region configuration that binds is written by ToJSONText as
// the encoder writes ToJSON, before and after a merge.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/record.h"
#include "config/region.h"
#include "fuzz.h"
#include "orgapi/internal.h"
#include "platform/http/router.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "types/records.h"

namespace {

namespace orgapi = nta::orgapi;
namespace json = nta::json;
namespace types = nta::types;

bool HoldsNul(const json::Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (!v.is_structured()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (v.is_object() && it.key().find('\0') != std::string::npos) return true;
    if (HoldsNul(*it)) return true;
  }
  return false;
}

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The record binder's rule: each key from the member of that name, else the first
// member (in key order) whose name is the key in other letter case; nothing else.
void CheckFolded(const json::Value& body, const json::Value& folded, std::initializer_list<std::string_view> keys) {
  NTA_FUZZ_CHECK(folded.is_object(), json::Encode(body));
  size_t found = 0;
  for (std::string_view key : keys) {
    const json::Value* want = nullptr;
    if (auto exact = body.find(std::string(key)); exact != body.end()) want = &*exact;
    for (auto it = body.begin(); !want && it != body.end(); ++it)
      if (SameLetters(it.key(), key)) want = &*it;
    auto got = folded.find(std::string(key));
    NTA_FUZZ_CHECK((got != folded.end()) == (want != nullptr), json::Encode(body));
    if (want) {
      NTA_FUZZ_CHECK(*got == *want, json::Encode(body));
      ++found;
    }
  }
  NTA_FUZZ_CHECK(folded.size() == found, json::Encode(body));
}

template <typename T, typename Decode>
void RoundTrip(const T& record, Decode decode) {
  const std::string text = json::Encode(types::ToJSON(record));
  auto parsed = json::Parse(text);
  NTA_FUZZ_CHECK(parsed.has_value(), text);
  auto back = decode(*parsed);
  NTA_FUZZ_CHECK(back.has_value(), text);
  NTA_FUZZ_CHECK(*back == record, text);
}

// Binds with the route's keys; the folded object, or nullopt when the binder refused.
std::optional<json::Value> Fold(const json::Value& body, std::initializer_list<std::string_view> keys) {
  auto folded = orgapi::FoldKeys(body, keys);
  NTA_FUZZ_CHECK(folded.has_value() == body.is_object(), json::Encode(body));
  if (!folded) return std::nullopt;
  CheckFolded(body, *folded, keys);
  return *folded;
}

void Records(int binder, const json::Value& body) {
  switch (binder) {
    case 0: {
      auto folded = Fold(body, {"id", "created", "description", "name"});
      if (!folded) return;
      auto region = types::RegionFromJSON(*folded);
      if (!region) return;
      RoundTrip(*region, types::RegionFromJSON);
      std::string direct;
      types::EncodeTo(direct, *region);
      NTA_FUZZ_CHECK(direct == json::Encode(types::ToJSON(*region)), direct);
      return;
    }
    case 1: {
      auto folded = Fold(body, {"id", "created", "token_created_at", "name", "active", "description"});
      if (!folded) return;
      if (auto proxy = types::ProxyFromJSON(*folded)) RoundTrip(*proxy, types::ProxyFromJSON);
      return;
    }
    case 2:
      (void)Fold(body, {"Name", "Description", "email"});
      return;
    case 3: {
      if (!body.is_array()) return;
      for (const auto& e : body) {
        auto folded = Fold(e, {"name", "email", "id", "roles"});
        if (!folded) return;
        if (auto roles = folded->find("roles"); roles != folded->end() && roles->is_array()) {
          json::Value fixed = json::Value::array();
          for (const auto& r : *roles) {
            auto role = Fold(r, {"id", "name"});
            if (!role) return;
            fixed.push_back(std::move(*role));
          }
          *roles = std::move(fixed);
        }
        if (auto user = types::UserFromJSON(*folded)) RoundTrip(*user, types::UserFromJSON);
      }
      return;
    }
    case 4:
      if (!body.is_array()) return;
      for (const auto& e : body) {
        auto folded = Fold(e, {"email", "role"});
        if (!folded) return;
        if (auto role = folded->find("role"); role != folded->end()) {
          auto roles = orgapi::TextList(*role);
          NTA_FUZZ_CHECK(roles.has_value() == (role->is_array() && std::all_of(role->begin(), role->end(),
                                                                               [](const json::Value& v) { return v.is_string(); })));
        }
      }
      return;
    case 5:
      (void)Fold(body, {"price_id", "payment_method_id"});
      return;
    case 6:
      (void)Fold(body, {"redirect_uri", "code"});
      return;
    default:
      (void)Fold(body, {"name", "credentials"});
  }
}

void TextList(const json::Value& body) {
  auto list = orgapi::TextList(body);
  if (!body.is_array()) {
    NTA_FUZZ_CHECK(!list.has_value());
    return;
  }
  bool texts = true;
  for (const auto& v : body) texts = texts && v.is_string();
  NTA_FUZZ_CHECK(list.has_value() == texts, json::Encode(body));
  if (!list) return;
  NTA_FUZZ_CHECK(list->size() == body.size());
  for (size_t i = 0; i < list->size(); ++i) NTA_FUZZ_CHECK((*list)[i] == body[i].get<std::string>());
}

void RegionPatch(const json::Value& body) {
  const auto& desc = nta::config::RegionConfig::Describe();
  nta::config::RegionConfig update = nta::config::BlankRegionConfig();
  if (!nta::config::record::FromJSON(desc, &update, orgapi::FoldRecordKeys(desc, body))) return;
  const std::string text = update.ToJSONText();
  NTA_FUZZ_CHECK(text == json::Encode(update.ToJSON()), text);
  // What is stored reads back as the same record.
  auto stored = nta::config::ParseRegionConfig(text);
  NTA_FUZZ_CHECK(stored.has_value(), text);
  NTA_FUZZ_CHECK(stored->ToJSONText() == text, text);
  nta::config::RegionConfig merged = nta::config::BlankRegionConfig();
  merged.Merge(update);
  NTA_FUZZ_CHECK(merged.ToJSONText() == json::Encode(merged.ToJSON()), text);
}

// A decimal in [0, 2^31) of digits alone (a minus sign before zeros alone reads as zero);
// the fallback when absent.
std::optional<int> PlainNumber(const std::optional<std::string>& text, int fallback) {
  if (!text) return fallback;
  std::string_view digits = *text;
  const bool minus = digits.starts_with('-');
  if (minus) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = std::min<int64_t>(v * 10 + (c - '0'), int64_t{1} << 40);
  }
  if (v >= (int64_t{1} << 31) || (minus && v != 0)) return std::nullopt;
  return static_cast<int>(v);
}

int g_binder = 0;

nta::http::Router& Routes() {
  static nta::http::Router* router = [] {
    nta::log::SetLevel(nta::log::Level::fatal);
    auto* r = new nta::http::Router;
    r->POST("/b", [](nta::http::RequestContext& c) {
      auto bound = orgapi::BindBody(c);
      auto strict = json::ParseStrict(c.Body());
      NTA_FUZZ_CHECK(bound.has_value() == (strict.has_value() && !HoldsNul(*strict)), c.Body());
      if (bound) {
        NTA_FUZZ_CHECK(*bound == *strict, c.Body());
        if (g_binder < 8) Records(g_binder, *bound);
        else if (g_binder == 8) TextList(*bound);
        else RegionPatch(*bound);
      }
      c.Status(204);
    });
    r->GET("/q", [](nta::http::RequestContext& c) {
      for (const char* name : {"size", "after"}) {
        const int fallback = name[0] == 's' ? 10 : 0;
        const auto text = c.QueryOpt(name);
        const auto got = orgapi::QueryNumber(c, name, fallback);
        const auto want = PlainNumber(text, fallback);
        NTA_FUZZ_CHECK(got == want, text.value_or("(absent)"));
      }
      c.Status(204);
    });
    return r;
  }();
  return *router;
}

}  // namespace

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  auto [which, text] = nta::fuzz::Select(data, size);
  g_binder = which % 11;
  nta::http::IncomingRequest req;
  if (g_binder == 10) {
    req.method = "GET";
    req.path = "/q";
    req.raw_query = std::string(text);
    req.target = "/q?" + req.raw_query;
  } else {
    req.method = "POST";
    req.path = req.target = "/b";
    req.body = std::string(text);
  }
  auto resp = Routes().Serve(std::move(req));
  NTA_FUZZ_CHECK(resp.status == 204, resp.body);
  return 0;
}
