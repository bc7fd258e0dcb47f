/*
 * Gets a node's key, certificate and CA certificate into the SSL directory by talking to a CA
 * service over HTTP. The files there are the state kept between runs: what is present is reused,
 * and the rest is made or fetched. SetupCACert and SetupCertificates both talk through CAClient,
 * which looks for the held CA file when it is constructed, so fetching the CA certificate first
 * lets the certificate request go over a verified connection. The request takes its signature
 * digest and some alternative names from a template embedded in the program. GenerateTemplateCert
 * stands apart and derives such a template request from an existing certificate.
 */
#include "ca/ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "error_utils/error_utils.h"
#include "platform/embedded/embedded.h"
#include "platform/fs/fs.h"
#include "platform/http/client/client.h"
#include "platform/log/log.h"
#include "platform/pem/pem.h"
#include "utils/files.h"

namespace nta::ca {
namespace {

using pem::X509Ptr;
using PKey = pem::Handle<EVP_PKEY, EVP_PKEY_free>;
using ReqPtr = pem::Handle<X509_REQ, X509_REQ_free>;
using BioPtr = pem::Handle<BIO, BIO_free_all>;

// Reports the oldest error in this thread's OpenSSL queue and clears the rest, so that a later
// failure is not worded with a stale one. With an empty queue the text is `what` alone.
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Normalizes the text only, without looking at the disk: "ssl/../certs" and "ca.pem" give
// "certs/ca.pem", whatever "ssl" links to.
std::string Join(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Every stat failure counts as absent, a dangling symbolic link included.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The file's content; a failure words its stage, the path and the errno text
// ("open ca.pem: no such file or directory").
Result<std::string> ReadFile(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) {
    return Fail(fmt::format("{} {}: {}", text.error().opening ? "open" : "read", path, fs::ErrnoText(text.error().err)));
  }
  return std::move(*text);
}

// Writes a new file with `mode` (the directory is made when missing).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // The result of making the directory is not examined, because a missing directory shows up as
  // the failure of open just below, with its path and errno text.
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // The mode counts only when the file is created, and the umask narrows it; an existing file is
  // emptied and keeps its mode. Permissions are checked at open, so a new file with mode 0400 can
  // still be written through this descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, fs::ErrnoText(errno)));
  if (int err = utils::WriteFull(fd, data)) {
    ::close(fd);
    return Fail(fmt::format("write {}: {}", path, fs::ErrnoText(err)));
  }
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", path, fs::ErrnoText(errno)));
  return {};
}

// One PEM block: its type, DER bytes, and what follows it.
struct PEMBlock {
  std::string type;
  std::string der;
  // A view into the text given to DecodePEM, which must outlive the block.
  std::string_view rest;
};

// Decodes the first block whose BEGIN marker starts a line, skipping text before it. A missing end
// line of the same type, a colon in the body or bad base64 gives nullopt; no later block is tried.
std::optional<PEMBlock> DecodePEM(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t b = text.find(kBegin);
  while (b != std::string_view::npos && b != 0 && text[b - 1] != '\n') b = text.find(kBegin, b + 1);
  if (b == std::string_view::npos) return std::nullopt;
  size_t type_end = text.find("-----", b + kBegin.size());
  if (type_end == std::string_view::npos) return std::nullopt;
  PEMBlock block;
  block.type = std::string(text.substr(b + kBegin.size(), type_end - b - kBegin.size()));
  size_t body = text.find('\n', type_end);
  if (body == std::string_view::npos) return std::nullopt;
  std::string end_line = "-----END " + block.type + "-----";
  size_t e = text.find(end_line, body);
  if (e == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (char c : text.substr(body + 1, e - body - 1)) {
    if (!std::isspace(static_cast<unsigned char>(c))) b64.push_back(c);
  }
  if (b64.find(':') != std::string::npos) return std::nullopt;  // encrypted-key headers are not ours
  // Four characters carry three bytes; the extra three leave room for a last group, and the resize
  // below cuts the buffer to what was written.
  std::string der(b64.size() / 4 * 3 + 3, '\0');
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  EVP_DecodeInit(ctx);
  int out1 = 0, out2 = 0;
  int ok = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(der.data()), &out1,
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // The update returns 0 once it has seen the end of the data, so only a negative result is a
  // failure. The final call fails when characters are left over that do not fill a group of four.
  if (ok >= 0) ok = EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(der.data()) + out1, &out2);
  EVP_ENCODE_CTX_free(ctx);
  if (ok < 0) return std::nullopt;
  der.resize(static_cast<size_t>(out1 + out2));
  block.der = std::move(der);
  size_t after = e + end_line.size();
  // The end line's own line break belongs to the block.
  if (after < text.size() && text[after] == '\r') ++after;
  if (after < text.size() && text[after] == '\n') ++after;
  // LoadTemplate and GenerateTemplateCert refuse a block with anything after it, which is why one
  // line break is consumed above; a second one would count as extra bytes.
  block.rest = text.substr(after);
  return block;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends and the resize removes. 100 bytes need 34 groups, so 136 characters, written as lines
  // of 64, 64 and 8.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

// Text OpenSSL cannot even be handed holds no certificate here.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  auto certs = pem::ReadCertificates(pem);
  if (!certs) return {};
  return std::move(*certs);
}

// The SHA-256 of the certificate's DER form as upper-case hex pairs joined by colons: 32 bytes
// give 95 characters.
std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return out;
}

