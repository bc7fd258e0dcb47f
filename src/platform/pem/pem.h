// Certificates read from PEM text, held by owning handles; the one place the service
// walks a PEM bundle.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace nta::pem {

// An OpenSSL object owned by us, released by F.
template <typename T, void (*F)(T*)>
struct Release {
  void operator()(T* p) const { F(p); }
};
template <typename T, void (*F)(T*)>
using Handle = std::unique_ptr<T, Release<T, F>>;

using X509Ptr = Handle<X509, X509_free>;

// The certificates of `pem` in order. Blocks of other types are skipped; reading stops at
// the end or at the first certificate block OpenSSL cannot read, and what it complained
// about is cleared. Fails only when the text cannot be handed to OpenSSL ("out of memory").
Result<std::vector<X509Ptr>> ReadCertificates(const std::string& pem);

}  // namespace nta::pem
