// The `dev` command: developer tools carried by the server's executable. `clone`
// multiplies dumped documents into the search index; `fleet` simulates a fleet of nodes
// uploading through the upstream forwarder. Each builds the clients it needs from its
// own configuration file: it is a process of its own, not the server.
#pragma once

#include "cmd/cmd.h"

namespace nta::cmd::dev {

// Adds `dev` with its subcommands `clone` and `fleet` to the application.
void DevCommand(CLI::App& app, CommandLine& line);

struct CloneFlags {
  std::string data_dir = "./data";
  std::string config = "./config.yaml";
  int64_t n = 100;
  int64_t m = 1;
  int64_t threads = 10;
};

struct FleetFlags {
  std::string config = "./config.yaml";
  int64_t nodes = 7000;
  std::string timing = "fixed";
  std::string mutation = "basic";
  std::string profile = "uniform";
};

// The actions; both return only for a failure before their work starts (the fleet runs
// until the process is stopped).
Status cloneData(const CloneFlags& flags);
Status startFleet(const Context& ctx, const FleetFlags& flags);

}  // namespace nta::cmd::dev
