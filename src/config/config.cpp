#include "config/config.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "platform/log/log.h"

namespace nta::config {

// Default endpoints. They name the services of a standard installation; every one can be
// changed in the file or the environment.
namespace {
constexpr std::string_view kDefaultDatabaseHost = "nta-postgres";
constexpr std::string_view kDefaultDatabaseUser = "nta";
constexpr std::string_view kDefaultDatabaseName = "nta";
constexpr std::string_view kDefaultSlackEndpoint = "https://slack.com/";
constexpr std::string_view kDefaultESHost = "https://nta-elasticsearch:9200/";
constexpr std::string_view kDefaultUpstream = "https://nta-upstream:9091";
constexpr std::string_view kDefaultRedis = "nta-redis:6379";
constexpr std::string_view kDefaultTessaryEndpoint = "https://api.tessary.io/v1/";
constexpr std::string_view kMask = "****";
}  // namespace

const RecordDesc& PrometheusConfig::Describe() {
  using R = PrometheusConfig;
  static const RecordDesc d{"PrometheusConfig",
                            {Field(&R::Namespace, {.name = "Namespace", .yaml = "namespace", .json = "namespace",
                                                   .def = "nta"})}};
  return d;
}

const RecordDesc& AdminNTAConfig::Describe() {
  using R = AdminNTAConfig;
  static const RecordDesc d{
      "AdminNTAConfig",
      {
          Field(&R::ClientID, {.name = "ClientID", .yaml = "client_id", .json = "client_id", .env = "CLIENT_ID"}),
          Field(&R::Secret, {.name = "Secret", .yaml = "secret", .json = "secret", .env = "SECRET", .mask = kMask}),
          Field(&R::Address, {.name = "Address", .yaml = "address", .json = "address"}),
      }};
  return d;
}

const RecordDesc& AdminConfig::Describe() {
  using R = AdminConfig;
  static const RecordDesc d{
      "AdminConfig",
      {
          Field(&R::EncryptionKey,
                {.name = "EncryptionKey", .yaml = "encryption_key", .json = "encryption_key", .mask = kMask}),
          Field(&R::Prometheus, {.name = "Prometheus", .yaml = "prometheus", .json = "prometheus"}),
          Field(&R::Timezone, {.name = "Timezone", .yaml = "timezone", .json = "timezone"}),
          Field(&R::AccessLogLevel,
                {.name = "AccessLogLevel", .yaml = "access_log_level", .json = "access_log_level", .def = "admin"}),
          Field(&R::LogLevel, {.name = "LogLevel", .yaml = "log_level", .json = "log_level", .def = "trace"}),
          Field(&R::AllowedOrigins, {.name = "AllowedOrigins", .yaml = "allowed_origins", .json = "allowed_origins"}),
          Field(&R::ForcedOrg, {.name = "ForcedOrg", .yaml = "forced_org", .json = "forced_org"}),
          Field(&R::ForcedRegion, {.name = "ForcedRegion", .yaml = "forced_region", .json = "forced_region"}),
          Field(&R::NTA, {.name = "NTA", .yaml = "nta", .json = "nta", .env = "NTA"}),
      }};
  return d;
}

const RecordDesc& DatabaseConfig::Describe() {
  using R = DatabaseConfig;
  static const RecordDesc d{
      "DatabaseConfig",
      {
          Field(&R::Host, {.name = "Host", .yaml = "host", .json = "host", .def = kDefaultDatabaseHost}),
          Field(&R::Port, {.name = "Port", .yaml = "port", .json = "port", .def = "5432"}),
          Field(&R::User, {.name = "User", .yaml = "user", .json = "user", .def = kDefaultDatabaseUser}),
          Field(&R::Password, {.name = "Password", .yaml = "password", .json = "password", .mask = "*****"}),
          Field(&R::Database, {.name = "Database", .yaml = "database", .json = "database", .def = kDefaultDatabaseName}),
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .json = "enabled", .bool_def = "true"}),
      }};
  return d;
}

const RecordDesc& GCPConfig::Describe() {
  using R = GCPConfig;
  static const RecordDesc d{
      "GCPConfig",
      {
          Field(&R::ProjectID, {.name = "ProjectID", .yaml = "project_id", .json = "project_id", .env = "PROJECT_ID"}),
          Field(&R::ProjectNumber, {.name = "ProjectNumber", .yaml = "project_number", .json = "project_number",
                                    .env = "PROJECT_NUMBER"}),
      }};
  return d;
}

const RecordDesc& Auth0Config::Describe() {
  using R = Auth0Config;
  static const RecordDesc d{
      "Auth0Config",
      {
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .bool_def = "true"}),
          Field(&R::Mock, {.name = "Mock", .yaml = "mock"}),
          Field(&R::Domain, {.name = "Domain", .yaml = "domain", .env = "DOMAIN"}),
          Field(&R::ClientID, {.name = "ClientID", .yaml = "client_id", .env = "CLIENT_ID"}),
          Field(&R::Secret, {.name = "Secret", .yaml = "secret", .env = "CLIENT_SECRET", .mask = kMask}),
          Field(&R::UIClientID, {.name = "UIClientID", .yaml = "ui_client_id", .env = "UI_CLIENT_ID"}),
      }};
  return d;
}

