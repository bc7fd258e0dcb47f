/*
 * Checks how a configuration record is built and used: its defaults, YAML, JSON and environment
 * loading, merging, masking, the stored filter enumerations and the bucket names. Tests of the
 * whole load go through Load, which lays the YAML text over the defaults, merges the environment's
 * record over that and fills the flags still unset. Env sets up the variables for one such load
 * and removes them when it ends. The process environment is the state these loads share, so two of
 * them must not overlap in one process. The other tests call the loaders, Merge, Delete and the
 * builders directly, mostly on a BlankConfig, and so see results that CleanBools has not yet
 * touched.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include <cstdlib>
#include <map>
#include <set>

#include "platform/log/log.h"

namespace nta::config {
namespace {

// Clears every variable the configuration reads (full and bare names), then sets the
// given ones; restores nothing, as each test runs in its own process or sets what it needs.
class Env {
 public:
  // Clearing comes before setting, because the given variables are mostly ones the tables list too
  // and would otherwise be wiped again. The names come from the record tables, so a new member's
  // variable is cleared without a change here.
  explicit Env(const std::map<std::string, std::string>& vars) {
    for (const auto& n : record::EnvNames(Config::Describe(), kEnvPrefix)) {
      unsetenv(n.full.c_str());
      // A member without a bare name reports an empty one, and unsetenv rejects an empty name.
      if (!n.bare.empty()) unsetenv(n.bare.c_str());
    }
    for (const auto& [k, v] : vars) {
      // The 1 lets setenv replace a value that is already there, which matters for a name outside
      // the tables, as the loop above has not cleared it.
      setenv(k.c_str(), v.c_str(), 1);
      set_.push_back(k);
    }
  }
  // Removes just the names that were given. A value one of them had before the constructor ran is
  // not put back.
  ~Env() {
    for (const auto& k : set_) unsetenv(k.c_str());
  }

 private:
  // Names set by the constructor, kept so that the destructor needs no copy of the values.
  std::vector<std::string> set_;
};

// The start-up load order without the stored overlay.
Result<Config> Load(std::string_view yaml, const std::map<std::string, std::string>& vars) {
  // Must stay alive until LoadFromEnv has read the variables. As a local it is also destroyed on
  // the early error returns, so a failing load leaves none of its variables to the next one.
  Env env(vars);
  Config cfg = BlankConfig();
  // An empty text stands for having no file. It cannot be passed on, since the YAML loader fails
  // with EOF on an empty document.
  if (!yaml.empty()) {
    auto loaded = LoadYAMLFromString(&cfg, yaml);
    if (!loaded) return loaded;
    cfg = *loaded;
  }
  // The null base keeps file values out of the environment's record, which brings defaults of its
  // own. MergeEnv can then tell a value that differs from the default, and should win, from one
  // that equals it.
  auto from_env = LoadFromEnv(nullptr, kEnvPrefix);
  if (!from_env) return from_env;
  MergeEnv(cfg, *from_env);
  // Runs last because a YAML null can leave a flag unset, and readers of the finished record
  // dereference flags without checking them.
  CleanBools(cfg);
  return cfg;
}

// Takes the full load path with no file and no variables, so it also shows that merging the
// environment's own defaults leaves the table defaults as they are. The listeners differ on
// purpose: metrics is on and admin off, upload uses TLS and query does not.
TEST(ConfigDefaults, BlankConfigHoldsTheTableDefaults) {
  auto cfg = Load("", {});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->HTTP.Query.Port, "8080");
  EXPECT_EQ(cfg->HTTP.Upload.Port, "9091");
  EXPECT_EQ(cfg->HTTP.Admin.Port, "8081");
  EXPECT_FALSE(cfg->HTTP.Admin.GetEnabled());
  EXPECT_TRUE(cfg->HTTP.Metrics.GetEnabled());
  EXPECT_FALSE(cfg->HTTP.Upload.GetNoTLS());
  EXPECT_TRUE(cfg->HTTP.Query.GetNoTLS());
  EXPECT_TRUE(cfg->HTTP.Upload.GetDisableClientAuth());
  EXPECT_EQ(cfg->HTTP.Query.GetSSO().CoreAudience, "api://default");
  EXPECT_EQ(cfg->HTTP.Query.GetZRRBAC().RoleID, 1);
  EXPECT_EQ(cfg->Admin.Prometheus.Namespace, "nta");
  EXPECT_EQ(cfg->Admin.LogLevel, "trace");
  EXPECT_EQ(cfg->Admin.AccessLogLevel, "admin");
  EXPECT_EQ(cfg->Database.Port, 5432);
  // Comparing with Flag(true) also requires the flag to be set. The listener getters used above
  // read an unset flag as false.
  EXPECT_EQ(cfg->Database.Enabled, Flag(true));
  EXPECT_EQ(cfg->Backends.File.Enabled, Flag(false));
  EXPECT_EQ(cfg->Backends.NTA.UseSystemCAs, Flag(true));
  EXPECT_EQ(cfg->Backends.NTA.QueueWorkers, 4);
  EXPECT_EQ(cfg->Backends.ES.MaxFieldLimit, 10000);
  EXPECT_EQ(cfg->Backends.ES.Packages, Flag(false));
  EXPECT_EQ(cfg->Backends.ES.SyncOldValues, Flag(true));
  EXPECT_EQ(cfg->Backends.ObjectStorage.DisableAuth, Flag(false));
  EXPECT_EQ(cfg->Backends.ObjectStorage.Type, "s3");
  // This path and the next are spelled out instead of using kDefaultLocalKVDir and kDefaultSSLDir,
  // so changing either constant fails here.
  EXPECT_EQ(cfg->KV.LocalKVDir, "/etc/vantor/nta/kv");
  EXPECT_EQ(cfg->SSLDir, "/etc/quillmark/vantor/ssl");
  EXPECT_EQ(cfg->Stripe.Environment, "production");
  EXPECT_EQ(cfg->Stripe.Enabled, Flag(false));
  EXPECT_EQ(cfg->Auth0.Enabled, Flag(true));
  // The list has no default and stays absent, which is a different state from a list that is
  // present and empty.
  EXPECT_FALSE(cfg->DNSNames.has_value());
}

TEST(ConfigNames, EnvironmentNamesFollowTheTables) {
  std::map<std::string, std::pair<std::string, std::string>> names;
  for (const auto& n : record::EnvNames(Config::Describe(), kEnvPrefix)) names[n.path] = {n.full, n.bare};
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"unique_application_id", "NTA_UNIQUE_APPLICATION_ID", "UNIQUE_APPLICATION_ID"},
      {"admin.encryption_key", "NTA_ADMIN_ENCRYPTIONKEY", ""},
      {"admin.prometheus.namespace", "NTA_ADMIN_PROMETHEUS_NAMESPACE", ""},
      {"admin.nta.client_id", "NTA_ADMIN_NTA_CLIENT_ID", "CLIENT_ID"},
      {"admin.allowed_origins", "NTA_ADMIN_ALLOWEDORIGINS", ""},
      {"database.password", "NTA_DATABASE_PASSWORD", ""},
      {"gcp.project_number", "NTA_GCP_PROJECT_NUMBER", "PROJECT_NUMBER"},
      {"auth0.secret", "NTA_AUTH0_CLIENT_SECRET", "CLIENT_SECRET"},
      {"slack.api_endpoint", "NTA_SLACK_APIENDPOINT", ""},
      {"slack.scope", "NTA_SLACK_APPSCOPE", ""},
      {"stripe.url", "NTA_STRIPE_APIURL", ""},
      {"ca_server", "NTA_CASERVER", ""},
      {"dns_names", "NTA_DNSNAMES", ""},
      {"ssl_dir", "NTA_SSLDIR", ""},
      {"http.upload.disable_client_auth", "NTA_HTTP_UPLOAD_DISABLE_CLIENT_AUTH", ""},
      {"http.query.no_tls", "NTA_HTTP_QUERY_NO_TLS", "NO_TLS"},
      {"http.metrics.enabled", "NTA_HTTP_METRICS_ENABLED", "ENABLED"},
      {"http.admin.ca_cert_file", "NTA_HTTP_ADMIN_CACERTFILE", ""},
      {"http.admin.sso.audience", "NTA_HTTP_ADMIN_SSO_AUDIENCE", "AUDIENCE"},
      {"http.admin.sso.issuer", "NTA_HTTP_ADMIN_SSO_ISSUER", ""},
      {"http.upload.zr_rbac.role_id", "NTA_HTTP_UPLOAD_ZR_RBAC_ROLE_ID", "ROLE_ID"},
      {"backends.os.access_key_id", "NTA_BACKENDS_OS_ACCESS_KEY_ID", ""},
      {"backends.os.secret_access_key", "NTA_BACKENDS_OS_SECRET_ACCESS_KEY", ""},
      {"backends.os.disable_auth", "NTA_BACKENDS_OS_DISABLEAUTH", ""},
      {"backends.os.force_path_style", "NTA_BACKENDS_OS_S3FORCEPATHSTYLE", ""},
      {"backends.elasticsearch.max_field_limit", "NTA_BACKENDS_ES_MAXFIELDLIMIT", ""},
      {"backends.file.root_dir", "NTA_BACKENDS_FILE_ROOTDIR", ""},
      {"backends.nta.use_system_cas", "NTA_BACKENDS_NTA_USE_SYSTEM_CAS", "USE_SYSTEM_CAS"},
      {"backends.nta.queue_path", "NTA_BACKENDS_NTA_QUEUE_PATH", "QUEUE_PATH"},
      {"backends.redis.enabled", "NTA_BACKENDS_REDIS_ENABLED", ""},
      {"kv_store.local_kv_dir", "NTA_KV_LOCAL_KV_DIR", "LOCAL_KV_DIR"},
      {"tessary.token", "NTA_TESSARY_TOKEN", "TOKEN"},
      {"jobs.dashboard_url", "NTA_JOBS_DASHBOARD_URL", "DASHBOARD_URL"},
  };
  for (const auto& [path, full, bare] : want) {
    // Checked before the lookups below, because operator[] would insert an empty pair for a
    // missing path and report a wrong name instead of the missing member.
    ASSERT_TRUE(names.count(path)) << path;
    EXPECT_EQ(names[path].first, full) << path;
    EXPECT_EQ(names[path].second, bare) << path;
  }
}

// A run of capitals stays one word, as ID does in AccessKeyID. When a lower-case letter follows
// the run, its last capital starts the next word, so IDName is cut between D and N.
TEST(ConfigNames, SplitWords) {
  EXPECT_EQ(record::SplitWords("DisableClientAuth"), "Disable_Client_Auth");
  EXPECT_EQ(record::SplitWords("AccessKeyID"), "Access_Key_ID");
  EXPECT_EQ(record::SplitWords("SecretAccessKey"), "Secret_Access_Key");
  EXPECT_EQ(record::SplitWords("IDName"), "ID_Name");
}

// One row: file text, variables, and a check of the loaded record.
struct EnvCase {
  std::string name;
  // Empty means no file, so the load starts from the defaults alone.
  std::string yaml;
  std::map<std::string, std::string> vars;
  // Called only after a successful load, when CleanBools has run, so a check may call value() on a
  // flag.
  std::function<void(const Config&)> check;
};

// The file beats the defaults and a variable beats the file, except that a variable equal to its
// default is ignored: with log_level debug in the file, NTA_ADMIN_LOGLEVEL=info gives info, but
// trace, the default, leaves debug. Flags come in two kinds. A value-default flag such as packages
// follows that same rule, while a boolean-default flag such as database.enabled takes its variable
// whatever the value.
TEST(ConfigEnv, PrecedenceAndConversionRules) {
  const std::vector<EnvCase> cases = {
      {"file port survives the default in the environment record", "database:\n  port: 5433\n", {},
       [](const Config& c) { EXPECT_EQ(c.Database.Port, 5433); }},
      {"file value-default flags survive", "backends:\n  nta:\n    use_system_cas: false\n  elasticsearch:\n    packages: true\n    max_field_limit: 20000\n",
       {},
       [](const Config& c) {
         // The defaults of these three are true, false and 10000. Each file value differs from its
         // default, so a default leaking in from the environment's record would show up here.
         EXPECT_EQ(c.Backends.NTA.UseSystemCAs, Flag(false));
         EXPECT_EQ(c.Backends.ES.Packages, Flag(true));
         EXPECT_EQ(c.Backends.ES.MaxFieldLimit, 20000);
       }},
      {"variable overrides file", "admin:\n  log_level: debug\n", {{"NTA_ADMIN_LOGLEVEL", "info"}},
       [](const Config& c) { EXPECT_EQ(c.Admin.LogLevel, "info"); }},
      {"variable equal to the default is ignored", "admin:\n  log_level: debug\n", {{"NTA_ADMIN_LOGLEVEL", "trace"}},
       [](const Config& c) { EXPECT_EQ(c.Admin.LogLevel, "debug"); }},
      {"a quota of 0 from the environment turns it off, as from the file", "quotas:\n  fields_per_filter: 0\n",
       {{"NTA_QUOTAS_USER_ALERTS_PER_REGION", "0"}, {"NTA_QUOTAS_JOB_RUNS_PER_MINUTE", "0"}},
       [](const Config& c) {
         // Zero means off for a quota, so it must get through the environment merge and not be
         // taken for a value nobody gave. A plain Merge, by contrast, skips a zero database port.
         EXPECT_EQ(c.Quotas.UserAlertsPerRegion, 0);
         EXPECT_EQ(c.Quotas.JobRunsPerMinute, 0);
         EXPECT_EQ(c.Quotas.FieldsPerFilter, 0);
         EXPECT_EQ(c.Quotas.RegionsPerOrganization, 100) << "the default where nothing is given";
       }},
      {"a quota from the environment over the file's", "quotas:\n  host_filter_entries: 7\n",
       {{"NTA_QUOTAS_HOST_FILTER_ENTRIES", "9"}},
       [](const Config& c) { EXPECT_EQ(c.Quotas.HostFilterEntries, 9); }},
      {"hex port", "", {{"NTA_DATABASE_PORT", "0x1F90"}}, [](const Config& c) { EXPECT_EQ(c.Database.Port, 8080); }},
      {"octal and binary integers", "",
       {{"NTA_BACKENDS_NTA_QUEUE_WORKERS", "0o17"}, {"NTA_BACKENDS_ES_MAXFIELDLIMIT", "0b101"},
        {"NTA_HTTP_QUERY_ZR_RBAC_ROLE_ID", "010"}},
       [](const Config& c) {
         // The prefix chooses the base: 0o17 is 1*8+7 = 15 and 0b101 is 4+1 = 5. A plain leading
         // zero also means octal, so 010 is 8 and not 10.
         EXPECT_EQ(c.Backends.NTA.QueueWorkers, 15);
         EXPECT_EQ(c.Backends.ES.MaxFieldLimit, 5);
         EXPECT_EQ(c.HTTP.Query.ZRRBAC.RoleID, 8);
       }},
      {"full variable enables the admin listener", "", {{"NTA_HTTP_ADMIN_ENABLED", "true"}},
       [](const Config& c) {
         EXPECT_TRUE(c.HTTP.Admin.GetEnabled());
         // The full name belongs to the admin listener alone. The chat client, which shares only
         // the bare ENABLED with it, is on without a variable of its own.
         EXPECT_TRUE(c.Slack.Enabled.value());
       }},
      {"bare ENABLED=false switches off the listeners and the chat client", "", {{"ENABLED", "false"}},
       [](const Config& c) {
         EXPECT_FALSE(c.HTTP.Upload.GetEnabled());
         EXPECT_FALSE(c.HTTP.Query.GetEnabled());
         EXPECT_FALSE(c.HTTP.Metrics.GetEnabled());
         // The admin listener is off by default as well, so this line alone cannot show that the
         // bare name reached it. The next case does, by turning it on.
         EXPECT_FALSE(c.HTTP.Admin.GetEnabled());
         EXPECT_FALSE(c.Slack.Enabled.value());
         EXPECT_TRUE(c.Jobs.Enabled.value());  // no bare name
       }},
      {"bare ENABLED=true turns the admin listener on", "", {{"ENABLED", "T"}},
       [](const Config& c) { EXPECT_TRUE(c.HTTP.Admin.GetEnabled()); }},
      {"full name wins over the bare name", "", {{"ENABLED", "false"}, {"NTA_HTTP_QUERY_ENABLED", "1"}},
       [](const Config& c) {
         // The choice between full and bare name is made for each member. The query listener has
         // its own variable set to 1, while the upload listener has none and falls back to
         // ENABLED=false.
         EXPECT_TRUE(c.HTTP.Query.GetEnabled());
         EXPECT_FALSE(c.HTTP.Upload.GetEnabled());
       }},
      {"bare name fills every member that shares it", "", {{"CLIENT_ID", "cid"}},
       [](const Config& c) {
         EXPECT_EQ(c.Auth0.ClientID, "cid");
         EXPECT_EQ(c.Slack.ClientID, "cid");
         EXPECT_EQ(c.Admin.NTA.ClientID, "cid");
       }},
      {"list split at commas", "", {{"NTA_DNSNAMES", "a,b"}},
       [](const Config& c) { EXPECT_EQ(c.DNSNames, TextList(std::vector<std::string>{"a", "b"})); }},
      {"blank list is present and empty", "dns_names: [x]\n", {{"NTA_DNSNAMES", ""}},
       [](const Config& c) { EXPECT_EQ(c.DNSNames, TextList(std::vector<std::string>{})); }},
      {"empty text variable counts as set but cannot override", "admin:\n  timezone: UTC\n", {{"NTA_ADMIN_TIMEZONE", ""}},
       [](const Config& c) { EXPECT_EQ(c.Admin.Timezone, "UTC"); }},
      {"word-cut names", "", {{"NTA_HTTP_UPLOAD_DISABLE_CLIENT_AUTH", "false"}, {"NTA_BACKENDS_OS_ACCESS_KEY_ID", "ak"}},
       [](const Config& c) {
         // The default is true, so false shows that the variable was found under its word-cut
         // name.
         EXPECT_FALSE(c.HTTP.Upload.GetDisableClientAuth());
         EXPECT_EQ(c.Backends.ObjectStorage.AccessKeyID, "ak");
       }},
      {"value-default flag variable equal to its default cannot override the file",
       "backends:\n  elasticsearch:\n    packages: true\n", {{"NTA_BACKENDS_ES_PACKAGES", "false"}},
       [](const Config& c) { EXPECT_EQ(c.Backends.ES.Packages, Flag(true)); }},
      {"boolean-default flag variable applies whatever its value", "database:\n  enabled: false\n",
       {{"NTA_DATABASE_ENABLED", "true"}}, [](const Config& c) { EXPECT_EQ(c.Database.Enabled, Flag(true)); }},
      {"YAML number read as listener port text", "http:\n  admin:\n    port: 9000\n", {},
       [](const Config& c) { EXPECT_EQ(c.HTTP.Admin.Port, "9000"); }},
      {"YAML null on a record drops its defaults", "database: ~\n", {},
       [](const Config& c) {
         EXPECT_EQ(c.Database.Port, 0);  // the environment's default equals the default: ignored
         EXPECT_EQ(c.Database.Host, "nta-postgres");  // an empty text takes the environment record's
         EXPECT_EQ(c.Database.Enabled, Flag(true));   // CleanBools
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row gets its own Env inside Load, so variables of one row are gone before the next is
    // loaded.
    auto cfg = Load(tc.yaml, tc.vars);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    tc.check(*cfg);
  }
}

// Bad values stop the load instead of falling back to the default. 70000 is above the 65535 a
// uint16_t can hold, 0x has no digits, and 9223372036854775808 is one more than the largest
// int64_t. An empty variable is an error for a number or a flag, though it is accepted for a text
// or a list. Flags take 1 or T, as other rows show, but not yes.
TEST(ConfigEnv, ConversionFailuresNameTheVariable) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"NTA_DATABASE_PORT", "abc"},     {"NTA_DATABASE_PORT", "70000"}, {"NTA_DATABASE_PORT", ""},
      {"NTA_DATABASE_PORT", "-1"},      {"NTA_DATABASE_ENABLED", "yes"}, {"NTA_DATABASE_ENABLED", ""},
      {"NTA_BACKENDS_NTA_QUEUE_WORKERS", "0x"}, {"NTA_BACKENDS_NTA_QUEUE_WORKERS", "9223372036854775808"},
  };
  for (const auto& [var, value] : bad) {
    SCOPED_TRACE(var + "=" + value);
    auto cfg = Load("", {{var, value}});
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().Text().find(var), std::string::npos) << cfg.error().Text();
    // The quotes are part of the search, so an empty value has to appear as '' in the message.
    // Searching for the bare value would match any text.
    EXPECT_NE(cfg.error().Text().find("'" + value + "'"), std::string::npos) << cfg.error().Text();
  }
  // The smallest int64_t has no positive counterpart, so a reader that parsed the digits first and
  // negated afterwards would refuse it.
  auto ok = Load("", {{"NTA_BACKENDS_NTA_QUEUE_WORKERS", "-9223372036854775808"}});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Backends.NTA.QueueWorkers, std::numeric_limits<int64_t>::min());
}

// Tells apart texts that look alike: one without a document fails, while one whose root is null
// succeeds and changes nothing. Unknown keys do not fail the load, and known keys beside them
// still apply.
TEST(ConfigYAML, DocumentForms) {
  Config blank = BlankConfig();
  auto empty = LoadYAMLFromString(&blank, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "EOF");
  // A comment alone makes no document, so this fails just as the empty text does.
  EXPECT_FALSE(LoadYAMLFromString(&blank, "# only a comment\n"));

  auto tilde = LoadYAMLFromString(&blank, "~\n");
  ASSERT_TRUE(tilde);
  EXPECT_EQ(ToJSONText(*tilde), ToJSONText(blank));

  auto wrong = LoadYAMLFromString(&blank, "database:\n  port: abc\n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("cannot unmarshal !!str `abc` into uint16"), std::string::npos)
      << wrong.error().Text();

  auto unknown = LoadYAMLFromString(&blank, "nonsense: 1\ndatabase:\n  whatever: x\n  user: me\n");
  ASSERT_TRUE(unknown) << unknown.error().Text();
  EXPECT_EQ(unknown->Database.User, "me");

  auto null_flag = LoadYAMLFromString(&blank, "database:\n  enabled:\n");
  ASSERT_TRUE(null_flag);
  // Null clears the flag instead of making it false, and the loader does not run CleanBools. A
  // caller that stops here must not dereference the flag. The port beside it keeps the value from
  // the base record.
  EXPECT_FALSE(null_flag->Database.Enabled.has_value());
  EXPECT_EQ(null_flag->Database.Port, 5432);
}

// Compares whole messages, so the layout is fixed: source, line, key path, reason. In the first
// row enabled stands on the third line, which gives c.yaml:3. A syntax error carries line and
// column in place of a key path; the missing brace is reported at 2:1, where the text ends. Empty
// input and the bounds concern the whole file and name no line.
TEST(ConfigYAML, FaultsAreOneLineNamingFileLineAndKey) {
  Config blank = BlankConfig();
  struct Case {
    std::string name, text, error;
  };
  const Case cases[] = {
      {"bad boolean", "http:\n  upload:\n    enabled: maybe\n",
       "c.yaml:3: http.upload.enabled: cannot unmarshal !!str `maybe` into bool"},
      {"bad number", "database:\n  port: abc\n", "c.yaml:2: database.port: cannot unmarshal !!str `abc` into uint16"},
      {"bad enumeration", "backends:\n  os:\n    type: S3\n", "c.yaml:3: backends.os.type: \"S3\" is not one of s3, gcs"},
      {"record that is no map", "admin: [1]\n", "c.yaml:1: admin: cannot unmarshal !!seq into map"},
      {"root that is no map", "- a\n", "c.yaml:1: cannot unmarshal !!seq into map"},
      {"syntax error", "http: {upload: {port: 1}\n", "c.yaml:2:1: end of map flow not found"},
      {"empty file", "", "c.yaml: EOF"},
      {"bounds", "a:\n" + std::string(2000, ' ') + "b: 1\n", "c.yaml: configuration is indented more than 1024 columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadYAMLFromString(&blank, c.text, "c.yaml");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // Without a file name the place still leads.
  auto plain = LoadYAMLFromString(&blank, "database:\n  port: abc\n");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "yaml: line 2: database.port: cannot unmarshal !!str `abc` into uint16");
  // Both kinds of the archive load.
  for (const char* kind : {"s3", "gcs"}) {
    auto ok = LoadYAMLFromString(&blank, std::string("backends: {os: {type: ") + kind + "}}\n", "c.yaml");
    ASSERT_TRUE(ok) << ok.error().Text();
    // The base already holds s3, so gcs is the row that shows the key being read.
    EXPECT_EQ(ok->Backends.ObjectStorage.Type, kind);
  }
}

TEST(ConfigYAML, UnknownKeysAndLaterDocumentsAreWarnedAboutAndIgnored) {
  Config blank = BlankConfig();
  // Must exist before the load, as the warnings are logged while it runs.
  log::Capture logs;
  auto got = LoadYAMLFromString(&blank,
                                "database:\n  prot: 1\n  user: me\nnonsense: 1\n---\ndatabase: {user: other}\n---\n",
                                "c.yaml");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Database.User, "me");
  std::vector<std::string> warned;
  for (const auto& line : logs.Lines()) {
    // Cuts off the logger's prefix, which ends at the first "] ", so the expected texts hold only
    // the message.
    if (line.find("WARN") != std::string::npos) warned.push_back(line.substr(line.find("] ") + 2));
  }
  // Comparing the whole vector also fixes the order, with the warning about later documents first,
  // and fails on an additional warning.
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "c.yaml: only the first YAML document is read; the documents after it are ignored",
                        "c.yaml:2: unknown configuration key database.prot is ignored",
                        "c.yaml:4: unknown configuration key nonsense is ignored",
                    }));
}

// The Kubernetes context has a default; an explicit empty text (from the file or the
// environment) must win over it, or "all namespaces" could never be asked for.
TEST(ConfigYAML, ExplicitEmptyKubeContextIsKept) {
  // The rows follow the usual precedence, with empty counting as a value. The variable prod beats
  // the file's empty context, while the variable default equals the table's default and so leaves
  // the empty text standing.
  struct Case {
    std::string yaml;
    std::map<std::string, std::string> vars;
    std::string context, ns;
  } cases[] = {
      {"frontends:\n  kube:\n    enabled: true\n", {}, "default", ""},
      {"frontends:\n  kube:\n    context: \"\"\n    namespace: \"\"\n", {}, "", ""},
      {"frontends:\n  kube:\n    context: \"\"\n", {{"NTA_FRONTENDS_KUBE_CONTEXT", "default"}}, "", ""},
      {"frontends:\n  kube:\n    context: \"\"\n", {{"NTA_FRONTENDS_KUBE_CONTEXT", "prod"}}, "prod", ""},
      {"frontends:\n  kube:\n    context:\n", {}, "default", ""},  // null: as if absent
      {"frontends:\n  kube:\n    context: staging\n    namespace: web\n", {}, "staging", "web"},
      {"frontends:\n  kube:\n    enabled: true\n", {{"NTA_FRONTENDS_KUBE_CONTEXT", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Load(c.yaml, c.vars);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // Context is an optional text, so it must be known to be set before it is dereferenced below.
    // Even the rows with no context or a null one end with the default.
    ASSERT_TRUE(cfg->Frontends.Kube.Context.has_value());
    EXPECT_EQ(*cfg->Frontends.Kube.Context, c.context);
    EXPECT_EQ(cfg->Frontends.Kube.Namespace, c.ns);
  }
}

// These texts must be refused by the check that runs ahead of yaml-cpp, because on some of them
// the parser would hang or use up memory. A change to that check needs both halves of the test:
// the refused rows, and the valid texts further down that merely look like them.
TEST(ConfigYAML, BoundsAreCheckedBeforeParsing) {
  Config blank = BlankConfig();
  // A cut flow mapping followed by bytes that are not UTF-8 (found by fuzzing: the parser
  // grew without end on it).
  std::string malformed = "{\"dat" + std::string(335, '\xff');
  // The mapping's opening takes 5 bytes and 335 bytes of 0xff follow. The first bad byte is
  // therefore at offset 5, as the first row expects.
  ASSERT_EQ(malformed.size(), 340u);
  struct Case {
    // Here error is only a part of the message, unlike the complete texts in
    // FaultsAreOneLineNamingFileLineAndKey.
    std::string name, text, error;
  };
  // Several rows sit just past a limit: 65 open braces against 64 levels, and one byte more than
  // the 4194304 allowed. CutSequence ends on 0xc3, which announces a second byte that is not
  // there. The Nul row passes its length, since a C string would end before the first byte.
  const Case refused[] = {
      {"NotUTF8", malformed, "yaml: configuration is not valid UTF-8 (byte 255 at offset 5)"},
      {"CutSequence", "database:\n  user: \xc3", "not valid UTF-8"},
      {"DeepFlow", std::string(100, '[') + std::string(100, ']'), "nests more than 64 levels deep"},
      {"DeepFlowMapping", "a: " + std::string(65, '{'), "nests more than 64 levels deep"},
      {"WideIndent", "a:\n" + std::string(2000, ' ') + "b: 1\n", "indented more than 1024 columns"},
      {"TooLarge", std::string(kMaxConfigFileBytes + 1, '#'), "at most 4194304 bytes are accepted"},
      // Found by the fuzz bench: yaml-cpp never returns on these.
      {"StrayComma", ",", "flow indicator"},
      {"StrayBracketAsValue", "a: ]\n", "flow indicator"},
      {"StrayCommaInSequence", "a:\n  - ,\n", "flow indicator"},
      {"CommaEndsATag", "!,h", "flow indicator"},
      {"BracketEndsAnAnchor", "a: &x]\n", "flow indicator"},
      {"CommaEndsAnAlias", "- *y,\n", "flow indicator"},
      {"CommaAfterAQuotedScalar", "'',", "flow indicator"},
      {"CommaAfterAFlowCollection", "[h],t", "flow indicator"},
      {"BracketAfterAFlowMapping", "a: {b: c} ]", "flow indicator"},
      {"CommaAfterAMultiLineQuotedScalar", "\"http:\n  upload:\n    &port: \",9", "flow indicator"},
      // Found by fuzzing yaml-cpp through the check: a quote where YAML reads text, or an
      // indicator after a node property or a comment line, hid the indicator from it.
      {"QuotesAfterADash", "-  x?\"\n,\"\" \"\n-?'\"\n-x\"", "flow indicator"},
      {"CommaAfterAPropertyAndAQuotedScalar", "!t \"a\" ,", "flow indicator"},
      {"CommaAfterATabAndAnAnchor", "\t&@a , '{ ", "flow indicator"},
      {"CommaAfterAnEmptyTag", " ! ,\n\"", "flow indicator"},
      {"CommaAfterQuotedScalarsInARow", "\"\"\"\",t\"\"", "flow indicator"},
      {"CommaAfterACommentLine", "T#&:a , \n#:{-#\n,a#:,", "flow indicator"},
      {"CommaBelowATopLevelBlockScalar", ">\n&Jc,", "flow indicator"},
      // The block scalar's node begins at its anchor: the quote below is its text.
      {"CommaBelowAnAnchoredTopLevelBlockScalar", "&&&k: |\n  \"x\n,", "flow indicator"},
      {"TagAfterAnAnchorHoldingCarriageReturns", "&\r\r\ra !,<#,,,!t x\nP", "flow indicator"},
      {"Nul", std::string("\0,", 2), "yaml: configuration holds a control character (byte 0 at offset 0)"},
      {"OtherControl", "a: b\x7f", "control character (byte 127 at offset 4)"},
  };
  for (const auto& c : refused) {
    auto got = LoadYAMLFromString(&blank, c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << c.name << ": " << got.error().Text();
  }
  // Brackets inside quotes and comments do not count; a byte-order mark and other
  // scripts are fine.
  const std::string brackets(70, '[');
  // The 70 brackets exceed the 64 levels allowed, so counting them inside the comment, the quotes
  // or the plain scalar would refuse this text. It also carries a byte-order mark, a two-byte
  // letter, tags, an anchor and an alias, which the check has to let through. Keys that no setting
  // reads, such as name, cause just a warning.
  std::string fine = "\xEF\xBB\xBF# " + brackets + "\ndatabase:\n  user: \"" + brackets +
                     "\"\n  password: 'h\xc3\xa9[{'\n  host: don't" + brackets + "\n  name: a, b]\n" +
                     "admin: {forced_org: !!str o, list: [!!str a, &b b, *b]}\n" +
                     "jobs: !<tag:yaml.org,2002:map> {}\n" + "slack: {client_id: 'x', secret: \"y\"}\n";
  auto ok = LoadYAMLFromString(&blank, fine);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Database.User, brackets);
  // Indicators inside a block scalar and quotes inside a plain scalar, on any of its lines,
  // are text.
  auto texts = LoadYAMLFromString(&blank, "admin:\n  forced_org: |\n    a]\n    ,b\ndatabase:\n  user: don't\n"
                                          "    \"quoted\" ]\n  host: \"h\" # c, ]\n  database: -\"x\n");
  ASSERT_TRUE(texts) << texts.error().Text();
  // The block scalar loses its four columns of indentation and keeps one final line break.
  EXPECT_EQ(texts->Admin.ForcedOrg.String(), "a]\n,b\n");
  // A plain scalar running over two lines is joined with one space, and quotes inside it are
  // ordinary characters.
  EXPECT_EQ(texts->Database.User, "don't \"quoted\" ]");
  EXPECT_EQ(texts->Database.Host, "h");
  // A dash with no space after it starts a plain scalar, not a list item, so the quote that
  // follows opens nothing.
  EXPECT_EQ(texts->Database.Database, "-\"x");
  // The reader stops one byte past the cap instead of reading the whole stream.
  std::istringstream huge(std::string(kMaxConfigFileBytes * 2, '#'));
  auto read = LoadYAMLFromReader(&blank, huge);
  ASSERT_FALSE(read);
  // The stream holds 8388608 bytes, twice the cap. The reported 4194305 is the cap plus one, just
  // enough to know that the limit is passed.
  EXPECT_NE(read.error().Text().find("is 4194305 bytes long"), std::string::npos) << read.error().Text();
}

// Members without a JSON key, such as the http and backends records, are left out of the form, and
// the order of the rest is fixed because it is the order of the tables.
TEST(ConfigJSON, FormHoldsOnlyJSONMembersInTableOrder) {
  Config cfg = BlankConfig();
  json::Ordered j = ToJSON(cfg);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"unique_application_id", "admin", "database", "gcp", "slack", "tessary",
                                            "jobs"}));
  std::vector<std::string> admin_keys;
  for (auto it = j["admin"].begin(); it != j["admin"].end(); ++it) admin_keys.push_back(it.key());
  EXPECT_EQ(admin_keys, (std::vector<std::string>{"encryption_key", "prometheus", "timezone", "access_log_level",
                                                  "log_level", "allowed_origins", "forced_org", "forced_region",
                                                  "nta"}));
  EXPECT_EQ(j["database"].dump(), R"({"host":"nta-postgres","port":5432,"user":"nta","password":"","database":"nta","enabled":true})");
  // An absent list keeps its key and is written as null, so allowed_origins still appears among
  // the keys above.
  EXPECT_TRUE(j["admin"]["allowed_origins"].is_null());

  // JSON documents change only members with a JSON key.
  auto loaded = LoadJSONFromString(
      &cfg, R"({"http":{"admin":{"enabled":true}},"backends":{"file":{"enabled":true}},"admin":{"timezone":"Europe/Paris"},"slack":{"enabled":false}})");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The document asks to enable this listener and the file backend, but neither has a JSON key.
  // Both requests are passed over without an error, so JSON cannot change these settings.
  EXPECT_FALSE(loaded->HTTP.Admin.GetEnabled());
  EXPECT_EQ(loaded->Backends.File.Enabled, Flag(false));
  EXPECT_EQ(loaded->Admin.Timezone, "Europe/Paris");
  EXPECT_EQ(loaded->Slack.Enabled, Flag(false));

  auto bad = LoadJSONFromString(&cfg, R"({"database":{"port":"x"}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("database.port"), std::string::npos) << bad.error().Text();
  // 70000 does not fit the 16-bit port and is refused, not cut down to its low bits.
  EXPECT_FALSE(LoadJSONFromString(&cfg, R"({"database":{"port":70000}})"));
}

// The text is written straight from the tables, byte for byte the encoder's text of the document.
TEST(ConfigJSON, TextIsTheEncodedDocument) {
  // ToJSONText and the encoding of ToJSON are two routes to the same text, so a change to one has
  // to keep the other in step. The blank record covers defaults and an absent list.
  Config blank = BlankConfig();
  EXPECT_EQ(ToJSONText(blank), json::Encode(ToJSON(blank)));
  // The values are picked for their escaping: a quote, a backslash, a control character, U+2028
  // and the characters <&>. The list adds an empty and a null element, and 65535 is the largest
  // port.
  auto loaded = LoadJSONFromString(
      &blank, R"({"unique_application_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","admin":{"timezone":"\"\\\u0001\u2028<&>",)"
              R"("allowed_origins":["https://a","",null]},"database":{"port":65535,"password":"p\"w"}})");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(ToJSONText(*loaded), json::Encode(ToJSON(*loaded)));
  // A list that is present but empty is a third state, apart from the filled list and the absent
  // one already compared.
  loaded->Admin.AllowedOrigins = std::vector<std::string>{};
  EXPECT_EQ(ToJSONText(*loaded), json::Encode(ToJSON(*loaded)));
}

TEST(ConfigMerge, PlainMergeAndDelete) {
  Config live = BlankConfig();
  live.Admin.Timezone = "UTC";
  live.Database.Password = "secret";

  Config overlay;  // partial: only what the overlay sets
  // A flag set to false counts as given, because only an unset flag is skipped in a merge.
  overlay.Slack.Enabled = false;
  // Zero reads as not given in a plain Merge, so the live port stays 5432. An overlay cannot reset
  // a number to zero this way.
  overlay.Database.Port = 0;
  Merge(live, overlay);
  EXPECT_EQ(live.Slack.Enabled, Flag(false));
  EXPECT_EQ(live.Admin.Timezone, "UTC");
  EXPECT_EQ(live.Database.Port, 5432);
  EXPECT_EQ(live.Database.Password, "secret");

  Config del;
  // Delete looks only at whether the member is given, not at its value: the live level is trace,
  // and it is cleared although the text here differs.
  del.Admin.LogLevel = "anything";
  del.Slack.Enabled = false;
  Delete(live, del);
  EXPECT_EQ(live.Admin.LogLevel, "");
  EXPECT_FALSE(live.Slack.Enabled.has_value());
  CleanBools(live);
  // Delete leaves the flag unset, and CleanBools then restores its default of true, not the false
  // it held before.
  EXPECT_EQ(live.Slack.Enabled, Flag(true));
}

TEST(ConfigMasks, CopyWithoutSecretsMasksEverySecret) {
  Config cfg = BlankConfig();
  cfg.Database.Password = "pw";
  cfg.Backends.ObjectStorage.SecretAccessKey = "sk";
  Config masked = CopyWithoutSecrets(cfg);
  EXPECT_EQ(cfg.Database.Password, "pw");
  // The mask belongs to the member: the database password has five stars where the other secrets
  // have four. Code that recognizes masks must compare with the member's own text.
  EXPECT_EQ(masked.Database.Password, "*****");
  EXPECT_EQ(masked.Admin.EncryptionKey, "****");
  EXPECT_EQ(masked.KV.Password, "****");  // empty members are masked too
  EXPECT_EQ(masked.HTTP.Upload.Password, "****");
  EXPECT_EQ(masked.Backends.ObjectStorage.SecretAccessKey, "****");
  EXPECT_EQ(masked.Auth0.Secret, "****");
  EXPECT_EQ(masked.Tessary.Token, "****");
  EXPECT_EQ(masked.Admin.NTA.Secret, "****");
  EXPECT_EQ(masked.Database.User, cfg.Database.User);
  EXPECT_TRUE(HoldsMaskTexts(masked));
  EXPECT_FALSE(HoldsMaskTexts(cfg));
  // Dropping a mask leaves the member empty and does not bring back the old password. Since a
  // merge skips empty texts, the live secret then survives when this copy is merged over it.
  DropMaskTexts(masked);
  EXPECT_FALSE(HoldsMaskTexts(masked));
  EXPECT_EQ(masked.Database.Password, "");
}

// Valid names are matched with their case, so facts is refused. Decoding a bad text fails but
// still stores it, which means a caller has to look at the status and not at the value alone.
TEST(ConfigEnums, ValidationAndDecoding) {
  EXPECT_TRUE(IndexType("Facts").IsValid());
  EXPECT_FALSE(IndexType("facts").IsValid());
  EXPECT_TRUE(StorageType("Archive").IsValid());
  EXPECT_TRUE(Type("DoesNotExist").IsValid());
  Type t;
  auto st = t.UnmarshalGQL(json::Value("Bogus"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Bogus is not a valid Type");
  EXPECT_EQ(t.String(), "Bogus");
  IndexType i;
  // A number is refused for its kind before any name is compared, so the message differs from the
  // one for an unknown text.
  st = i.UnmarshalGQL(json::Value(3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "enums must be strings");
}

TEST(ConfigBuckets, Names) {
  UUID app("00000000-0000-0000-0000-000000000000");
  ObjectStorageBackendConfig os;
  // Set explicitly because a default-constructed record leaves the flag unset; table defaults come
  // only with BlankConfig.
  os.PrefixEnabled = false;
  ID region("6f1c7e8a-1111-4222-8333-944455556666");
  auto plain = BuildBucketName(app, ID("org_X"), region, "fact", os);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, *types::GetNamespacedKey(ID("org_X"), region, "fact"));
  os.PrefixEnabled = true;
  auto prefixed = BuildBucketName(app, ID("org_X"), region, "fact", os);
  ASSERT_TRUE(prefixed);
  // The slug of this application id is 26 letters a. The prefixed name is that slug, a dash and
  // the very name built without the prefix.
  EXPECT_EQ(*prefixed, std::string(26, 'a') + "-" + *plain);
  auto meta = BuildOrgMetadataBucketName(app, ID("org_ACME"));
  ASSERT_TRUE(meta);
  // The organization's org_ prefix is dropped and the rest lower-cased. This builder takes no
  // storage settings, so the application's slug is part of the name whatever prefix_enabled says.
  EXPECT_EQ(*meta, std::string(26, 'a') + "-acme-meta");
  EXPECT_FALSE(BuildOrgMetadataBucketName(UUID(""), ID("org_ACME")));
  // Without a usable application id both builders name the setting and stay the
  // invalid-identifier failure.
  for (const char* bad : {"", "not-a-uuid"}) {
    // PrefixEnabled is still true from above, which is why BuildBucketName needs the application
    // id here. Without the prefix the id is no part of the name.
    for (const auto& got : {BuildOrgMetadataBucketName(UUID(bad), ID("org_ACME")),
                            BuildBucketName(UUID(bad), ID("org_X"), region, "fact", os)}) {
      ASSERT_FALSE(got) << bad;
      EXPECT_EQ(got.error().Text(), fmt::format("{}: invalid UUID \"{}\": invalid identifier", kAppIDNeeded, bad));
      // The added explanation must wrap the original failure, not replace it, so that callers can
      // still match it by kind.
      EXPECT_TRUE(Is(got.error(), types::ErrInvalidIdentifier));
    }
  }

  log::Capture cap;
  std::string key(60, 'k');
  auto longname = BuildBucketName(app, ID("org_X"), ID(), key, os);
  ASSERT_TRUE(longname);
  // The parts are 26 for the slug, 1 for the dash, 2 for the organization's "x-" and 60 for the
  // key, 89 in all; the empty region adds nothing. That is over the 63 characters allowed, yet the
  // name is returned whole and the excess is only logged.
  EXPECT_EQ(longname->size(), 26 + 1 + 2 + 60u);
  EXPECT_TRUE(cap.Contains("exceeds 63 character length limit"));
}

}  // namespace
}  // namespace nta::config
