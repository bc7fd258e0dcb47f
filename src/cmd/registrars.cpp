// The subcommands of the command line, in order: `cert`, then `dev`. Each component
// provides a registrar (a function adding its CLI11 subcommand); list it here.
#include "cmd/ca/ca.h"
#include "cmd/cmd.h"
#include "cmd/dev/dev.h"

namespace nta::cmd {

std::vector<SubcommandRegistrar> SubcommandRegistrars() {
  return {
      ca::CertCommand,
      dev::DevCommand,
  };
}

}  // namespace nta::cmd