const RecordDesc& SlackConfig::Describe() {
  using R = SlackConfig;
  static const RecordDesc d{
      "SlackConfig",
      {
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .json = "enabled", .env = "ENABLED",
                              .bool_def = "true"}),
          Field(&R::APIEndpoint,
                {.name = "APIEndpoint", .yaml = "api_endpoint", .json = "api_endpoint", .def = kDefaultSlackEndpoint}),
          Field(&R::ClientID, {.name = "ClientID", .yaml = "client_id", .json = "client_id", .env = "CLIENT_ID"}),
          Field(&R::ClientSecret, {.name = "ClientSecret", .yaml = "client_secret", .json = "client_secret",
                                   .env = "CLIENT_SECRET", .mask = kMask}),
          Field(&R::SigningSecret, {.name = "SigningSecret", .yaml = "signing_secret", .json = "signing_secret",
                                    .env = "SIGNING_SECRET", .mask = kMask}),
          Field(&R::AppScope,
                {.name = "AppScope", .yaml = "scope", .json = "scope",
                 .def = "chat:write,chat:write.customize,chat:write.public,groups:read,channels:read"}),
      }};
  return d;
}

const RecordDesc& StripeConfig::Describe() {
  using R = StripeConfig;
  static const RecordDesc d{
      "StripeConfig",
      {
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled"}),
          Field(&R::SecretKey, {.name = "SecretKey", .yaml = "secret_key", .env = "SECRET_KEY", .mask = kMask}),
          Field(&R::Environment, {.name = "Environment", .yaml = "environment", .def = "production"}),
          Field(&R::ApiURL, {.name = "ApiURL", .yaml = "url"}),
          Field(&R::CallbackURL, {.name = "CallbackURL", .yaml = "callback_url"}),
      }};
  return d;
}

const RecordDesc& SSOConfig::Describe() {
  using R = SSOConfig;
  static const RecordDesc d{
      "SSOConfig",
      {
          Field(&R::Issuer, {.name = "Issuer", .yaml = "issuer"}),
          Field(&R::CoreAudience, {.name = "CoreAudience", .yaml = "audience", .env = "AUDIENCE", .def = "api://default"}),
          Field(&R::SingleTenantMode, {.name = "SingleTenantMode", .yaml = "single_tenant_mode",
                                       .env = "SINGLE_TENANT_MODE"}),
      }};
  return d;
}

const RecordDesc& ZRRBACConfig::Describe() {
  using R = ZRRBACConfig;
  static const RecordDesc d{
      "ZRRBACConfig",
      {
          Field(&R::ServiceLocation, {.name = "ServiceLocation", .yaml = "service_location", .env = "SERVICE_LOCATION"}),
          Field(&R::CACertFile, {.name = "CACertFile", .yaml = "ca_cert_file", .env = "CA_CERT_FILE"}),
          Field(&R::RoleID, {.name = "RoleID", .yaml = "role_id", .env = "ROLE_ID", .def = "1"}),
      }};
  return d;
}

namespace {

struct ListenerDefaults {
  std::string_view host, port, disable_client_auth, no_tls, enabled;
};

// One table for the three listener types; the upload listener declares Realm first.
template <typename R>
RecordDesc ListenerTable(std::string_view type, ListenerDefaults defs, bool realm_first) {
  RecordDesc d{type, {}};
  auto& m = d.members;
  m.push_back(Field(&R::Host, {.name = "Host", .yaml = "host", .def = defs.host}));
  m.push_back(Field(&R::Port, {.name = "Port", .yaml = "port", .def = defs.port}));
  m.push_back(Field(&R::DisableClientAuth, {.name = "DisableClientAuth", .yaml = "disable_client_auth", .split = true,
                                            .bool_def = defs.disable_client_auth}));
  m.push_back(Field(&R::NoTLS, {.name = "NoTLS", .yaml = "no_tls", .env = "NO_TLS", .bool_def = defs.no_tls}));
  m.push_back(Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .env = "ENABLED", .bool_def = defs.enabled}));
  m.push_back(Field(&R::User, {.name = "User", .yaml = "user"}));
  Member password = Field(&R::Password, {.name = "Password", .yaml = "password", .mask = kMask});
  Member realm = Field(&R::Realm, {.name = "Realm", .yaml = "realm"});
  if (realm_first) {
    m.push_back(realm);
    m.push_back(password);
  } else {
    m.push_back(password);
    m.push_back(realm);
  }
  m.push_back(Field(&R::SSO, {.name = "SSO", .yaml = "sso"}));
  m.push_back(Field(&R::ZRRBAC, {.name = "ZRRBAC", .yaml = "zr_rbac", .env = "ZR_RBAC"}));
  m.push_back(Field(&R::KeyFile, {.name = "KeyFile", .yaml = "keyfile"}));
  m.push_back(Field(&R::CertFile, {.name = "CertFile", .yaml = "certfile"}));
  m.push_back(Field(&R::CACertFile, {.name = "CACertFile", .yaml = "ca_cert_file"}));
  return d;
}

}  // namespace

