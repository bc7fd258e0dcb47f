/*
 * Seals service-account keys under the master key, opens them again, and stores and lists the
 * sealed text in the credentials table. The kMembers table drives both directions: Encrypt writes
 * its keys as JSON and FromJSON, called by Decrypt, reads them back, so a member added there is
 * covered by both. Buffers that held the plain text are wiped before any early return. The two
 * database functions take no master key and handle only sealed text.
 */
#include "database/model/credentials.h"

#include <openssl/crypto.h>

#include <array>
#include <utility>

#include "platform/log/log.h"

namespace nta::database::model {
namespace {

using detail::Session;
using detail::Wrapped;
using postgres::Text;
using Member = std::string GcpServiceAccountCredentials::*;

// The key file's members in their order.
constexpr std::array<std::pair<std::string_view, Member>, 10> kMembers{{
    {"type", &GcpServiceAccountCredentials::Type},
    {"project_id", &GcpServiceAccountCredentials::ProjectId},
    {"private_key_id", &GcpServiceAccountCredentials::PrivateKeyId},
    {"private_key", &GcpServiceAccountCredentials::PrivateKey},
    {"client_email", &GcpServiceAccountCredentials::ClientEmail},
    {"client_id", &GcpServiceAccountCredentials::ClientID},
    {"auth_uri", &GcpServiceAccountCredentials::AuthUri},
    {"token_uri", &GcpServiceAccountCredentials::TokenUri},
    {"auth_provider_x509_cert_url", &GcpServiceAccountCredentials::AuthProviderCertUrl},
    {"client_x509_cert_url", &GcpServiceAccountCredentials::ClientCertUrl},
}};

// Wipes a buffer that held secrets before it is freed.
void Cleanse(std::string& s) {
  // A plain memset just before a buffer is freed may be optimised away; OPENSSL_cleanse is not. It
  // has to come before clear(), after which the size is 0.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Wipes every string value of the tree in place, at any depth; object keys are left as they are.
void CleanseStrings(json::Value& root) {
  // The values still to visit wait in a list, not the call stack: the stored text nests
  // as deep as the body it came from.
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    // The reference stays good after pop_back, which drops only the pointer; the value itself
    // lives in the tree, whose containers the walk never resizes.
    json::Value& j = *pending.back();
    pending.pop_back();
    if (j.is_string()) {
      Cleanse(j.get_ref<std::string&>());
    } else if (j.is_structured()) {
      for (auto& v : j) pending.push_back(&v);
    }
  }
}

// Folds only ASCII letters, independent of the locale; other bytes must be equal. "Private_Key"
// equals "private_key".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<CredentialType> ValidCredentialType(std::string_view text) {
  if (text == kCredentialTypeGcpServiceAccount) return CredentialType(text);
  return Fail(fmt::format("Invalid credential type: {}", text));
}

Result<config::EncryptedString> GcpServiceAccountCredentials::Encrypt(std::string_view master_key) const {
  // Written by hand into one buffer reserved for the worst case (every byte escaped as
  // six), so no copy of the key file is left behind in freed memory.
  size_t worst = 2;
  // The 2 at the start is for the braces. Each member adds 4 for the key's quotes, the colon and
  // the comma, and 2 for the value's quotes. "type" with the 15-character value "service_account"
  // counts 4 + 4 + 90 + 2 = 100 bytes. Too low a figure would let the string grow and free an
  // unwiped copy.
  for (const auto& [key, member] : kMembers) worst += key.size() + 4 + 6 * (this->*member).size() + 2;
  std::string plain;
  plain.reserve(worst);
  plain += '{';
  for (const auto& [key, member] : kMembers) {
    // A length of 1 means only the brace is there, so the first member gets no comma.
    if (plain.size() > 1) plain += ',';
    json::QuoteTo(plain, key);
    plain += ':';
    json::QuoteTo(plain, this->*member);
  }
  plain += '}';
  auto sealed = config::Encrypt(master_key, plain);
  // Comes before the check of the result, which returns on failure and would otherwise skip the
  // wipe.
  Cleanse(plain);
  NTA_TRY(sealed);
  return config::EncryptedString(std::move(*sealed));
}

// Reads into a separate record and assigns it last, so a failure at any step leaves this object as
// it was.
Status GcpServiceAccountCredentials::Decrypt(std::string_view master_key, const config::EncryptedString& sealed) {
  auto plain = config::Decrypt(master_key, sealed.String());
  NTA_TRY(plain);
  auto parsed = json::Parse(*plain);
  Cleanse(*plain);
  if (!parsed)  // the parser's text may quote the input: say only what failed
    return Fail("Failed to deserialize decrypted credential: the opened text is not JSON");
  auto record = FromJSON(*parsed);
  // FromJSON has copied the texts it needs, so the parsed tree can be wiped whether or not it
  // succeeded.
  CleanseStrings(*parsed);
  if (!record) return Fail(Wrapped("Failed to deserialize decrypted credential: ", record.error()));
  *this = std::move(*record);
  return {};
}

Result<GcpServiceAccountCredentials> GcpServiceAccountCredentials::FromJSON(const json::Value& j) {
  if (!j.is_object()) return Fail("a service-account key must be a JSON object");
  GcpServiceAccountCredentials out;
  for (const auto& [key, member] : kMembers) {
    auto it = j.find(std::string(key));
    // The search regardless of case runs only when the exact key is absent, and its first match in
    // key order is taken.
    if (it == j.end())
      for (auto i = j.begin(); i != j.end(); ++i)
        if (EqualFold(i.key(), key)) {
          it = i;
          break;
        }
    // A missing or null member is no error; its text stays empty.
    if (it == j.end() || it->is_null()) continue;
    // The key in the message comes from kMembers, not from the input.
    if (!it->is_string()) return Fail(fmt::format("member \"{}\" of the service-account key is not a text", key));
    out.*member = it->get<std::string>();
  }
  return out;
}

Result<Page<Credential>> GetCredentials(const Context& ctx, const clients::postgres::PostgresClient& client,
                                        const types::ID& org, int64_t offset) {
  const detail::Operation op{.what = "credentials request", .hold = detail::Hold::kTransaction, .offset = offset};
  return detail::Run(ctx, client, op, [&](Session& s) {
    // Names are unique within an organization by the primary key (org, name), so the order has no
    // ties and the offset cuts it cleanly: offset 20 gives the 21st to 40th credential.
    return detail::ListPage<Credential>(
        s, "SELECT name, type, credentials FROM credentials WHERE org = $1 ORDER BY name ASC LIMIT 20 OFFSET $2",
        "SELECT count(name) FROM credentials WHERE org = $1", {Text(org.String())}, offset,
        {.fetch_failed = "Failed to fetch credentials from org ",
         .org = org.String(),
         .scan_failed = "Failed to scan credential: ",
         .count_failed = "Failed to fetch the total number of credentials for this org: "},
        [&](const postgres::Row& row) -> Result<Credential> {
          Credential c;
          c.OrgID = org;
          std::string sealed;
          // The targets follow the column order of the SELECT. The sealed text is read as a plain
          // string first and wrapped afterwards.
          NTA_TRY(row.Scan(&c.Name, &c.Type, &sealed));
          c.UserCreds = config::EncryptedString(std::move(sealed));
          return c;
        });
  });
}

Status CreateCredential(const Context& ctx, const clients::postgres::PostgresClient& client, const Credential& cred) {
  return detail::Run(ctx, client, {.what = "credential creation"}, [&](Session& s) -> Status {
    auto r = s.Exec("INSERT INTO credentials (org, name, type, credentials) VALUES ($1, $2, $3, $4)",
                    {Text(cred.OrgID.String()), Text(cred.Name), Text(cred.Type), Text(cred.UserCreds.String())});
    // A second credential of the same name in the organization breaks the primary key and surfaces
    // here, not in a lookup beforehand, so two concurrent requests cannot both succeed.
    if (!r) return std::unexpected(detail::InsertFailure(r.error(), "Credential", "Failed to create new credential: "));
    return {};
  });
}

bool WarnOnWeakMasterKey(std::string_view master_key) {
  // Base64 gives 6 bits a character; fill characters and line breaks carry none.
  size_t chars = 0;
  for (char c : master_key) {
    if (c == '=' || c == '\r' || c == '\n') continue;
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // One foreign character settles it. The '-' and '_' of the URL-safe alphabet count as foreign
    // too.
    if (!alphabet) {
      LOG_WARN("admin.encryption_key is not Base64: stored credentials and chat tokens cannot be sealed or opened");
      return true;
    }
    ++chars;
  }
  // The division rounds down: 43 characters give 258 / 8 = 32 bytes and pass, 42 give 252 / 8 = 31
  // and warn. An empty key gives 0 and warns as well.
  const size_t bytes = chars * 6 / 8;
  if (bytes >= 32) return false;
  LOG_WARN(
      "admin.encryption_key decodes to {} bytes, fewer than the 32 advised: stored credentials and chat tokens are "
      "sealed under a weak key (values sealed under it keep opening)",
      bytes);
  return true;
}

}  // namespace nta::database::model
