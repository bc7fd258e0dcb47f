// The command line: the server, and the subcommands other components register.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace CLI {
class App;
}

namespace nta::cmd {

// What a subcommand's action needs and reports.
struct CommandLine {
  Context ctx = Context::Background();
  // The value of the flag `config`.
  std::string config_path = "./config.yaml";
  // Set by a subcommand's action: the process ends with its result.
  bool ran = false;
  Status result;
};

// Adds one subcommand (with its flags and action) to the application. The action sets
// `line.ran` and `line.result`.
using SubcommandRegistrar = std::function<void(CLI::App& app, CommandLine& line)>;

// The subcommands in their order: `cert`, then `dev` (see registrars.cpp).
std::vector<SubcommandRegistrar> SubcommandRegistrars();

// Parses the command line and runs the server or the chosen subcommand. A failure is
// written as a fatal log line (exit status 1).
int Main(int argc, char** argv);

}  // namespace nta::cmd