const RecordDesc& UploadHTTPConfig::Describe() {
  using R = UploadHTTPConfig;
  static const RecordDesc d = [] {
    RecordDesc t = ListenerTable<R>("UploadHTTPConfig", {"0.0.0.0", "9091", "true", "false", "true"}, true);
    t.members.push_back(Field(&R::MaxBodyBytes, {.name = "MaxBodyBytes", .yaml = "max_body_bytes",
                                                 .env = "MAX_BODY_BYTES", .def = "67108864"}));
    t.members.push_back(Field(&R::MaxInflatedBytes, {.name = "MaxInflatedBytes", .yaml = "max_inflated_bytes",
                                                     .env = "MAX_INFLATED_BYTES", .def = "134217728"}));
    t.members.push_back(Field(&R::MaxInflatedInFlightBytes,
                              {.name = "MaxInflatedInFlightBytes", .yaml = "max_inflated_in_flight_bytes",
                               .env = "MAX_INFLATED_IN_FLIGHT_BYTES", .def = "0"}));
    return t;
  }();
  return d;
}

const RecordDesc& QueryHTTPConfig::Describe() {
  static const RecordDesc d =
      ListenerTable<QueryHTTPConfig>("QueryHTTPConfig", {"0.0.0.0", "8080", "true", "true", "true"}, false);
  return d;
}

const RecordDesc& QueryHTTPConfig::DescribeMetrics() {
  static const RecordDesc d =
      ListenerTable<QueryHTTPConfig>("QueryHTTPConfig", {"0.0.0.0", "8080", "true", "true", "true"}, false);
  return d;
}

const RecordDesc& AdminHTTPConfig::Describe() {
  static const RecordDesc d =
      ListenerTable<AdminHTTPConfig>("AdminHTTPConfig", {"0.0.0.0", "8081", "true", "true", "false"}, false);
  return d;
}

const RecordDesc& HTTPListenersConfig::Describe() {
  using R = HTTPListenersConfig;
  static const RecordDesc d{
      "HTTPListenersConfig",
      {
          Field(&R::Upload, {.name = "Upload", .yaml = "upload"}),
          Field(&R::Query, {.name = "Query", .yaml = "query"}),
          FieldWith(&R::Metrics, {.name = "Metrics", .yaml = "metrics"}, QueryHTTPConfig::DescribeMetrics()),
          Field(&R::Admin, {.name = "Admin", .yaml = "admin"}),
          Field(&R::MaxBufferedBodyBytes, {.name = "MaxBufferedBodyBytes", .yaml = "max_buffered_body_bytes",
                                           .env = "MAX_BUFFERED_BODY_BYTES", .def = "268435456"}),
      }};
  return d;
}

const RecordDesc& ObjectStorageBackendConfig::Describe() {
  using R = ObjectStorageBackendConfig;
  static const RecordDesc d{
      "ObjectStorageBackendConfig",
      {
          Field(&R::Type, {.name = "Type", .yaml = "type", .def = "s3", .one_of = "s3|gcs"}),
          Field(&R::GCPProjectID, {.name = "GCPProjectID", .yaml = "gcp_project_id", .env = "GCP_PROJECT_ID"}),
          Field(&R::Region, {.name = "Region", .yaml = "region"}),
          Field(&R::DisableAuth, {.name = "DisableAuth", .yaml = "disable_auth"}),
          Field(&R::AccessKeyID, {.name = "AccessKeyID", .yaml = "access_key_id", .split = true}),
          Field(&R::SecretAccessKey,
                {.name = "SecretAccessKey", .yaml = "secret_access_key", .split = true, .mask = kMask}),
          Field(&R::Endpoint, {.name = "Endpoint", .yaml = "endpoint"}),
          Field(&R::DisableSSL, {.name = "DisableSSL", .yaml = "disable_ssl"}),
          Field(&R::S3ForcePathStyle, {.name = "S3ForcePathStyle", .yaml = "force_path_style"}),
          Field(&R::PrefixEnabled, {.name = "PrefixEnabled", .yaml = "prefix_enabled", .env = "PREFIX_ENABLED"}),
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .bool_def = "true"}),
      }};
  return d;
}

const RecordDesc& ESBackendConfig::Describe() {
  using R = ESBackendConfig;
  static const RecordDesc d{
      "ESBackendConfig",
      {
          Field(&R::Host, {.name = "Host", .yaml = "host", .def = kDefaultESHost}),
          Field(&R::User, {.name = "User", .yaml = "user"}),
          Field(&R::Password, {.name = "Password", .yaml = "password", .mask = kMask}),
          Field(&R::MaxFieldLimit, {.name = "MaxFieldLimit", .yaml = "max_field_limit", .def = "10000"}),
          Field(&R::Packages, {.name = "Packages", .yaml = "packages", .def = "false"}),
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .bool_def = "true"}),
          Field(&R::SyncOldValues, {.name = "SyncOldValues", .yaml = "sync_old_values", .bool_def = "true"}),
      }};
  return d;
}

