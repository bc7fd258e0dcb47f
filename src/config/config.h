// The configuration record tree of the process.
//
// Each record lists its members once, in config.cpp (Describe()): YAML key, JSON key,
// environment part, defaults and mask. Loading, merging, environment binding, masking
// and the JSON form are driven by those tables (record.h).
//
// Readers of a loaded configuration may take flags directly (`*cfg.Database.Enabled`
// or `.value_or(false)`): loading leaves no flag unset.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/record.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::config {

using types::ID;
using types::UUID;

struct PrometheusConfig {
  std::string Namespace;
  static const RecordDesc& Describe();
};

struct AdminNTAConfig {
  std::string ClientID;
  std::string Secret;
  std::string Address;
  static const RecordDesc& Describe();
};

struct AdminConfig {
  std::string EncryptionKey;
  PrometheusConfig Prometheus;
  std::string Timezone;
  std::string AccessLogLevel;
  std::string LogLevel;
  TextList AllowedOrigins;
  ID ForcedOrg;
  ID ForcedRegion;
  AdminNTAConfig NTA;
  static const RecordDesc& Describe();
};

struct DatabaseConfig {
  std::string Host;
  uint16_t Port = 0;
  std::string User;
  std::string Password;
  std::string Database;
  Flag Enabled;
  static const RecordDesc& Describe();
};

struct GCPConfig {
  std::string ProjectID;
  std::string ProjectNumber;
  static const RecordDesc& Describe();
};

struct Auth0Config {
  Flag Enabled;
  Flag Mock;
  std::string Domain;
  std::string ClientID;
  std::string Secret;
  std::string UIClientID;
  static const RecordDesc& Describe();
};

struct SlackConfig {
  Flag Enabled;
  std::string APIEndpoint;
  std::string ClientID;
  std::string ClientSecret;
  std::string SigningSecret;
  std::string AppScope;
  static const RecordDesc& Describe();
};

struct StripeConfig {
  Flag Enabled;
  std::string SecretKey;
  std::string Environment;
  std::string ApiURL;
  std::string CallbackURL;
  static const RecordDesc& Describe();
};

struct SSOConfig {
  std::string Issuer;
  std::string CoreAudience;
  Flag SingleTenantMode;
  static const RecordDesc& Describe();
};

struct ZRRBACConfig {
  std::string ServiceLocation;
  std::string CACertFile;
  int64_t RoleID = 0;
  static const RecordDesc& Describe();
};

// The read-only view of one listener's settings. The boolean getters need a loaded
// configuration (every flag set); an unset flag reads as false.
class HTTPConfig {
 public:
  virtual ~HTTPConfig() = default;
  virtual std::string GetCACertFile() const = 0;
  virtual std::string GetCertFile() const = 0;
  virtual bool GetDisableClientAuth() const = 0;
  virtual bool GetEnabled() const = 0;
  virtual std::string GetHost() const = 0;
  virtual std::string GetKeyFile() const = 0;
  virtual bool GetNoTLS() const = 0;
  virtual ZRRBACConfig GetZRRBAC() const = 0;
  virtual std::string GetPassword() const = 0;
  virtual std::string GetPort() const = 0;
  virtual std::string GetRealm() const = 0;
  virtual SSOConfig GetSSO() const = 0;
  virtual std::string GetUser() const = 0;
};

// Implements HTTPConfig over the members of a listener record.
template <typename D>
class HTTPConfigOf : public HTTPConfig {
 public:
  std::string GetCACertFile() const override { return self().CACertFile; }
  std::string GetCertFile() const override { return self().CertFile; }
  bool GetDisableClientAuth() const override { return self().DisableClientAuth.value_or(false); }
  bool GetEnabled() const override { return self().Enabled.value_or(false); }
  std::string GetHost() const override { return self().Host; }
  std::string GetKeyFile() const override { return self().KeyFile; }
  bool GetNoTLS() const override { return self().NoTLS.value_or(false); }
  ZRRBACConfig GetZRRBAC() const override { return self().ZRRBAC; }
  std::string GetPassword() const override { return self().Password; }
  std::string GetPort() const override { return self().Port; }
  std::string GetRealm() const override { return self().Realm; }
  SSOConfig GetSSO() const override { return self().SSO; }
  std::string GetUser() const override { return self().User; }

 private:
  const D& self() const { return static_cast<const D&>(*this); }
};