// The reference points into `cfg` or to a static empty list, so it is valid as long as `cfg` is,
// and callers need not handle absent names.
const std::vector<std::string>& DNSNames(const config::Config& cfg) {
  static const std::vector<std::string> kNone;
  return cfg.DNSNames ? *cfg.DNSNames : kNone;
}

// The configured name wins, then the first DNS name; the result is empty when there is neither.
std::string CertName(const config::Config& cfg) {
  if (!cfg.Name.empty()) return cfg.Name;
  return DNSNames(cfg).empty() ? std::string() : DNSNames(cfg).front();
}

// The base of every CA route; a server text that cannot form a URL ends the process.
std::string BaseURL(const config::Config& cfg) {
  std::string_view s = cfg.CAServer;
  if (!(s.starts_with("http://") || s.starts_with("https://")) || s.find_first_of(" \t\r\n") != std::string_view::npos ||
      s.size() <= s.find("//") + 2) {
    LOG_FATAL("parse \"{}\": invalid CA server URL", cfg.CAServer);
  }
  return std::string(s);
}

// The client of the CA service: verified against the held CA file (host name included),
// or, while none is held, trusting what the service presents (bootstrap).
struct CAClient {
  std::unique_ptr<http::Client> client;
  bool trust_on_first_use = false;

  // The choice is made once, here: a CA file written later is not picked up by an existing client.
  // A held file without a readable certificate counts as not held.
  explicit CAClient(const config::Config& cfg) {
    http::ClientOptions opts;
    opts.timeout = std::chrono::seconds(60);
    std::string ca_path = Join(cfg.SSLDir, kCAFileName);
    auto held = ReadFile(ca_path);
    if (held && CountPEMCertificates(*held) > 0) {
      opts.ca_file = ca_path;
    } else {
      opts.verify_peer = false;
      opts.verify_host = false;
      trust_on_first_use = true;
    }
    client = std::make_unique<http::Client>(opts);
  }

  // With a held CA file or a plain http URL this is an ordinary request. Otherwise it also
  // collects the certificates the service presented and logs the subject and fingerprint of each.
  // The response is passed on as it is, so callers check the status themselves.
  Result<http::Response> Do(const http::Request& req) {
    if (!trust_on_first_use || !req.url.starts_with("https://")) return client->Do(Context::Background(), req);
    auto res = client->DoWithPeerCertificates(Context::Background(), req);
    if (res) {
      for (const auto& pem : res->peer_certificates) {
        for (auto& cert : ParseCertificates(pem)) {
          char subject[256];
          X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
          LOG_WARN("No CA certificate held yet: accepting the CA service's certificate {} with SHA-256 fingerprint {}",
                   subject, Fingerprint(cert.get()));
        }
      }
    }
    return res;
  }
};

