// The subcommands of the command line, in order: `cert`, then `dev`. Each component
// provides a registrar (a function adding its CLI11 subcommand); list it here.
#include "cmd/ca/ca.h"
#include "cmd/cmd.h"

namespace nta::cmd {

std::vector<SubcommandRegistrar> SubcommandRegistrars() {
  return {
      ca::CertCommand,
      // dev: the developer tools arrive with their own registrar.
  };
}

}  // namespace nta::cmd
