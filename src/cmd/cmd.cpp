/*
 * Turns the process arguments into one action: parsing fires the chosen subcommand's callback, and
 * when none ran the server starts with the configured path.
 */
#include "cmd/cmd.h"

#include <CLI/CLI.hpp>

#include "cmd/server/server.h"
#include "platform/log/log.h"

namespace nta::cmd {

int Main(int argc, char** argv) {
  CLI::App app("Mervane Server + Utilities, such as generating our CSR templates, and running dev data manipulation tasks",
               "Mervane CLI Tool");
  CommandLine line;
  app.add_option("--config", line.config_path, "Path to config file")->capture_default_str();
  for (const auto& registrar : SubcommandRegistrars()) registrar(app, line);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help requests land here too: CLI11 throws them as parse errors, and exit prints the text and
    // returns 0.
    return app.exit(e);
  }
  Status st = line.ran ? line.result : RunServerCommand(line.config_path);
  if (!st) LOG_FATAL("{}", st.error().Text());
  return 0;
}

}  // namespace nta::cmd
