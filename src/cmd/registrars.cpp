// The subcommands of the command line, in order: `cert`, then `dev`. Each component
// provides a registrar (a function adding its CLI11 subcommand); list it here.
#include "cmd/cmd.h"

namespace nta::cmd {

std::vector<SubcommandRegistrar> SubcommandRegistrars() {
  return {
      // cert: the certificate tool's registrar goes here.
      // dev: the developer tools' registrar goes here.
  };
}

}  // namespace nta::cmd