// An existing key file is always used and never replaced, so a run that ended while waiting for
// its certificate goes on with the same key. A new key is on disk before it is returned, so no
// request is made for a key that was not saved.
Result<PKey> LoadOrCreateKey(const std::string& path) {
  if (!Exists(path)) {
    EVP_PKEY* raw = EVP_RSA_gen(4096);
    if (!raw) return Fail(OpenSSLError("generating the RSA key"));
    PKey key(raw);
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The traditional form of an RSA key is PKCS #1 ("RSA PRIVATE KEY").
    if (PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return Fail(OpenSSLError("encoding the RSA key"));
    }
    char* data = nullptr;
    // `data` points into the memory of `bio`, which therefore has to live until the file is
    // written.
    long len = BIO_get_mem_data(bio.get(), &data);
    NTA_TRY(WriteFile(path, std::string_view(data, static_cast<size_t>(len)), 0400));
    return key;
  }
  auto text = ReadFile(path);
  NTA_TRY(text);
  auto block = DecodePEM(*text);
  if (!block) return Fail(fmt::format("no PEM data found in key file {}", path));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block->der.data());
  // The d2i functions advance the pointer they are given, so they get `p` and not the buffer's own
  // pointer.
  EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(block->der.size()));
  if (!raw) return Fail(OpenSSLError("x509: failed to parse private key"));
  return PKey(raw);
}

// Accepts exactly one PEM block and does not look at its type, so a "TEMPLATE CSR" block as
// written by GenerateTemplateCert is read like any other request.
Result<ReqPtr> LoadTemplate() {
  auto text = embedded::Find(kTemplatePath);
  if (!text) return Fail("the certificate request template is missing from this build");
  auto block = DecodePEM(*text);
  if (!block) return Fail("no PEM data found in the certificate request template");
  if (!block->rest.empty()) return Fail(ErrTooManyBytes);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(block->der.size()));
  if (!req) return Fail(OpenSSLError("x509: failed to parse the certificate request template"));
  return ReqPtr(req);
}

// Splits a signature algorithm into digest and key type: sha256WithRSAEncryption gives SHA-256. An
// algorithm for another key type, such as ECDSA, gives null, since the keys made here are RSA and
// could not sign with it.
const EVP_MD* DigestOf(int sig_nid) {
  int md_nid = 0, pk_nid = 0;
  if (!OBJ_find_sigid_algs(sig_nid, &md_nid, &pk_nid) || pk_nid != EVP_PKEY_RSA) return nullptr;
  return EVP_get_digestbynid(md_nid);
}

// Only the digest and the alternative names other than DNS come from the template; its subject and
// key are not used. The new subject is the common name alone.
Result<std::string> BuildRequest(const config::Config& cfg, const std::string& name, EVP_PKEY* key) {
  auto tmpl = LoadTemplate();
  NTA_TRY(tmpl);
  const EVP_MD* md = DigestOf(X509_REQ_get_signature_nid(tmpl->get()));
  if (!md) return Fail("x509: requested SignatureAlgorithm does not match private key type");
  ReqPtr req(X509_REQ_new());
  // Version 1 is encoded as 0.
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()), -1, 0);
  X509_REQ_set_subject_name(req.get(), subject);
  // The request holds its own copy of the subject, so this one is freed here.
  X509_NAME_free(subject);
  X509_REQ_set_pubkey(req.get(), key);
  // The template's own alternative names (e-mail, IP, URI) stay; DNS names are ours.
  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(tmpl->get())) {
    if (auto* old = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr))) {
      for (int i = 0; i < sk_GENERAL_NAME_num(old); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(old, i);
        // Duplicated because the old list and its names are freed right after the loop.
        if (g->type != GEN_DNS) sk_GENERAL_NAME_push(sans, GENERAL_NAME_dup(g));
      }
      GENERAL_NAMES_free(old);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  for (const auto& dns : DNSNames(cfg)) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()));
    // Ownership moves along: the string now belongs to the name and the name then to `sans`, so
    // freeing `sans` at the end releases them all.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(sans, g);
  }
  // Without any name the request gets no extension instead of an empty one. The extension holds an
  // encoded form of the list, so `sans` is still freed separately.
  if (sk_GENERAL_NAME_num(sans) > 0) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans);
    sk_X509_EXTENSION_push(exts, ext);
    X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  GENERAL_NAMES_free(sans);
  // Signing comes after the subject, key and extensions are set, because the signature covers them
  // all.
  if (X509_REQ_sign(req.get(), key, md) <= 0) return Fail(OpenSSLError("signing the certificate request"));
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Fail(OpenSSLError("encoding the certificate request"));
  std::string out = EncodePEM("CERTIFICATE REQUEST", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

// A fetched certificate is kept only when it is PEM X.509 for our key.
Status CheckFetchedCertificate(const std::string& body, EVP_PKEY* key) {
  auto certs = ParseCertificates(body);
  if (certs.empty()) return Fail("the CA service answered without a PEM certificate");
  // Only the first certificate is compared, so in an answer with a chain the node's own must come
  // first. The key is borrowed from the certificate and not freed. EVP_PKEY_eq can also return
  // negative values, hence the test against 1.
  EVP_PKEY* pub = X509_get0_pubkey(certs.front().get());
  if (!pub || EVP_PKEY_eq(pub, key) != 1) return Fail("the certificate from the CA service is not for our key");
  return {};
}

}  // namespace

