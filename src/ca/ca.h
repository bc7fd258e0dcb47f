// Client of the configuration-management servers' CA service: makes the key, submits a
// certificate request built from the embedded template, waits for the signed
// certificate and downloads the CA certificate.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "config/config.h"
#include "platform/error/error.h"

namespace nta::ca {

inline const Error ErrTooManyBytes = Error::Sentinel(
    "Too many bytes in the PEM file - trim the end of the file off, or ensure the file is valid PEM");

inline constexpr std::string_view kKeyFileName = "mervane.key.pem";
inline constexpr std::string_view kCertFileName = "mervane.cert.pem";
inline constexpr std::string_view kCAFileName = "ca.cert.pem";
inline constexpr std::string_view kTemplatePath = "ca/embedded/csr_template.pem";

// The wait before the next fetch of the signed certificate: 20 s after the first
// failure, 10 s more after each further one, at most 100 s.
std::chrono::seconds PollDelay(int failures);

// Waits between certificate fetches (replaceable in tests).
using Sleeper = std::function<void(std::chrono::seconds)>;

// Returns the key and certificate paths in ssl_dir, obtaining whatever is missing.
Result<std::pair<std::string, std::string>> SetupCertificates(const config::Config& cfg, const Sleeper& sleep = {});

// Returns the PEM text of the CA certificates (from ssl_dir, else downloaded there).
Result<std::string> SetupCACert(const config::Config& cfg);

// Writes a "TEMPLATE CSR" made from the subject and algorithms of a certificate.
Status GenerateTemplateCert(const std::string& original_cert, const std::string& out_template);

// Certificates of a PEM text that parse; zero when none does.
int CountPEMCertificates(const std::string& pem);

}  // namespace nta::ca
