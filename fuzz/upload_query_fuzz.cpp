// The upload command API's query parameters (command, certname, version,
// producer-timestamp, region), through the route as a request reaches it.
//   input: [flags][query string] NUL [document JSON]. Bit 0 of the flags sends the
//   document without gzip (refused), bit 1 without credentials (refused).
// A plain query decoder reads the same parameters: whatever a backend is handed came
// from them (certname, version, document type, region, producer time for facts), and
// names that would leave their path component never reach a backend. No query makes
// the route fail with a server error.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/basic_auth.h"
#include "auth/lib.h"
#include "config/config.h"
#include "configmanager/manager.h"
#include "fuzz.h"
#include "kv/noop.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/time/time.h"
#include "requestvalues/requestvalues.h"
#include "types/ids.h"
#include "upload/upload.h"
#include "utils/gzip.h"

namespace {

namespace backends = nta::backends;

const std::string kForcedRegion = "11111111-2222-4333-8444-555555555555";

class Recorder : public backends::DataBackend {
 public:
  std::string Name() const override { return "file"; }
  nta::Status UploadData(const nta::Context&, const backends::DataUploadRequest& r, const nta::config::FilterSet&) override {
    std::lock_guard lock(mu);
    got.push_back(r);
    return {};
  }
  std::mutex mu;
  std::vector<backends::DataUploadRequest> got;
};

struct Route {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  nta::http::Router router;
};

Route& Shared() {
  static Route* route = [] {
    nta::log::SetLevel(nta::log::Level::fatal);
    auto* r = new Route;
    auto state = std::make_shared<nta::upload::UploadState>();
    state->backends = {r->recorder};
    state->store = std::make_shared<nta::kv::NoopKVStore>();
    state->cfgMgr =
        nta::configmanager::ConfigManager::WithStore(nta::config::BlankConfig(), std::make_shared<nta::kv::NoopKVStore>())
            .first;
    state->forced_region = nta::types::ID(kForcedRegion);
    state->limits.max_inflated_bytes = 1 << 20;
    auto controller = std::make_shared<const nta::auth::BasicAuthAuthController>("u", "p");
    state->hooks.access_token = [](const nta::http::RequestContext& c) { return c.Header("Authorization"); };
    state->hooks.auth_controller = [controller](const nta::http::RequestContext&) { return controller; };
    r->router.Use([](nta::http::RequestContext& c) {
      nta::requestvalues::SetOrganization(c, nta::types::ID("org_x"));
      c.Next();
    });
    nta::upload::RegisterHandlerWith(r->router, state);
    return r;
  }();
  return *route;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one component: '+' is a space, %XX a byte; nullopt for a bad escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The first value of `name` in the query; pairs with a bad escape do not count.
std::string Param(std::string_view query, std::string_view name) {
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!pair.empty() && key && value && *key == name) return *value;
    if (amp == std::string_view::npos) return "";
    query.remove_prefix(amp + 1);
  }
}

// Whether a text can be one path component: no '/', NUL or other control byte, and not
// "." or "..".
bool OneComponent(std::string_view s) {
  for (unsigned char c : s)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return s != "." && s != "..";
}

}  // namespace

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  auto [flags, text] = nta::fuzz::Select(data, size);
  const size_t nul = text.find('\0');
  const std::string_view query = text.substr(0, nul);
  const std::string_view document = nul == std::string_view::npos ? std::string_view("{}") : text.substr(nul + 1);
  Route& route = Shared();
  {
    std::lock_guard lock(route.recorder->mu);
    route.recorder->got.clear();
  }
  nta::http::IncomingRequest req;
  req.method = "POST";
  req.path = "/qmx/cmd/v1";
  req.raw_query = std::string(query);
  req.target = req.path + "?" + req.raw_query;
  if (flags & 1) {
    req.body = std::string(document);
  } else {
    auto zipped = nta::utils::Gzip(document);
    NTA_FUZZ_CHECK(zipped.has_value());
    req.body = std::move(*zipped);
  }
  if (!(flags & 2)) req.headers.emplace("Authorization", nta::auth::BasicAuthorization("u", "p"));
  auto resp = route.router.Serve(std::move(req));
  NTA_FUZZ_CHECK(resp.status < 500, std::to_string(resp.status) + " " + resp.body);

  std::lock_guard lock(route.recorder->mu);
  const auto& got = route.recorder->got;
  NTA_FUZZ_CHECK(got.size() <= 1, query);
  if (got.empty()) return 0;
  NTA_FUZZ_CHECK(!(flags & 2), query);
  const backends::DataUploadRequest& r = got[0];
  const std::string certname = Param(query, "certname"), version = Param(query, "version");
  const std::string command = Param(query, "command"), region = Param(query, "region");
  NTA_FUZZ_CHECK(r.Certname == certname, query);
  NTA_FUZZ_CHECK(r.Version == version, query);
  NTA_FUZZ_CHECK(r.DocType == nta::upload::DocTypeOf(command), query);
  NTA_FUZZ_CHECK(r.Region == nta::types::ID(region.empty() ? kForcedRegion : region), query);
  NTA_FUZZ_CHECK(r.Organization == nta::types::ID("org_x"), query);
  NTA_FUZZ_CHECK(certname.size() <= 255 && OneComponent(certname) && OneComponent(version), query);
  if (r.DocType == "fact") {
    auto when = nta::time::Time::ParseMillis(Param(query, "producer-timestamp"));
    NTA_FUZZ_CHECK(when.has_value() && *when == r.ProducerTimestamp, query);
  }
  return 0;
}
