// Stored credentials of an organization: service-account keys kept sealed under the
// master key (admin.encryption_key).
//
// The caller passes the master key, read under the configuration manager's read lock;
// nothing here keeps or logs it, and the plain key file never enters a log line or an
// error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clients/postgres/postgres.h"
#include "config/secrets.h"
#include "database/model/operation.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "types/ids.h"

namespace nta::database::model {

// The kind of a stored credential.
using CredentialType = std::string;
inline constexpr std::string_view kCredentialTypeGcpServiceAccount = "gcp-service-account";

// The type named by text; any text but a known type is "Invalid credential type: %s".
Result<CredentialType> ValidCredentialType(std::string_view text);

// One row of `credentials`.
struct Credential {
  types::ID OrgID;
  CredentialType Type;
  std::string Name;
  config::EncryptedString UserCreds;
  bool operator==(const Credential&) const = default;
};

// A credential record that can be sealed.
class EncryptableCredential {
 public:
  virtual ~EncryptableCredential() = default;
  virtual Result<config::EncryptedString> Encrypt(std::string_view master_key) const = 0;
  bool operator==(const EncryptableCredential&) const = default;
};

// A Google Cloud service-account key as its key file holds it.
class GcpServiceAccountCredentials final : public EncryptableCredential {
 public:
  std::string Type;
  std::string ProjectId;
  std::string PrivateKeyId;
  std::string PrivateKey;
  std::string ClientEmail;
  std::string ClientID;
  std::string AuthUri;
  std::string TokenUri;
  std::string AuthProviderCertUrl;
  std::string ClientCertUrl;

  // Seals the JSON of the ten keys, in order. The plain text is wiped after sealing; an
  // empty or non-Base64 master key fails and nothing comes out.
  Result<config::EncryptedString> Encrypt(std::string_view master_key) const override;
  // Opens a sealed record into this one (Decrypt's error returned unchanged).
  Status Decrypt(std::string_view master_key, const config::EncryptedString& sealed);

  // Reads the key file's JSON object: keys match exactly, else regardless of case;
  // unknown keys are ignored, a member that is not a text fails. The error never
  // quotes the input.
  static Result<GcpServiceAccountCredentials> FromJSON(const json::Value& j);

  bool operator==(const GcpServiceAccountCredentials&) const = default;
};

// A page (20 at most, by name) of the organization's credentials and their total.
Result<Page<Credential>> GetCredentials(const Context& ctx, const clients::postgres::PostgresClient& client,
                                        const types::ID& org, int64_t offset);

// 409 when the organization has a credential of that name.
Status CreateCredential(const Context& ctx, const clients::postgres::PostgresClient& client, const Credential& cred);

// Logs one warning when the master key decodes to fewer than 32 bytes (short keys keep
// working, so values sealed under them still open) or is not Base64 (nothing can be
// sealed). True when it warned. Called once at start with admin.encryption_key.
bool WarnOnWeakMasterKey(std::string_view master_key);

}  // namespace nta::database::model
