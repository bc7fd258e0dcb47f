/*
 * Registers the `cert` command and its three subcommands and ties each to the certificate routine
 * that does the work. Registration runs nothing: parsing later fills the shared Flags and fires
 * the chosen callback, which leaves its outcome in the CommandLine for the caller to read. That
 * object is captured by reference, so it has to outlive the parse.
 */
#include "cmd/ca/ca.h"

#include <CLI/CLI.hpp>

#include <memory>

#include "ca/ca.h"
#include "config/config.h"

namespace nta::cmd::ca {
namespace {

// Targets of the command-line options. The initial values are also the defaults shown in the help,
// through capture_default_str. `submit` and `ca` take the same flags but keep separate fields; the
// fields without a default belong to required options.
struct Flags {
  std::string original_cert = "./cert.pem";
  std::string out_template = "./csr_template.pem";
  std::string template_config = "./config.yaml";
  std::string submit_dir = "./ssl";
  std::string names;
  std::string submit_server;
  std::string ca_dir = "./ssl";
  std::string ca_server;
};

// Splits at each comma without trimming or dropping anything: "a, b" gives "a" and " b", "a,,b"
// has an empty middle entry, and an empty text gives one empty entry.
std::vector<std::string> SplitNames(const std::string& names) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = names.find(',', start);
    out.push_back(names.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

void CertCommand(CLI::App& app, CommandLine& line) {
  // The options write into this object and the callbacks read it after this function has returned;
  // each callback's copy of the pointer keeps it alive.
  auto flags = std::make_shared<Flags>();
  CLI::App* cert = app.add_subcommand("cert", "Prep + Manage Server Certs to allow it hook into existing Vantor infrastructure");
  // Exactly one subcommand is needed; a bare `cert` is a parse error.
  cert->require_subcommand(1);

  CLI::App* tmpl = cert->add_subcommand(
      "template", "Create the CSR Template to be embeded on next build, so that we can create our Cert properly");
  tmpl->add_option("-c,--cert,--original-cert", flags->original_cert, "Certificate to make the template out of")
      ->capture_default_str();
  tmpl->add_option("-o,--out,--out-template", flags->out_template,
                   "csr_template to create new certs out of - needs to end up in ./cmd/ca/csr_template.pem during build "
                   "time to be included")
      ->capture_default_str();
  tmpl->add_option("--config", flags->template_config, "Path to config file to use for this command.")
      ->capture_default_str();
  tmpl->callback([flags, &line] {
    // Tells Main that an action ran; without it Main would go on to start the server.
    line.ran = true;
    line.result = nta::ca::GenerateTemplateCert(flags->original_cert, flags->out_template);
  });

  CLI::App* submit = cert->add_subcommand(
      "submit", "Submit a CSR to be signed, and then wait for it to be signed by the vantor server.");
  submit->add_option("-d,--dir,--out-dir", flags->submit_dir, "Where do we write the key and cert to?")
      ->capture_default_str();
  submit->add_option("-n,--names", flags->names,
                     "What certnames should we get certificates for? Should be a comma-separated list of certnames.")
      ->required();
  submit->add_option("-s,--ca-server", flags->submit_server, "What CA Server should we submit this request to?")
      ->required();
  submit->callback([flags, &line] {
    line.ran = true;
    // Settings come from a blank configuration plus this subcommand's flags; no configuration file
    // is read here.
    config::Config cfg = config::BlankConfig();
    cfg.SSLDir = flags->submit_dir;
    cfg.CAServer = flags->submit_server;
    cfg.DNSNames = SplitNames(flags->names);
    auto got = nta::ca::SetupCertificates(cfg);
    // On success the value is dropped, since the command reports just success or the error.
    line.result = got ? Status() : Status(std::unexpected(got.error()));
  });

  CLI::App* ca = cert->add_subcommand("ca", "Download the CA from a vantor server.");
  ca->add_option("-d,--dir,--out-dir", flags->ca_dir, "Where do we write the ca cert to?")->capture_default_str();
  ca->add_option("-s,--ca-server", flags->ca_server, "What CA Server should we request the CA from?")->required();
  ca->callback([flags, &line] {
    line.ran = true;
    config::Config cfg = config::BlankConfig();
    cfg.SSLDir = flags->ca_dir;
    cfg.CAServer = flags->ca_server;
    auto got = nta::ca::SetupCACert(cfg);
    line.result = got ? Status() : Status(std::unexpected(got.error()));
  });
}

}  // namespace nta::cmd::ca