const RecordDesc& FileConfig::Describe() {
  using R = FileConfig;
  static const RecordDesc d{"FileConfig",
                            {
                                Field(&R::RootDir, {.name = "RootDir", .yaml = "root_dir"}),
                                Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled"}),
                            }};
  return d;
}

const RecordDesc& NTABackendConfig::Describe() {
  using R = NTABackendConfig;
  static const RecordDesc d{
      "NTABackendConfig",
      {
          Field(&R::Address, {.name = "Address", .yaml = "address", .def = kDefaultUpstream}),
          Field(&R::UseSystemCAs,
                {.name = "UseSystemCAs", .yaml = "use_system_cas", .env = "USE_SYSTEM_CAS", .def = "true"}),
          Field(&R::CACertFile, {.name = "CACertFile", .yaml = "ca_cert_file", .env = "CA_CERT_FILE"}),
          Field(&R::CertFile, {.name = "CertFile", .yaml = "cert_file", .env = "CERT_FILE"}),
          Field(&R::KeyFile, {.name = "KeyFile", .yaml = "key_file", .env = "KEY_FILE"}),
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled"}),
          Field(&R::Token, {.name = "Token", .yaml = "token", .mask = kMask}),
          Field(&R::Region, {.name = "Region", .yaml = "region"}),
          Field(&R::Organization, {.name = "Organization", .yaml = "organization"}),
          Field(&R::QueuePath, {.name = "QueuePath", .yaml = "queue_path", .env = "QUEUE_PATH",
                                .def = "/opt/quillmark/nta-proxy/queue/"}),
          Field(&R::QueueWorkers, {.name = "QueueWorkers", .yaml = "queue_workers", .env = "QUEUE_WORKERS", .def = "4"}),
      }};
  return d;
}

const RecordDesc& RedisBackendConfig::Describe() {
  using R = RedisBackendConfig;
  static const RecordDesc d{"RedisBackendConfig",
                            {Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .bool_def = "true"})}};
  return d;
}

const RecordDesc& BackendConfig::Describe() {
  using R = BackendConfig;
  static const RecordDesc d{"BackendConfig",
                            {
                                Field(&R::ObjectStorage, {.name = "ObjectStorage", .yaml = "os", .env = "OS"}),
                                Field(&R::ES, {.name = "ES", .yaml = "elasticsearch"}),
                                Field(&R::File, {.name = "File", .yaml = "file"}),
                                Field(&R::NTA, {.name = "NTA", .yaml = "nta"}),
                                Field(&R::Redis, {.name = "Redis", .yaml = "redis"}),
                            }};
  return d;
}

const RecordDesc& KVConfig::Describe() {
  using R = KVConfig;
  static const RecordDesc d{
      "KVConfig",
      {
          Field(&R::Host, {.name = "Host", .yaml = "host", .def = kDefaultRedis}),
          Field(&R::Password, {.name = "Password", .yaml = "password", .mask = kMask}),
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .bool_def = "true"}),
          Field(&R::UseLocalKV, {.name = "UseLocalKV", .yaml = "use_local_kv", .env = "USE_LOCAL_KV"}),
          Field(&R::LocalKVDir,
                {.name = "LocalKVDir", .yaml = "local_kv_dir", .env = "LOCAL_KV_DIR", .def = kDefaultLocalKVDir}),
      }};
  return d;
}

const RecordDesc& TessaryConfig::Describe() {
  using R = TessaryConfig;
  static const RecordDesc d{
      "TessaryConfig",
      {
          Field(&R::APIEndpoint,
                {.name = "APIEndpoint", .yaml = "api_endpoint", .json = "api_endpoint", .def = kDefaultTessaryEndpoint}),
          Field(&R::Email, {.name = "Email", .yaml = "email", .json = "email", .env = "EMAIL"}),
          Field(&R::Token, {.name = "Token", .yaml = "token", .json = "token", .env = "TOKEN", .mask = kMask}),
      }};
  return d;
}

const RecordDesc& GlobalJobsConfig::Describe() {
  using R = GlobalJobsConfig;
  static const RecordDesc d{
      "GlobalJobsConfig",
      {
          Field(&R::DashboardURL,
                {.name = "DashboardURL", .yaml = "dashboard_url", .json = "dashboard_url", .env = "DASHBOARD_URL"}),
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .json = "enabled", .bool_def = "true"}),
      }};
  return d;
}

