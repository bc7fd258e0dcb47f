/*
 * Describes the program's settings as tables and builds the archive's bucket names. Each
 * configuration record has a static function returning one RecordDesc, which lists its members
 * with their YAML key and, where given, JSON key, environment name, default and mask;
 * Config::Describe is the root that ties the records together. A table is built on the first call
 * and then shared by reference for the rest of the run, so callers must treat it as read-only. The
 * later parts check enumeration text against fixed lists and join an application slug,
 * organization, region and key into a bucket name, passing errors up as Result or Status.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <type_traits>

#include "platform/log/log.h"

namespace nta::config {

// Default endpoints. They name the services of a standard installation; every one can be
// changed in the file or the environment.
namespace {
// The forms differ by setting: the database host is a bare name because the port is a field of its
// own, the Elasticsearch and upstream values are URLs with scheme and port, and the Redis value is
// host:port without a scheme. Being constexpr, these are ready before any dynamic initialization,
// so a table built by another unit's static initializer can use them.
constexpr std::string_view kDefaultDatabaseHost = "nta-postgres";
constexpr std::string_view kDefaultDatabaseUser = "nta";
constexpr std::string_view kDefaultDatabaseName = "nta";
constexpr std::string_view kDefaultSlackEndpoint = "https://slack.com/";
constexpr std::string_view kDefaultESHost = "https://nta-elasticsearch:9200/";
constexpr std::string_view kDefaultUpstream = "https://nta-upstream:9091";
constexpr std::string_view kDefaultRedis = "nta-redis:6379";
constexpr std::string_view kDefaultTessaryEndpoint = "https://api.tessary.io/v1/";
// Handed to secret members as their .mask. The text has a fixed length, so it gives no hint of how
// long the secret is. A new member that holds a password, token or key needs a mask of its own,
// since nothing in a table infers one from the name.
constexpr std::string_view kMask = "****";
}  // namespace

// Holds a single member, so the default "nta" is the whole content when neither the file nor the
// environment says otherwise.
const RecordDesc& PrometheusConfig::Describe() {
  using R = PrometheusConfig;
  // A function-local static is initialized once even when several threads make the first call
  // together, and it lives until the program exits. That is what makes it valid to hand out a
  // reference; a plain local would dangle. The other tables follow the same pattern.
  static const RecordDesc d{"PrometheusConfig",
                            {Field(&R::Namespace, {.name = "Namespace", .yaml = "namespace", .json = "namespace",
                                                   .def = "nta"})}};
  return d;
}

// The environment names in a table are not unique by themselves: CLIENT_ID appears here and also
// in the Auth0 and Slack tables. When adding a member, compare names within its own record rather
// than across the whole configuration. Only Secret is masked; the client id is given without a
// mask.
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

// Nests two further records, Prometheus and NTA. AccessLogLevel and LogLevel have separate
// defaults, "admin" and "trace", so changing one leaves the other as it was. Members without a
// default here, such as Timezone and ForcedOrg, leave the unset case to the code that reads them.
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

// Defaults are written as text even for numbers, hence "5432" in quotes. The password's mask is a
// literal of its own with five asterisks, so editing kMask does not change it. Enabled uses
// .bool_def instead of .def and starts as true, which means an installation without a database has
// to turn it off explicitly.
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

// Both identifiers lack a default, so an installation that needs them must supply them through the
// file or the environment.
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

// None of these members has a JSON key, and neither has the Auth0 entry in Config, which keeps the
// whole record out of the stored overlay. The names differ by source: the member Secret is
// "secret" in YAML but CLIENT_SECRET in the environment.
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

// Unlike Auth0, this record has JSON keys throughout. ClientSecret and SigningSecret are two
// different secrets and each carries its own mask. AppScope is read from the key "scope", and its
// default is one comma-separated string, not a list, so an override has to repeat the scopes that
// should remain.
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

// Enabled has no default here, in contrast to the Slack and Auth0 switches, which start as true.
// ApiURL is read from the short key "url", so renaming the member does not affect existing files
// as long as the .yaml text stays.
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

// RoleID defaults to "1", again as text. This record is nested in each listener's table under
// "zr_rbac", so each listener has its own copy of these settings.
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
  // Starts with the type name and no members, then appends through a reference to d's own vector.
  // The appended order is the order of the finished table. R must have a member for each field
  // named below, otherwise the instantiation fails to compile.
  RecordDesc d{type, {}};
  auto& m = d.members;
  m.push_back(Field(&R::Host, {.name = "Host", .yaml = "host", .def = defs.host}));
  m.push_back(Field(&R::Port, {.name = "Port", .yaml = "port", .def = defs.port}));
  m.push_back(Field(&R::DisableClientAuth, {.name = "DisableClientAuth", .yaml = "disable_client_auth", .split = true,
                                            .bool_def = defs.disable_client_auth}));
  m.push_back(Field(&R::NoTLS, {.name = "NoTLS", .yaml = "no_tls", .env = "NO_TLS", .bool_def = defs.no_tls}));
  m.push_back(Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .env = "ENABLED", .bool_def = defs.enabled}));
  m.push_back(Field(&R::User, {.name = "User", .yaml = "user"}));
  // Built ahead of time because only their relative position varies. With realm_first the sequence
  // is User, Realm, Password, SSO; without it, User, Password, Realm, SSO.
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
  // The keys here are "keyfile" and "certfile" without an underscore, while the upstream backend's
  // table uses "key_file" and "cert_file". Existing files depend on the spelling, so the two
  // cannot be unified without breaking them.
  m.push_back(Field(&R::KeyFile, {.name = "KeyFile", .yaml = "keyfile"}));
  m.push_back(Field(&R::CertFile, {.name = "CertFile", .yaml = "certfile"}));
  m.push_back(Field(&R::CACertFile, {.name = "CACertFile", .yaml = "ca_cert_file"}));
  return d;
}

}  // namespace

const RecordDesc& UploadHTTPConfig::Describe() {
  using R = UploadHTTPConfig;
  // The lambda lets the shared listener table be extended while the static itself stays const: the
  // three upload-only limits are appended to t before it becomes d. It runs once, on the first
  // call.
  static const RecordDesc d = [] {
    RecordDesc t = ListenerTable<R>("UploadHTTPConfig", {"0.0.0.0", "9091", "true", "false", "true"}, true);
    // 67108864 bytes is 64 MiB for a body, and the inflated limit after it, 134217728, is 128 MiB,
    // so by default a body may double in size when decompressed. Raising one does not raise the
    // other.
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

// Differs from the upload listener in having NoTLS on by default, a different port and Password
// ahead of Realm.
const RecordDesc& QueryHTTPConfig::Describe() {
  static const RecordDesc d =
      ListenerTable<QueryHTTPConfig>("QueryHTTPConfig", {"0.0.0.0", "8080", "true", "true", "true"}, false);
  return d;
}

// Gives the metrics listener a table of its own although it shares the QueryHTTPConfig type, so
// its defaults can change without moving the query listener's. HTTPListenersConfig picks this
// table explicitly through FieldWith; a plain Field there would not name it.
const RecordDesc& QueryHTTPConfig::DescribeMetrics() {
  static const RecordDesc d =
      ListenerTable<QueryHTTPConfig>("QueryHTTPConfig", {"0.0.0.0", "8080", "true", "true", "true"}, false);
  return d;
}

// The one listener whose Enabled default is "false": it has to be switched on in the file or the
// environment before it counts as enabled.
const RecordDesc& AdminHTTPConfig::Describe() {
  static const RecordDesc d =
      ListenerTable<AdminHTTPConfig>("AdminHTTPConfig", {"0.0.0.0", "8081", "true", "true", "false"}, false);
  return d;
}

// Combines the four listeners with limits that sit beside them instead of inside one.
// DescribeMetrics is called while this table is being built for the first time, so it must not
// lead back here: re-entering the initializer of a local static is undefined behavior. Members
// ending in Ms are in milliseconds, so 60000 is one minute and 2000 is two seconds.
// MaxBufferedBodyBytes, 268435456, is 256 MiB, or four bodies at the upload listener's default
// maximum.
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
          Field(&R::BodyIdleTimeoutMs, {.name = "BodyIdleTimeoutMs", .yaml = "body_idle_timeout_ms",
                                        .env = "BODY_IDLE_TIMEOUT_MS", .def = "60000"}),
          Field(&R::MinBodyRate,
                {.name = "MinBodyRate", .yaml = "min_body_rate", .env = "MIN_BODY_RATE", .def = "240"}),
          Field(&R::MinRateGraceMs, {.name = "MinRateGraceMs", .yaml = "min_rate_grace_ms",
                                     .env = "MIN_RATE_GRACE_MS", .def = "5000"}),
          Field(&R::ReadHeaderTimeoutMs, {.name = "ReadHeaderTimeoutMs", .yaml = "read_header_timeout_ms",
                                          .env = "READ_HEADER_TIMEOUT_MS", .def = "20000"}),
          Field(&R::IdleTimeoutMs,
                {.name = "IdleTimeoutMs", .yaml = "idle_timeout_ms", .env = "IDLE_TIMEOUT_MS", .def = "30000"}),
          Field(&R::DrainTimeoutMs,
                {.name = "DrainTimeoutMs", .yaml = "drain_timeout_ms", .env = "DRAIN_TIMEOUT_MS", .def = "2000"}),
          Field(&R::CpuQueuePerFlow, {.name = "CpuQueuePerFlow", .yaml = "cpu_queue_per_flow",
                                      .env = "CPU_QUEUE_PER_FLOW", .def = "0"}),
      }};
  return d;
}

// Type is limited to the choices in .one_of, "s3" or "gcs", and a new backend kind has to be added
// to that text. PrefixEnabled has no default, and BuildBucketName treats the unset case as off.
// Both halves of the access key lack a default, but only the secret half is masked.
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

// Host takes a full URL, as its default shows, not a bare name. Enabled and SyncOldValues both
// start as true, whereas Packages starts as false and states this through .def.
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

// Neither member has a default, so choosing this backend means setting the directory as well as
// the switch.
const RecordDesc& FileConfig::Describe() {
  using R = FileConfig;
  static const RecordDesc d{"FileConfig",
                            {
                                Field(&R::RootDir, {.name = "RootDir", .yaml = "root_dir"}),
                                Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled"}),
                            }};
  return d;
}

// UseSystemCAs defaults to true, and CACertFile is a separate setting without a default. QueuePath
// ends in a slash in its default. Token is the only masked member; the certificate and key entries
// are file paths, not the key material itself.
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

// Carries just a switch, on by default. The host and password settings are in KVConfig, which has
// an Enabled switch of its own.
const RecordDesc& RedisBackendConfig::Describe() {
  using R = RedisBackendConfig;
  static const RecordDesc d{"RedisBackendConfig",
                            {Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .bool_def = "true"})}};
  return d;
}

// The YAML keys are not derived from the member names: ObjectStorage is read from "os" and ES from
// "elasticsearch". Each backend keeps its own Enabled member, so several can be on at once.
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

// Host holds name and port together, as in the default "nta-redis:6379". UseLocalKV has no
// default, while LocalKVDir does, so switching to the local store does not require choosing a
// directory.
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

// Email and Token come without defaults, and only the token is masked.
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

// Enabled starts as true here, so jobs need an explicit setting to be turned off as a whole.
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

// Each quota has a default and an environment name, so none is left unset. The bounds apply side
// by side: with 50 user alerts per region and 200 per organization, five full regions would come
// to 250, so the organization's bound is reached first. HostFilterEntries and HostFilterBytes
// likewise limit the same filter by count and by size, the latter at 65536 bytes, or 64 KiB.
const RecordDesc& QuotasConfig::Describe() {
  using R = QuotasConfig;
  static const RecordDesc d{
      "QuotasConfig",
      {
          Field(&R::UserAlertsPerRegion, {.name = "UserAlertsPerRegion", .yaml = "user_alerts_per_region",
                                          .env = "USER_ALERTS_PER_REGION", .def = "50"}),
          Field(&R::TrackedPathsPerAttribute, {.name = "TrackedPathsPerAttribute", .yaml = "tracked_paths_per_attribute",
                                               .env = "TRACKED_PATHS_PER_ATTRIBUTE", .def = "5000"}),
          Field(&R::UsersPerRequest,
                {.name = "UsersPerRequest", .yaml = "users_per_request", .env = "USERS_PER_REQUEST", .def = "1000"}),
          Field(&R::RegionsPerOrganization, {.name = "RegionsPerOrganization", .yaml = "regions_per_organization",
                                             .env = "REGIONS_PER_ORGANIZATION", .def = "100"}),
          Field(&R::UserAlertsPerOrganization, {.name = "UserAlertsPerOrganization",
                                                .yaml = "user_alerts_per_organization",
                                                .env = "USER_ALERTS_PER_ORGANIZATION", .def = "200"}),
          Field(&R::HostFilterEntries, {.name = "HostFilterEntries", .yaml = "host_filter_entries",
                                        .env = "HOST_FILTER_ENTRIES", .def = "100"}),
          Field(&R::HostFilterBytes,
                {.name = "HostFilterBytes", .yaml = "host_filter_bytes", .env = "HOST_FILTER_BYTES", .def = "65536"}),
          Field(&R::FieldsPerFilter,
                {.name = "FieldsPerFilter", .yaml = "fields_per_filter", .env = "FIELDS_PER_FILTER", .def = "1000"}),
          Field(&R::JobRunsPerMinute, {.name = "JobRunsPerMinute", .yaml = "job_runs_per_minute",
                                       .env = "JOB_RUNS_PER_MINUTE", .def = "600"}),
      }};
  return d;
}

// Puts the setting's name and its limit in the text so that the reader knows what to raise. For
// example, ("host filter", "host_filter_entries", 100) gives "host filter exceeds the quota
// host_filter_entries (100)". The number is the limit passed in, not the amount that was
// requested.
std::string QuotaMessage(std::string_view what, std::string_view setting, int64_t limit) {
  return fmt::format("{} exceeds the quota {} ({})", what, setting, limit);
}

// The root table. A record becomes part of the configuration by having a member here or in a
// record reachable from here. Whether an entry has a .json key is a decision about exposure, not a
// formality: adding one to Auth0, Stripe, HTTP, Backends or KV would open that section to the
// stored overlay.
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
          // Operators' bounds on what tenants configure; not in the stored overlay either.
          Field(&R::Quotas, {.name = "Quotas", .yaml = "quotas", .env = "QUOTAS"}),
      }};
  return d;
}

// --- enumerations ------------------------------------------------------------------------

namespace {
// Declared without a body, so using a tag that has no specialization below is a compile error and
// not an empty list of values.
template <typename Tag>
struct EnumInfo;
template <>
struct EnumInfo<IndexTypeTag> {
  // The name appears in the error text of UnmarshalGQL, and the values are the exact spellings
  // accepted.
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

// Compares the text with each listed value exactly, including case: "Facts" is valid for
// IndexType, "facts" and the empty string are not. "None" and "Unknown" are ordinary entries of
// their lists, so they pass too.
template <typename Tag>
bool TextEnum<Tag>::IsValid() const {
  for (auto v : EnumInfo<Tag>::values)
    if (text == v) return true;
  return false;
}

// Rejects JSON null, numbers and other non-strings before touching the object. A string is stored
// first and checked afterwards, because IsValid works on the member; after that second kind of
// failure, text therefore holds the rejected value, and callers must go by the Status.
template <typename Tag>
Status TextEnum<Tag>::UnmarshalGQL(const json::Value& value) {
  if (!value.is_string()) return Fail("enums must be strings");
  text = value.get<std::string>();
  if (!IsValid()) return Fail(fmt::format("{} is not a valid {}", text, EnumInfo<Tag>::name));
  return {};
}

// The member functions are defined in this source file and not in a header, so other units can
// link only against the instantiations listed here. A further enumeration needs its EnumInfo
// specialization above this point and a line here.
template struct TextEnum<IndexTypeTag>;
template struct TextEnum<StorageTypeTag>;
template struct TextEnum<TypeTag>;

// The enumerations are read and written as their text (standard layout: the object is
// its one std::string member).
static_assert(std::is_standard_layout_v<IndexType> && sizeof(IndexType) == sizeof(std::string));
// The string operations know nothing of EnumInfo, so a value read through them gets no membership
// check; that takes a call to IsValid. The layout assertion must hold for this reuse, so adding a
// second data member or a virtual function to the enumeration type would break it.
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
// Reports an overlong name but returns it unchanged, so the caller gets no error from here. A name
// of 63 characters passes silently and one of 64 is logged.
std::string CheckBucketLength(std::string name) {
  if (name.size() >= 64) LOG_ERROR("Bucket name {} exceeds 63 character length limit", name);
  return name;
}

// The failure names the setting: it ends the start when the archive is on, and an operator
// reading "invalid UUID" alone has to guess which identifier is meant.
Result<std::string> AppSlug(const UUID& app) {
  auto slug = app.Slug();
  NTA_TRY_WRAP(slug, "{}", kAppIDNeeded);
  return slug;
}
}  // namespace

// The slug is required here whatever the storage settings say, and a failure in either part
// returns before a name is formed. The empty ID stands in the region's place, since this bucket
// belongs to the organization as a whole. The hyphen counts toward the length: a 23-character slug
// and a 40-character key make 64, which is logged.
Result<std::string> BuildOrgMetadataBucketName(const UUID& app, const ID& org) {
  auto slug = AppSlug(app);
  NTA_TRY(slug);
  auto key = types::GetNamespacedKey(org, ID(), "meta");
  NTA_TRY(key);
  return CheckBucketLength(*slug + "-" + *key);
}

// Adds the application slug only when PrefixEnabled is set and true. Otherwise app is not looked
// at, so an unusable application id causes no failure here. Turning the prefix on or off changes
// the resulting name for the same organization, region and key, so data stored under the earlier
// name is not found under the new one.
Result<std::string> BuildBucketName(const UUID& app, const ID& org, const ID& region, std::string_view key,
                                    const ObjectStorageBackendConfig& os) {
  std::string name;
  if (os.PrefixEnabled.value_or(false)) {
    auto slug = AppSlug(app);
    NTA_TRY(slug);
    name = *slug + "-";
  }
  // Done in both cases, and its failure is returned even when the slug was fine. Without a prefix,
  // name is still empty and the namespaced key alone becomes the bucket name.
  auto namespaced = types::GetNamespacedKey(org, region, key);
  NTA_TRY(namespaced);
  return CheckBucketLength(name + *namespaced);
}

}  // namespace nta::config
