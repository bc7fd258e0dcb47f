#include "platform/pem/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace nta::pem {

Result<std::vector<X509Ptr>> ReadCertificates(const std::string& pem) {
  Handle<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("out of memory");
  std::vector<X509Ptr> out;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  // The read that ends the loop always leaves an error behind (no further start line).
  ERR_clear_error();
  return out;
}

}  // namespace nta::pem
