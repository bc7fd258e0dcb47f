// The `cert` command: certificate-request template, submission to the CA service and
// download of its CA certificate.
#pragma once

#include "cmd/cmd.h"

namespace nta::cmd::ca {

// Adds `cert` with its subcommands `template`, `submit` and `ca` to the application.
void CertCommand(CLI::App& app, CommandLine& line);

}  // namespace nta::cmd::ca