// The three listener record types have the same members; the upload listener declares
// Realm before Password.
struct UploadHTTPConfig : HTTPConfigOf<UploadHTTPConfig> {
  std::string Host;
  std::string Port;
  Flag DisableClientAuth;
  Flag NoTLS;
  Flag Enabled;
  std::string User;
  std::string Realm;
  std::string Password;
  SSOConfig SSO;
  ZRRBACConfig ZRRBAC;
  std::string KeyFile;
  std::string CertFile;
  std::string CACertFile;
  // Caps on one command body and on what it inflates to; zero or less: the built-in caps.
  int64_t MaxBodyBytes = 0;
  int64_t MaxInflatedBytes = 0;
  // Inflated bytes all uploads together may hold at once; zero or less: a quarter of the
  // machine's physical memory.
  int64_t MaxInflatedInFlightBytes = 0;
  static const RecordDesc& Describe();
};

struct QueryHTTPConfig : HTTPConfigOf<QueryHTTPConfig> {
  std::string Host;
  std::string Port;
  Flag DisableClientAuth;
  Flag NoTLS;
  Flag Enabled;
  std::string User;
  std::string Password;
  std::string Realm;
  SSOConfig SSO;
  ZRRBACConfig ZRRBAC;
  std::string KeyFile;
  std::string CertFile;
  std::string CACertFile;
  // The query and metrics listeners share the type but not the defaults.
  static const RecordDesc& Describe();
  static const RecordDesc& DescribeMetrics();
};

struct AdminHTTPConfig : HTTPConfigOf<AdminHTTPConfig> {
  std::string Host;
  std::string Port;
  Flag DisableClientAuth;
  Flag NoTLS;
  Flag Enabled;
  std::string User;
  std::string Password;
  std::string Realm;
  SSOConfig SSO;
  ZRRBACConfig ZRRBAC;
  std::string KeyFile;
  std::string CertFile;
  std::string CACertFile;
  static const RecordDesc& Describe();
};

struct HTTPListenersConfig {
  UploadHTTPConfig Upload;
  QueryHTTPConfig Query;
  QueryHTTPConfig Metrics;
  AdminHTTPConfig Admin;
  // Request bodies all listeners together hold buffered at once (uploads' compressed
  // bodies included); zero or less: the built-in 256 MiB.
  int64_t MaxBufferedBodyBytes = 0;
  // A request body that brings no byte for this many milliseconds is answered 408 and its
  // connection closed; zero or less: the built-in 60 s.
  int64_t BodyIdleTimeoutMs = 0;
  // A request body must average this many bytes a second while it is read, and an answer's
  // reader must take it as fast, once min_rate_grace_ms has passed: a body below it is
  // answered 408, a reader reset. Zero: none; below zero: the built-in 240.
  int64_t MinBodyRate = -1;
  // Zero or less: the built-in 5 s.
  int64_t MinRateGraceMs = 0;
  // Every listener's time-out from accept (or a keep-alive connection's first byte of its
  // next request) to the end of the header block; a TLS listener keeps 2 s where that is
  // shorter. Zero or less: the built-in 20 s.
  int64_t ReadHeaderTimeoutMs = 0;
  // A keep-alive connection waiting for its next request is closed after this long.
  // Zero or less: the built-in 30 s.
  int64_t IdleTimeoutMs = 0;
  // After an answer that did not need its request's body, the rest (at most 64 KiB) is
  // read and dropped for at most this long, then the connection is closed. Zero or less:
  // the built-in 2 s.
  int64_t DrainTimeoutMs = 0;
  // Requests of one flow (an organization, else a client address) that may wait for the
  // cores at once; past it the flow's new work is answered 503 with Retry-After. Zero or
  // less: the enabled listeners' connection limits together (10000 each), so that one flow
  // alone is never refused.
  int64_t CpuQueuePerFlow = 0;
  static const RecordDesc& Describe();
};

struct ObjectStorageBackendConfig {
  std::string Type;
  std::string GCPProjectID;
  std::string Region;
  Flag DisableAuth;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Endpoint;
  Flag DisableSSL;
  Flag S3ForcePathStyle;
  Flag PrefixEnabled;
  Flag Enabled;
  static const RecordDesc& Describe();
};

struct ESBackendConfig {
  std::string Host;
  std::string User;
  std::string Password;
  int64_t MaxFieldLimit = 0;
  Flag Packages;
  Flag Enabled;
  Flag SyncOldValues;
  static const RecordDesc& Describe();
};

struct FileConfig {
  std::string RootDir;
  Flag Enabled;
  static const RecordDesc& Describe();
};

struct NTABackendConfig {
  std::string Address;
  Flag UseSystemCAs;
  std::string CACertFile;
  std::string CertFile;
  std::string KeyFile;
  Flag Enabled;
  std::string Token;
  ID Region;
  ID Organization;
  std::string QueuePath;
  int64_t QueueWorkers = 0;
  static const RecordDesc& Describe();
};

struct RedisBackendConfig {
  Flag Enabled;
  static const RecordDesc& Describe();
};

