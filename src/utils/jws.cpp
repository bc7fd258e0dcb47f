/*
 * Signs text with an RSA key through OpenSSL and returns the raw signature as unpadded base64url,
 * using the encoder that is also exported by itself.
 */
#include "utils/jws.h"

#include <openssl/evp.h>

namespace nta::utils {

std::string Base64URL(std::string_view data) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes but does not count in n: four input
  // bytes need 9, of which 8 are text.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> SignRS256(evp_pkey_st* key, std::string_view input) {
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return Fail("RS256 needs an RSA private key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  size_t len = 0;
  std::string sig;
  // With a null buffer EVP_DigestSign only reports the largest signature size; the second call
  // sets len to the bytes written.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, in, input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Fail("RS256 signing failed");
  return Base64URL(sig);
}

}  // namespace nta::utils
