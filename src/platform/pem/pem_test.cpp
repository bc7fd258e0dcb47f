/*
 * Builds PEM text in memory and checks which certificates ReadCertificates returns, and in what
 * order. One fresh P-256 key signs both certificates and also serves as the non-certificate block.
 * The table joins these pieces into bundles, and CommonNames reduces each reading to its subject
 * names, so a case compares plain strings.
 */
#include "platform/pem/pem.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

namespace nta::pem {
namespace {

using PKey = Handle<EVP_PKEY, EVP_PKEY_free>;

PKey NewKey() { return PKey(EVP_EC_gen("P-256")); }

// Copies the bytes out, because `data` points into the BIO's own buffer and dies with it; the
// length is needed as no NUL ends them.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed certificate for `cn`, as PEM text.
std::string CertificatePEM(const std::string& cn, EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // `name` still belongs to the certificate; using it as issuer too makes the certificate
  // self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  // Signed last: the signature covers the fields set above.
  EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
  Handle<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return Drain(bio.get());
}

std::string KeyPEM(EVP_PKEY* key) {
  Handle<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return Drain(bio.get());
}

std::vector<std::string> CommonNames(const std::string& pem) {
  auto certs = ReadCertificates(pem);
  EXPECT_TRUE(certs.has_value());
  // Whatever ended the reading, nothing is left for the next OpenSSL caller to misread.
  EXPECT_EQ(ERR_peek_error(), 0u);
  std::vector<std::string> out;
  // EXPECT_TRUE does not end the function, so a failed result must not reach the loop.
  if (!certs) return out;
  for (const auto& c : *certs) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, cn, sizeof cn);
    out.emplace_back(cn);
  }
  return out;
}

TEST(ReadCertificates, ReadsInOrderSkipsOtherBlocksAndStopsAtABrokenOne) {
  PKey key = NewKey();
  ASSERT_TRUE(key);
  const std::string a = CertificatePEM("first", key.get()), b = CertificatePEM("second", key.get());
  std::string broken = a;
  // Overwrites the first eight base64 characters after the BEGIN line. '!' is outside that
  // alphabet, so the block is still found as a certificate but fails to decode.
  broken.replace(broken.find('\n') + 1, 8, "!!!!!!!!");
  struct Case {
    std::string name;
    std::string pem;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"no PEM at all", "just some text\n", {}},
      {"a key only", KeyPEM(key.get()), {}},
      {"one", a, {"first"}},
      {"a bundle, text and a key between", "# roots\n" + a + "\n" + KeyPEM(key.get()) + "trailer\n" + b, {"first", "second"}},
      {"stops at a broken certificate", a + broken + b, {"first"}},
      {"a broken first certificate hides the rest", broken + a, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CommonNames(c.pem), c.want) << c.name;
}

}  // namespace
}  // namespace nta::pem
