/*
 * Compares passwords, reads and writes HTTP Basic credentials, and cuts quoted input out of
 * decoding errors. No state is kept between calls. ParseBasicAuthorization undoes
 * BasicAuthorization as long as the user name holds no colon.
 */
#include "auth/lib.h"

#include <openssl/crypto.h>

#include "auth/encoding.h"

namespace nta::auth {

bool ValidatePassword(std::string_view given, std::string_view configured) {
  if (configured.empty()) return false;
  return ConstantTimeEqual(given, ComparedPassword(configured));
}

std::string_view ComparedPassword(std::string_view configured) {
  if (!configured.empty() && configured.front() == '$') {
    // Only the view shrinks, so the result still points into the caller's text, which must outlive
    // it. A dollar sign, ab, a space and a line feed become $ab.
    while (configured.size() > 1 && (configured.back() == ' ' || configured.back() == '\t' || configured.back() == '\n'))
      configured.remove_suffix(1);
  }
  return configured;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is settled before CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header) {
  constexpr std::string_view kPrefix = "basic ";
  if (header.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kPrefix[i]) return std::nullopt;
  }
  auto decoded = Base64StdDecode(header.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may hold more of them: a:b:c gives user a and password
  // b:c.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return "Basic " + Base64StdEncode(plain);
}

Error BodyFreeDecodeError(const Error& err) {
  // The JSON parser quotes what it last read, which may be a token: keep only the reason.
  const std::string& text = err.Text();
  auto cut = text.find("; last read:");
  if (cut == std::string::npos) return err;
  return Error(text.substr(0, cut));
}

}  // namespace nta::auth