struct BackendConfig {
  ObjectStorageBackendConfig ObjectStorage;
  ESBackendConfig ES;
  FileConfig File;
  NTABackendConfig NTA;
  RedisBackendConfig Redis;
  static const RecordDesc& Describe();
};

struct KVConfig {
  std::string Host;
  std::string Password;
  Flag Enabled;
  Flag UseLocalKV;
  std::string LocalKVDir;
  static const RecordDesc& Describe();
};

struct TessaryConfig {
  std::string APIEndpoint;
  std::string Email;
  std::string Token;
  static const RecordDesc& Describe();
};

struct GlobalJobsConfig {
  std::string DashboardURL;
  Flag Enabled;
  static const RecordDesc& Describe();
};

// What one tenant may configure or ask for at once: each bound is far above real use, and
// past it the configuration or request is refused (406, naming the setting) with nothing
// stored. A region already past a bound lowered later keeps working and cannot grow. Every
// count that multiplies configured work has one: regions, alerts, the size of each stored
// filter and list, and the rate of job runs. 0 turns a quota off.
struct QuotasConfig {
  int64_t UserAlertsPerRegion = 0;
  int64_t TrackedPathsPerAttribute = 0;
  int64_t UsersPerRequest = 0;
  int64_t RegionsPerOrganization = 0;
  int64_t UserAlertsPerOrganization = 0;
  // Nodes of jobs.lost_nodes.host_filter (every and/or/not member and every path of a
  // path filter), and the bytes of its stored form.
  int64_t HostFilterEntries = 0;
  int64_t HostFilterBytes = 0;
  // Paths of filters.change_alerts.fields and of each required_filters.*.fields.
  int64_t FieldsPerFilter = 0;
  // Job runs one organization may start a minute (a token bucket of as many, refilled
  // evenly); runs past it are skipped and counted.
  int64_t JobRunsPerMinute = 0;
  static const RecordDesc& Describe();
};
// The settings' names, as the refusals name them.
inline constexpr std::string_view kQuotaUserAlerts = "quotas.user_alerts_per_region";
inline constexpr std::string_view kQuotaTrackedPaths = "quotas.tracked_paths_per_attribute";
inline constexpr std::string_view kQuotaUsers = "quotas.users_per_request";
inline constexpr std::string_view kQuotaRegions = "quotas.regions_per_organization";
inline constexpr std::string_view kQuotaOrgUserAlerts = "quotas.user_alerts_per_organization";
inline constexpr std::string_view kQuotaHostFilterEntries = "quotas.host_filter_entries";
inline constexpr std::string_view kQuotaHostFilterBytes = "quotas.host_filter_bytes";
inline constexpr std::string_view kQuotaFieldsPerFilter = "quotas.fields_per_filter";
inline constexpr std::string_view kQuotaJobRuns = "quotas.job_runs_per_minute";
// "<what> exceeds the quota <setting> (<limit>)": the refusal's text.
std::string QuotaMessage(std::string_view what, std::string_view setting, int64_t limit);

// The resource frontends' settings. They act with the operator's credentials, so they
// come from the process configuration (`frontends`), which the manager copies into the
// region configuration of the empty and the forced region; the region's stored JSON
// never carries them.
struct GCPFrontendConfig {
  std::string Project;
  Flag Enabled;
  // The asset inventory's base address; empty: the public API.
  std::string Endpoint;
  static const RecordDesc& Describe();
};

struct KubeFrontendConfig {
  std::string ConfigPath;
  // Absent: "default"; an explicitly empty context is kept (the kubeconfig's current
  // context, and with no namespace the pods of all namespaces).
  OptionalText Context;
  Flag Enabled;
  std::string Namespace;
  std::string ClusterTag;
  std::string Schedule;
  static const RecordDesc& Describe();
};

struct ZROrchestratorFrontendConfig {
  std::string BaseURL;
  std::string TokenFile;
  std::string Token;
  std::string CAFile;
  Flag Enabled;
  std::string Schedule;
  static const RecordDesc& Describe();
};

struct FrontendConfig {
  GCPFrontendConfig GCP;
  KubeFrontendConfig Kube;
  ZROrchestratorFrontendConfig ZROrchastrator;
  static const RecordDesc& Describe();
};

struct Config {
  UUID UniqueApplicationId;
  AdminConfig Admin;
  DatabaseConfig Database;
  GCPConfig GCP;
  Auth0Config Auth0;
  SlackConfig Slack;
  StripeConfig Stripe;
  std::string CAServer;
  std::string Name;
  TextList DNSNames;
  std::string SSLDir;
  HTTPListenersConfig HTTP;
  BackendConfig Backends;
  KVConfig KV;
  TessaryConfig Tessary;
  GlobalJobsConfig Jobs;
  FrontendConfig Frontends;
  QuotasConfig Quotas;
  static const RecordDesc& Describe();
};