const RecordDesc& Config::Describe() {
  using R = Config;
  static const RecordDesc d{
      "Config",
      {
          Field(&R::UniqueApplicationId, {.name = "UniqueApplicationId", .yaml = "unique_application_id",
                                          .json = "unique_application_id", .env = "UNIQUE_APPLICATION_ID"}),
          Field(&R::Admin, {.name = "Admin", .yaml = "admin", .json = "admin"}),
          Field(&R::Database, {.name = "Database", .yaml = "database", .json = "database"}),
          Field(&R::GCP, {.name = "GCP", .yaml = "gcp", .json = "gcp", .env = "GCP"}),
          Field(&R::Auth0, {.name = "Auth0", .yaml = "auth0", .env = "AUTH0"}),
          Field(&R::Slack, {.name = "Slack", .yaml = "slack", .json = "slack"}),
          Field(&R::Stripe, {.name = "Stripe", .yaml = "stripe", .env = "STRIPE"}),
          Field(&R::CAServer, {.name = "CAServer", .yaml = "ca_server"}),
          Field(&R::Name, {.name = "Name", .yaml = "name"}),
          Field(&R::DNSNames, {.name = "DNSNames", .yaml = "dns_names"}),
          Field(&R::SSLDir, {.name = "SSLDir", .yaml = "ssl_dir", .def = kDefaultSSLDir}),
          Field(&R::HTTP, {.name = "HTTP", .yaml = "http", .env = "HTTP"}),
          Field(&R::Backends, {.name = "Backends", .yaml = "backends"}),
          Field(&R::KV, {.name = "KV", .yaml = "kv_store"}),
          Field(&R::Tessary, {.name = "Tessary", .yaml = "tessary", .json = "tessary"}),
          Field(&R::Jobs, {.name = "Jobs", .yaml = "jobs", .json = "jobs"}),
          // No JSON key: the stored overlay and the administration API never carry them.
          Field(&R::Frontends, {.name = "Frontends", .yaml = "frontends"}),
      }};
  return d;
}

// --- loading and merging ------------------------------------------------------------

Config BlankConfig() {
  Config cfg;
  record::FillDefaults(Config::Describe(), &cfg);
  return cfg;
}

namespace {

// The first byte offset that does not start or continue a well-formed UTF-8 sequence,
// or npos.
size_t InvalidUTF8At(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
    else return i;
    if (i + n > text.size()) return i;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += n;
  }
  return std::string_view::npos;
}

// How deep flow collections ("[", "{") nest, the widest indentation, and whether a flow
// indicator stands where yaml-cpp never returns from it. yaml-cpp recurses on nesting and
// indentation and loops on such indicators, so all three are checked before it parses.
//
// The text is cut into tokens as YAML does: a quote opens a quoted scalar only where a node
// starts ("-\"" and "a\"b" are plain scalars); plain scalars may hold quotes and go on over
// the lines indented past their parent; "#" after a blank starts a comment; a block
// scalar ("|", ">") holds its indented lines as text; a node property ("!tag", "&anchor",
// "*alias") runs to the next blank. Otherwise a quote that YAML reads as text would hide
// the rest of the file from the check, and a bracket inside a block scalar would count.
struct Shape {
  size_t flow_depth = 0;
  size_t indent = 0;
  bool stray_indicator = false;
};