// The wait before the next fetch: none before the first, 20 seconds after one failure, 30 after
// two, and 100 from the ninth on (20 + 10 * 8).
std::chrono::seconds PollDelay(int failures) {
  if (failures < 1) return std::chrono::seconds(0);
  long s = 20 + 10L * (failures - 1);
  return std::chrono::seconds(std::min(s, 100L));
}

int CountPEMCertificates(const std::string& pem) { return static_cast<int>(ParseCertificates(pem).size()); }

// Returns the paths of the key and the certificate, in that order. The wait for signing has no
// limit: once the request is accepted, the loop ends only with a matching certificate or a failure
// to write it.
Result<std::pair<std::string, std::string>> SetupCertificates(const config::Config& cfg, const Sleeper& sleep) {
  LOG_INFO("Getting certificates from vantor CA");
  std::string key_path = Join(cfg.SSLDir, kKeyFileName);
  std::string cert_path = Join(cfg.SSLDir, kCertFileName);
  // Both files must exist, but they are not read here. The key is saved long before the
  // certificate, so a key alone means an unfinished run, and the request is then sent again with
  // that key.
  if (Exists(key_path) && Exists(cert_path)) return std::make_pair(key_path, cert_path);

  std::string name = CertName(cfg);
  if (name.empty() && DNSNames(cfg).empty()) return Fail(error_utils::ErrCANoCert);
  auto key = LoadOrCreateKey(key_path);
  NTA_TRY(key);
  auto csr = BuildRequest(cfg, name, key->get());
  NTA_TRY(csr);

  std::string base = BaseURL(cfg);
  std::string escaped = http::EscapePathSegment(name);
  CAClient client(cfg);
  http::Request submit{.method = "PUT",
                       .url = fmt::format("{}/vantor-ca/v1/certificate_request/{}", base, escaped),
                       .headers = {{"Content-Type", "text/plain"}, {"X-Vantor-Profiling", "false"}},
                       .body = *csr};
  auto res = client.Do(submit);
  NTA_TRY(res);
  if (res->status != 200) {
    LOG_INFO("{}", res->body);
    return Fail(fmt::format("Invalid status code: {}", res->status));
  }
  LOG_INFO("Passed CSR to CA - waiting for certificate to be signed...");

  http::Request fetch{.method = "GET", .url = fmt::format("{}/vantor-ca/v1/certificate/{}", base, escaped)};
  // The first fetch goes out at once. Each `continue` counts one more failure and so lengthens the
  // next wait.
  for (int failures = 0;; ++failures) {
    if (failures > 0) {
      auto d = PollDelay(failures);
      if (sleep) sleep(d); else std::this_thread::sleep_for(d);
    }
    auto got = client.Do(fetch);
    // A transport error and any status but 200 are treated alike, as not signed yet, and lead to
    // another try.
    if (!got || got->status != 200) continue;
    if (auto st = CheckFetchedCertificate(got->body, key->get()); !st) {
      LOG_WARN("Ignoring the certificate fetched for {}: {}", name, st.error().Text());
      continue;
    }
    // Written only after the check against our key, since the next run takes an existing file
    // without looking inside.
    NTA_TRY(WriteFile(cert_path, got->body, 0400));
    return std::make_pair(key_path, cert_path);
  }
}