// Defaults that other components name (the rest live in the tables only).
inline constexpr std::string_view kDefaultSSLDir = "/etc/quillmark/vantor/ssl";
inline constexpr std::string_view kDefaultLocalKVDir = "/etc/vantor/nta/kv";
inline constexpr std::string_view kEnvPrefix = "NTA";

// --- Loading and merging -------------------------------------------------------------

// Every member's default, then CleanBools.
Config BlankConfig();
// Decodes the first YAML document onto `base` (a new empty record when none); a second
// one is ignored with a warning. An empty document fails with "EOF"; a document whose root
// is null leaves the record as it was. Errors are one line naming `source` (the file; empty:
// "yaml"), the line and the key path; a key that no setting reads is a warning naming it.
// Bounds on a configuration file, checked before the YAML parser sees it: its size, its
// bytes (UTF-8), how deep flow collections nest and how far lines are indented.
inline constexpr size_t kMaxConfigFileBytes = size_t{4} << 20;
inline constexpr size_t kMaxConfigNesting = 64;
inline constexpr size_t kMaxConfigIndent = 1024;
Result<Config> LoadYAMLFromReader(const Config* base, std::istream& in, std::string_view source = {});
Result<Config> LoadYAMLFromString(const Config* base, std::string_view text, std::string_view source = {});
// The same for one JSON value with the JSON keys; members without one are never touched.
Result<Config> LoadJSONFromReader(const Config* base, std::istream& in);
Result<Config> LoadJSONFromString(const Config* base, std::string_view text);
// The same for a value already parsed (request bodies, parsed strictly by their routes).
Result<Config> LoadJSONFromValue(const Config* base, const json::Value& value);
// Reads the environment by the naming rule (prefix "NTA" for the server).
Result<Config> LoadFromEnv(const Config* base, std::string_view prefix);

void Merge(Config& dst, const Config& src);
void MergeEnv(Config& dst, const Config& src);
void Delete(Config& dst, const Config& src);
void CleanBools(Config& cfg);
// A copy with every secret member holding its mask; `cfg` is unchanged.
Config CopyWithoutSecrets(const Config& cfg);
// Masks `cfg` in place.
Status DestroySecrets(Config& cfg);

// The JSON form (members with a JSON key, in table order).
json::Ordered ToJSON(const Config& cfg);
// Compact JSON text of the JSON form.
std::string ToJSONText(const Config& cfg);

// True when the JSON form of `cfg` holds a mask text in a secret member: such a record
// must never be stored as the overlay, or the live secrets would become masks.
bool HoldsMaskTexts(const Config& cfg);
// Clears every secret member whose value is exactly its mask (so a masked copy sent
// back by a client leaves the live secrets alone when merged).
void DropMaskTexts(Config& cfg);

// --- Enumerations of the stored host filters ------------------------------------------

// A text whose valid values are fixed. The value is stored before it is validated.
template <typename Tag>
struct TextEnum {
  std::string text;

  TextEnum() = default;
  TextEnum(std::string value) : text(std::move(value)) {}  // NOLINT: texts convert freely
  TextEnum(const char* value) : text(value) {}             // NOLINT

  bool IsValid() const;
  const std::string& String() const { return text; }
  // A value that is not a text fails with "enums must be strings"; an invalid text is
  // kept beside the error.
  Status UnmarshalGQL(const json::Value& value);
  bool operator==(const TextEnum&) const = default;
};

struct IndexTypeTag {};
struct StorageTypeTag {};
struct TypeTag {};
using IndexType = TextEnum<IndexTypeTag>;      // "Facts", "Reports", "Events"
using StorageType = TextEnum<StorageTypeTag>;  // "None", "Index", "Archive"
using Type = TextEnum<TypeTag>;  // "Date", "Number", "String", "Boolean", "Unknown", "DoesNotExist"

// Enumerations are record members of text kind.
template <> const ValueOps& OpsOf<IndexType>();
template <> const ValueOps& OpsOf<StorageType>();
template <> const ValueOps& OpsOf<Type>();

// --- Bucket names of the object storage ------------------------------------------------

// What the builders' invalid-identifier failure says when the application id is empty or
// not a UUID.
inline constexpr std::string_view kAppIDNeeded =
    "unique_application_id is empty or not a UUID: the archive's bucket names need it";

// slug(app) + "-" + GetNamespacedKey(org, none, "meta").
Result<std::string> BuildOrgMetadataBucketName(const UUID& app, const ID& org);
// [slug(app) + "-" when prefix_enabled] + GetNamespacedKey(org, region, key).
Result<std::string> BuildBucketName(const UUID& app, const ID& org, const ID& region, std::string_view key,
                                    const ObjectStorageBackendConfig& os);

}  // namespace nta::config