namespace yaml_scan {

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool Flow(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

enum class State {
  node,        // where a node or an indicator may start
  after_node,  // right after a quoted scalar or a flow collection, only blanks since
  plain,
  quoted,
  property,
  verbatim,    // the <...> of a verbatim tag, which may hold flow indicators
};

class Scanner {
 public:
  Shape Run(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
      // Lines end at "\n" or "\r\n"; a lone "\r" is text to yaml-cpp (part of an anchor,
      // say), neither a blank nor a line break.
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
      Line(line);
      start = end + 1;
    }
    return out_;
  }

 private:
  void Line(std::string_view line) {
    long indent = 0;
    while (static_cast<size_t>(indent) < line.size() && line[indent] == ' ') ++indent;
    out_.indent = std::max(out_.indent, static_cast<size_t>(indent));
    std::string_view rest = line.substr(static_cast<size_t>(indent));
    const bool blank_line = rest.find_first_not_of(" \t") == std::string_view::npos;
    if (in_block_) {
      if (blank_line || indent > block_past_) return;  // text of the block scalar
      in_block_ = false;
    }
    if (state_ == State::quoted || state_ == State::verbatim) {
      Chars(line, 0);
      return;
    }
    if (state_ == State::property) state_ = State::node;  // a line break is a blank
    if (depth_ == 0) {
      // A plain scalar goes on over the lines indented past its parent.
      const bool goes_on = state_ == State::plain && !blank_line && indent > continue_past_;
      if (!goes_on && !(state_ == State::plain && blank_line)) {
        state_ = State::node;
        entry_col_ = -1;
      }
      if (indent == 0 && (rest.starts_with("---") || rest.starts_with("...")) &&
          (rest.size() == 3 || Blank(rest[3]))) {
        state_ = State::node;  // a document marker
        Chars(line, 3);
        return;
      }
      if (indent == 0 && state_ == State::node && rest.starts_with("%")) return;  // a directive
    }
    Chars(line, static_cast<size_t>(indent));
  }

  // Scans line[from..]; columns are offsets in the line.
  void Chars(std::string_view line, size_t from) {
    for (size_t i = from; i < line.size(); ++i) {
      const char c = line[i];
      const char next = i + 1 < line.size() ? line[i + 1] : ' ';  // the line end is a blank
      const bool after_blank = i == 0 || Blank(line[i - 1]);
      const long col = static_cast<long>(i);
      switch (state_) {
        case State::quoted:
          if (quote_ == '"' && c == '\\') {
            ++i;
          } else if (c == quote_) {
            if (quote_ == '\'' && next == '\'') ++i;  // '' is a quote inside
            else state_ = State::after_node;
          }
          continue;
        case State::verbatim:
          if (c == '>') state_ = State::property;
          continue;
        case State::property:
          if (Blank(c)) {
            state_ = State::node;
            continue;
          }
          if (!Flow(c)) continue;
          // A flow indicator ends the property; outside flow collections yaml-cpp loops on it.
          if (depth_ == 0) out_.stray_indicator = true;
          state_ = State::node;
          break;  // the indicator itself is read as at a node's start
        case State::plain:
          if (c == ':' && (Blank(next) || (depth_ > 0 && Flow(next)))) {
            Value();
            continue;
          }
          if (c == '#' && after_blank) {  // a comment, which ends the scalar
            state_ = State::node;
            return;
          }
          if (depth_ > 0 && Flow(c)) {
            state_ = State::node;
            break;
          }
          continue;
        case State::after_node:
          if (Blank(c)) continue;
          if (c == ':') {  // also right after a quoted key ("a":1)
            Value();
            continue;
          }
          if (c == '#' && after_blank) return;
          if (depth_ == 0 && (c == ',' || c == ']' || c == '}')) out_.stray_indicator = true;
          state_ = State::node;
          break;
        case State::node:
          break;
      }
      // At a node's start.
      if (Blank(c)) continue;
      if (c == '#' && after_blank) return;
      if (c != '!' && c != '&' && c != '*' && c != '|' && c != '>') property_col_ = -1;
      if (c == '"' || c == '\'') {
        quote_ = c;
        state_ = State::quoted;
        scalar_col_ = col;
      } else if (c == '[' || c == '{') {
        if (depth_ == 0) scalar_col_ = col;
        out_.flow_depth = std::max(out_.flow_depth, ++depth_);
      } else if (c == ']' || c == '}' || c == ',') {
        // Where a block node starts, a flow indicator sends yaml-cpp into an endless loop.
        if (depth_ == 0) {
          out_.stray_indicator = true;
        } else if (c != ',') {
          --depth_;
          state_ = State::after_node;
        }
      } else if ((c == '-' || c == '?' || c == ':') && (Blank(next) || (depth_ > 0 && Flow(next)))) {
        if (depth_ == 0) entry_col_ = col;  // a sequence entry, a key or an empty key's value
      } else if (depth_ == 0 && (c == '|' || c == '>')) {
        // A block scalar: the rest of the line is its header; its text is every following
        // line indented past its parent.
        in_block_ = true;
        // yaml-cpp wants even a top-level scalar's further lines indented; the node
        // begins at its properties ("&a |"), if any.
        const long node_col = property_col_ >= 0 ? std::min(property_col_, col) : col;
        block_past_ = entry_col_ >= 0 ? entry_col_ : std::max(node_col - 1, 0L);
        return;
      } else if (c == '!' || c == '&' || c == '*') {
        if (property_col_ < 0) property_col_ = col;
        state_ = c == '!' && next == '<' ? State::verbatim : State::property;
        if (state_ == State::verbatim) ++i;
      } else {
        state_ = State::plain;
        scalar_col_ = col;
        continue_past_ = entry_col_ >= 0 ? entry_col_ : std::max(col - 1, 0L);
      }
    }
  }

  // A mapping value indicator after a key that began at scalar_col_.
  void Value() {
    state_ = State::node;
    if (depth_ == 0) entry_col_ = scalar_col_;
  }

  Shape out_;
  State state_ = State::node;
  char quote_ = 0;
  size_t depth_ = 0;
  long entry_col_ = -1;     // the line's innermost block entry: a key's or a "- "'s column
  long scalar_col_ = 0;     // where the last scalar or outermost flow collection began
  long continue_past_ = 0;  // a plain scalar's lines are indented past this column
  bool in_block_ = false;
  long block_past_ = 0;     // a block scalar's lines are indented past this column
  long property_col_ = -1;  // where the node properties before the next node began
};

}  // namespace yaml_scan

Shape ShapeOf(std::string_view text) { return yaml_scan::Scanner().Run(text); }

