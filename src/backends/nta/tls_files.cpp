#include "backends/nta/tls_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "error_utils/error_utils.h"
#include "platform/pem/pem.h"
#include "utils/files.h"

namespace nta::backends::nta {
namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return s.str();
}

int CountCertificates(const std::string& pem) {
  auto certs = pem::ReadCertificates(pem);
  return certs ? static_cast<int>(certs->size()) : 0;
}

}  // namespace

Result<std::shared_ptr<RootPool>> RootPool::Build(bool use_system_cas, const std::string& ca_cert_file) {
  std::shared_ptr<RootPool> pool(new RootPool());
  if (ca_cert_file.empty()) {
    // No file of ours: the system store, or nothing at all (every TLS peer then fails).
    if (!use_system_cas) pool->ca_file_ = "/dev/null";
    return pool;
  }
  auto pem = ReadFile(ca_cert_file);
  NTA_TRY_WRAP(pem, "Could not load ca cert from file");
  if (CountCertificates(*pem) == 0) return Fail(error_utils::ErrCertParse);
  if (!use_system_cas) {
    pool->ca_file_ = ca_cert_file;
    return pool;
  }
  // The HTTP client trusts exactly one file, so system roots and ours go into one
  // private bundle.
  const char* sys_file = X509_get_default_cert_file();
  auto sys = ReadFile(sys_file ? sys_file : "");
  NTA_TRY_WRAP(sys, "failed to load system roots");
  // The bundle has no name on disk: unlinked at once and read through our descriptor,
  // so nothing is left behind however the process ends.
  std::string tmpl = (std::filesystem::temp_directory_path() / "nta-forwarder-ca-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("failed to write CA bundle: {}", std::strerror(errno)));
  ::unlink(tmpl.c_str());
  std::string bundle = *sys + "\n" + *pem + "\n";
  if (int err = utils::WriteFull(fd, bundle)) {
    ::close(fd);
    return Fail(fmt::format("failed to write CA bundle: {}", std::strerror(err)));
  }
  pool->fd_ = fd;
  pool->ca_file_ = fmt::format("/proc/self/fd/{}", fd);
  return pool;
}

RootPool::~RootPool() {
  if (fd_ >= 0) ::close(fd_);
}

Status CheckKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = ReadFile(cert_file);
  NTA_TRY(cert_pem);
  auto key_pem = ReadFile(key_file);
  NTA_TRY(key_pem);
  // The leaf is the first certificate of the file.
  auto certs = pem::ReadCertificates(*cert_pem);
  if (!certs || certs->empty()) return Fail("tls: failed to find any PEM data in certificate input");
  const pem::X509Ptr& cert = certs->front();
  pem::Handle<BIO, BIO_free_all> kbio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  pem::Handle<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return {};
}

}  // namespace nta::backends::nta