// Returns the PEM text and not a path. A held file with at least one readable certificate is
// returned without contacting the service; one without is replaced by what the service sends.
Result<std::string> SetupCACert(const config::Config& cfg) {
  std::string ca_path = Join(cfg.SSLDir, kCAFileName);
  if (auto held = ReadFile(ca_path)) {
    if (CountPEMCertificates(*held) > 0) return *held;
    LOG_INFO("Invalid certificate saved to SSL Dir");
  }
  std::string base = BaseURL(cfg);
  CAClient client(cfg);
  auto res = client.Do({.method = "GET",
                        .url = fmt::format("{}/vantor-ca/v1/certificate/ca", base),
                        .headers = {{"Content-Type", "text/plain"}, {"X-Vantor-Profiling", "false"}}});
  NTA_TRY(res);
  if (res->status != 200) return Fail(fmt::format("Invalid status code: {}", res->status));
  // The same test that a held file has to pass, so what is saved now is accepted by the next run.
  if (CountPEMCertificates(res->body) == 0) return Fail("Invalid PEM certs from CA Server");
  // Unlike the key and certificate files, this one stays writable for its owner, which replacing
  // an unusable held file requires.
  NTA_TRY(WriteFile(ca_path, res->body, 0600));
  return res->body;
}

// Takes the subject and the signature digest from the certificate; its alternative names and its
// key do not enter the template.
Status GenerateTemplateCert(const std::string& original_cert, const std::string& out_template) {
  LOG_INFO("Generating template certificate...");
  std::string src = std::filesystem::path(original_cert).lexically_normal().string();
  auto text = ReadFile(src);
  NTA_TRY(text);
  if (text->empty()) return Fail(fmt::format("no PEM block found in {}", src));
  auto block = DecodePEM(*text);
  // The input must be a single block, so a file with a certificate chain is refused.
  if (!block || !block->rest.empty()) return Fail("Too many bytes in provided PEM cert");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
  if (!cert) return Fail(OpenSSLError("x509: failed to parse certificate"));

  // The subject's standard attributes in their usual order, the common name replaced.
  X509_NAME* from = X509_get_subject_name(cert.get());
  X509_NAME* subject = X509_NAME_new();
  for (int nid : {NID_countryName, NID_stateOrProvinceName, NID_localityName, NID_streetAddress, NID_postalCode,
                  NID_organizationName, NID_organizationalUnitName}) {
    // Each lookup continues after the index it is given and returns a negative value when nothing
    // is left, so repeated attributes, such as two organizational units, are all copied.
    // Attributes outside the list are dropped.
    for (int i = X509_NAME_get_index_by_NID(from, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(from, nid, i)) {
      X509_NAME_add_entry(subject, X509_NAME_get_entry(from, i), -1, 0);
    }
  }
  static const char kCN[] = "TemplateCertificate";
  X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kCN), -1, -1, 0);
  // This is the serialNumber attribute of the subject, not the serial number of the certificate.
  for (int i = X509_NAME_get_index_by_NID(from, NID_serialNumber, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(from, NID_serialNumber, i)) {
    X509_NAME_add_entry(subject, X509_NAME_get_entry(from, i), -1, 0);
  }

  // BuildRequest later reads the digest back from the template's signature, so the template must
  // be signed with the one the certificate uses.
  const EVP_MD* md = DigestOf(X509_get_signature_nid(cert.get()));
  if (!md) {
    X509_NAME_free(subject);
    return Fail("x509: requested SignatureAlgorithm does not match private key type");
  }
  // This key only signs the template and is discarded with the function; it is not written
  // anywhere.
  PKey key(EVP_RSA_gen(4096));
  if (!key) {
    X509_NAME_free(subject);
    return Fail(OpenSSLError("generating the RSA key"));
  }
  ReqPtr req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  X509_REQ_set_subject_name(req.get(), subject);
  X509_NAME_free(subject);
  X509_REQ_set_pubkey(req.get(), key.get());
  if (X509_REQ_sign(req.get(), key.get(), md) <= 0) return Fail(OpenSSLError("signing the template request"));
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Fail(OpenSSLError("encoding the template request"));
  std::string pem = EncodePEM("TEMPLATE CSR", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return WriteFile(out_template, pem, 0600);
}

}  // namespace nta::ca