Status CheckYAMLBounds(std::string_view text) {
  if (text.size() > kMaxConfigFileBytes) {
    return Fail(fmt::format("configuration is {} bytes long; at most {} bytes are accepted", text.size(),
                            kMaxConfigFileBytes));
  }
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (size_t at = InvalidUTF8At(body); at != std::string_view::npos) {
    return Fail(fmt::format("configuration is not valid UTF-8 (byte {} at offset {})",
                            static_cast<unsigned>(static_cast<unsigned char>(body[at])), at + (text.size() - body.size())));
  }
  // YAML holds printable characters only; yaml-cpp loops on a NUL where a node starts.
  for (size_t i = 0; i < body.size(); ++i) {
    const auto b = static_cast<unsigned char>(body[i]);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
      return Fail(fmt::format("configuration holds a control character (byte {} at offset {})", static_cast<unsigned>(b),
                              i + (text.size() - body.size())));
    }
  }
  auto shape = ShapeOf(body);
  if (shape.flow_depth > kMaxConfigNesting) {
    return Fail(fmt::format("configuration nests more than {} levels deep", kMaxConfigNesting));
  }
  if (shape.stray_indicator) return Fail("configuration holds a flow indicator (\",\", \"]\" or \"}\") outside a flow collection");
  if (shape.indent > kMaxConfigIndent) {
    return Fail(fmt::format("configuration is indented more than {} columns", kMaxConfigIndent));
  }
  return {};
}

}  // namespace

namespace {

// Takes the events of a document and keeps nothing: it only shows where the document ends.
class SkipDocument : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The first document, and whether the stream goes on after it. Only the first is ever
// parsed: past it, yaml-cpp has been seen to yield empty documents without end.
struct FirstDocument {
  YAML::Node root;
  bool present = false;
  bool more = false;
};

FirstDocument ParseFirstDocument(const std::string& text) {
  FirstDocument out;
  std::istringstream in(text);
  YAML::Parser parser(in);
  SkipDocument skip;
  out.present = parser.HandleNextDocument(skip);
  out.more = out.present && static_cast<bool>(parser);
  if (out.present) out.root = YAML::Load(text);
  return out;
}

std::string SourceName(std::string_view source) { return source.empty() ? std::string("yaml") : std::string(source); }

}  // namespace

Result<Config> LoadYAMLFromString(const Config* base, std::string_view text, std::string_view source) {
  Config cfg = base ? *base : Config{};
  if (auto st = CheckYAMLBounds(text); !st) return Fail(Wrap(st.error(), "{}", SourceName(source)));
  FirstDocument doc;
  try {
    doc = ParseFirstDocument(std::string(text));
  } catch (const YAML::Exception& e) {
    // e.what() repeats the place as "yaml-cpp: error at line L, column C: "; the message
    // alone follows ours.
    const int line = e.mark.line + 1, column = e.mark.column + 1;
    if (source.empty()) return Fail(fmt::format("yaml: line {}, column {}: {}", line, column, e.msg));
    return Fail(fmt::format("{}:{}:{}: {}", source, line, column, e.msg));
  }
  // An empty stream (or one of comments only) holds no document at all.
  if (!doc.present) return Fail(source.empty() ? std::string("EOF") : fmt::format("{}: EOF", source));
  if (doc.more) LOG_WARN("{}: only the first YAML document is read; the documents after it are ignored", SourceName(source));
  if (doc.root.IsNull()) return cfg;
  std::vector<std::pair<int, std::string>> unknown;
  NTA_TRY(record::FromYAML(Config::Describe(), &cfg, doc.root, {.source = source, .unknown = &unknown}));
  // In the file's order, though each record's keys are checked before its members'.
  std::stable_sort(unknown.begin(), unknown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [line, path] : unknown) {
    LOG_WARN("{}unknown configuration key {} is ignored", record::YAMLAt(source, line), path);
  }
  return cfg;
}

