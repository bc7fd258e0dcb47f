// The forwarder's TLS files: the trusted roots and the client certificate, checked when
// the forwarder is (re)initialised so that a bad file fails the initialisation rather
// than every later post.
#pragma once

#include <memory>
#include <string>

#include "platform/error/error.h"

namespace nta::backends::nta {

// The roots a client should trust, as a CA file for the HTTP client.
class RootPool {
 public:
  // The system pool when use_system_cas, else an empty pool, plus the PEM certificates
  // of ca_cert_file when it is set. Fails with "Could not load ca cert from file: %w"
  // for an unreadable file and ErrCertParse for one without a usable certificate.
  static Result<std::shared_ptr<RootPool>> Build(bool use_system_cas, const std::string& ca_cert_file);
  ~RootPool();
  RootPool(const RootPool&) = delete;
  RootPool& operator=(const RootPool&) = delete;

  // Empty: the system's default store.
  const std::string& CAFile() const { return ca_file_; }

 private:
  RootPool() = default;
  std::string ca_file_;
  // The combined bundle we wrote ourselves, open while the pool lives.
  int fd_ = -1;
};

// Loads the pair as a client certificate would be (either file may be empty, which
// fails like a missing file).
Status CheckKeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace nta::backends::nta