Result<Config> LoadYAMLFromReader(const Config* base, std::istream& in, std::string_view source) {
  // One byte past the cap is enough to refuse: a huge file is never held whole.
  std::string text(kMaxConfigFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Fail(source.empty() ? std::string("failed to read configuration") : fmt::format("failed to read {}", source));
  text.resize(static_cast<size_t>(in.gcount()));
  return LoadYAMLFromString(base, text, source);
}

Result<Config> LoadJSONFromString(const Config* base, std::string_view text) {
  auto value = json::Parse(text);
  NTA_TRY(value);
  return LoadJSONFromValue(base, *value);
}

Result<Config> LoadJSONFromValue(const Config* base, const json::Value& value) {
  Config cfg = base ? *base : Config{};
  if (value.is_null()) return cfg;
  NTA_TRY(record::FromJSON(Config::Describe(), &cfg, value));
  return cfg;
}

Result<Config> LoadJSONFromReader(const Config* base, std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("failed to read configuration");
  return LoadJSONFromString(base, text);
}

Result<Config> LoadFromEnv(const Config* base, std::string_view prefix) {
  Config cfg = base ? *base : Config{};
  NTA_TRY(record::FromEnv(Config::Describe(), &cfg, prefix));
  return cfg;
}

void Merge(Config& dst, const Config& src) { record::Merge(Config::Describe(), &dst, &src, false); }
void MergeEnv(Config& dst, const Config& src) { record::Merge(Config::Describe(), &dst, &src, true); }
void Delete(Config& dst, const Config& src) { record::Delete(Config::Describe(), &dst, &src); }
void CleanBools(Config& cfg) { record::CleanBools(Config::Describe(), &cfg); }

Status DestroySecrets(Config& cfg) { return record::DestroySecrets(Config::Describe(), &cfg); }

Config CopyWithoutSecrets(const Config& cfg) {
  Config copy = cfg;
  if (auto st = DestroySecrets(copy); !st) {
    // Cannot happen on this tree (every mask is a text); never hand out the secrets.
    LOG_ERROR("Could not mask configuration: {}", st.error().Text());
    return BlankConfig();
  }
  return copy;
}

json::Ordered ToJSON(const Config& cfg) { return record::ToJSON(Config::Describe(), &cfg); }

std::string ToJSONText(const Config& cfg) { return record::ToJSONText(Config::Describe(), &cfg); }

namespace {

// Visits every masked leaf with its mask.
template <typename F>
void ForEachMasked(const RecordDesc& desc, void* rec, F&& f) {
  for (const Member& m : desc.members) {
    if (m.record) {
      ForEachMasked(*m.record, m.Get(rec), f);
    } else if (!m.spec.mask.empty()) {
      f(m, m.Get(rec));
    }
  }
}

}  // namespace

bool HoldsMaskTexts(const Config& cfg) {
  bool found = false;
  ForEachMasked(Config::Describe(), const_cast<Config*>(&cfg), [&](const Member& m, void* v) {
    if (m.ops->is_set(v) && m.ops->to_text(v) == m.spec.mask) found = true;
  });
  return found;
}

void DropMaskTexts(Config& cfg) {
  ForEachMasked(Config::Describe(), &cfg, [&](const Member& m, void* v) {
    if (m.ops->is_set(v) && m.ops->to_text(v) == m.spec.mask) m.ops->clear(v);
  });
}

// --- enumerations ------------------------------------------------------------------------

namespace {
template <typename Tag>
struct EnumInfo;
template <>
struct EnumInfo<IndexTypeTag> {
  static constexpr std::string_view name = "IndexType";
  static constexpr std::string_view values[] = {"Facts", "Reports", "Events"};
};
template <>
struct EnumInfo<StorageTypeTag> {
  static constexpr std::string_view name = "StorageType";
  static constexpr std::string_view values[] = {"None", "Index", "Archive"};
};
template <>
struct EnumInfo<TypeTag> {
  static constexpr std::string_view name = "Type";
  static constexpr std::string_view values[] = {"Date", "Number", "String", "Boolean", "Unknown", "DoesNotExist"};
};
}  // namespace

template <typename Tag>
bool TextEnum<Tag>::IsValid() const {
  for (auto v : EnumInfo<Tag>::values)
    if (text == v) return true;
  return false;
}

template <typename Tag>
Status TextEnum<Tag>::UnmarshalGQL(const json::Value& value) {
  if (!value.is_string()) return Fail("enums must be strings");
  text = value.get<std::string>();
  if (!IsValid()) return Fail(fmt::format("{} is not a valid {}", text, EnumInfo<Tag>::name));
  return {};
}

template struct TextEnum<IndexTypeTag>;
template struct TextEnum<StorageTypeTag>;
template struct TextEnum<TypeTag>;

// The enumerations are read and written as their text (standard layout: the object is
// its one std::string member).
static_assert(std::is_standard_layout_v<IndexType> && sizeof(IndexType) == sizeof(std::string));
template <>
const ValueOps& OpsOf<IndexType>() {
  return OpsOf<std::string>();
}
template <>
const ValueOps& OpsOf<StorageType>() {
  return OpsOf<std::string>();
}
template <>
const ValueOps& OpsOf<Type>() {
  return OpsOf<std::string>();
}

// --- bucket names ------------------------------------------------------------------------

namespace {
std::string CheckBucketLength(std::string name) {
  if (name.size() >= 64) LOG_ERROR("Bucket name {} exceeds 63 character length limit", name);
  return name;
}

// The failure names the setting: it ends the start when the archive is on, and an operator
// reading "invalid UUID" alone has to guess which identifier is meant.
Result<std::string> AppSlug(const UUID& app) {
  auto slug = app.Slug();
  if (!slug) return std::unexpected(Wrap(slug.error(), "{}", kAppIDNeeded));
  return slug;
}
}  // namespace

Result<std::string> BuildOrgMetadataBucketName(const UUID& app, const ID& org) {
  auto slug = AppSlug(app);
  NTA_TRY(slug);
  auto key = types::GetNamespacedKey(org, ID(), "meta");
  NTA_TRY(key);
  return CheckBucketLength(*slug + "-" + *key);
}

Result<std::string> BuildBucketName(const UUID& app, const ID& org, const ID& region, std::string_view key,
                                    const ObjectStorageBackendConfig& os) {
  std::string name;
  if (os.PrefixEnabled.value_or(false)) {
    auto slug = AppSlug(app);
    NTA_TRY(slug);
    name = *slug + "-";
  }
  auto namespaced = types::GetNamespacedKey(org, region, key);
  NTA_TRY(namespaced);
  return CheckBucketLength(name + *namespaced);
}

}  // namespace nta::config
