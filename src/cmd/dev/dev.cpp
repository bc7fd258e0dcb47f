/*
 * Wires the `dev` subcommands to their actions. DevCommand binds command-line options to flag
 * structs; the callback that fires during parsing hands them to cloneData or startFleet and stores
 * the outcome in the caller's CommandLine. Both actions keep the same order: refuse negative
 * counts, load the configuration behind the child check, copy out the forced organization and
 * region, build the backend, load the region config, and only then start the Cloner or the Fleet,
 * whose Run blocks. A failure in an earlier step returns at once, before any upload.
 */
#include "cmd/dev/dev.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "backends/elasticsearch/elasticsearch.h"
#include "backends/nta/nta.h"
#include "cmd/dev/clone.h"
#include "cmd/dev/fleet.h"
#include "cmd/dev/progress.h"
#include "config/parse_check.h"
#include "configmanager/manager.h"
#include "platform/log/log.h"
#include "factprofiles/facts.h"

namespace nta::cmd::dev {

namespace {

// The server's guard, for the same reason: the file is parsed first in a child copy under
// a deadline and a memory cap, so that a file the YAML parser cannot finish fails here.
Result<configmanager::ConfigManager> LoadGuardedConfig(const std::string& path) {
  NTA_TRY_WRAP(config::CheckParsesInChild(path), "Failed to load config");
  return configmanager::LoadConfig(path);
}

}  // namespace

Status cloneData(const CloneFlags& flags) {
  // The start second and the clone index together seed the clone certnames, so runs close in time
  // share names: with m = 5, a run started 2 seconds after another reuses three of its five.
  const time::Time start = time::Time::Now();
  CloneOptions options{.data_dir = flags.data_dir, .n = flags.n, .m = flags.m, .threads = flags.threads};
  // Refused before anything is built, so nothing reaches the search engine.
  if (auto st = CheckCloneOptions(options); !st) return st;

  auto manager = LoadGuardedConfig(flags.config);
  NTA_TRY(manager);
  types::ID org, region;
  config::ESBackendConfig es;
  std::string ns;
  {
    // The values are copied out so that the handle from Read() is gone before the longer steps
    // below.
    auto cfg = manager->Read();
    org = cfg->Admin.ForcedOrg;
    region = cfg->Admin.ForcedRegion;
    es = cfg->Backends.ES;
    ns = cfg->Admin.Prometheus.Namespace;
  }
  // Built whatever backends.elasticsearch.enabled says: cloning is the point.
  auto backend = backends::elasticsearch::ESIngestionContext::NewContext(ns, es);
  NTA_TRY(backend);
  // One filter set for the whole run.
  auto rc = manager->LoadRegionConfig(Context::Background().WithTimeout(std::chrono::seconds(60)), org, region);
  NTA_TRY(rc);

  // The target holds a reference to the backend, so `backend` has to live until Run returns.
  // Messages go to stdout and the bar to stderr, which keeps them apart when one is redirected.
  Cloner cloner(options, CloneTarget{**backend, org, region, (*rc)->AllFilters()}, start.Unix(), std::cout);
  return cloner.Run([](int64_t total) { return ProgressBar::ForStderr(total); });
}

Status startFleet(const Context& parent, const FleetFlags& flags) {
  const time::Time start = time::Time::Now();
  FleetOptions options;
  options.nodes = flags.nodes;
  options.mutation = MutationFor(flags.mutation);
  // `timing` and `profile` are read for the command line's sake: spacing is always even
  // and profiles are always picked at random.
  if (options.nodes < 0) return Fail("nodes must not be negative");
  if (factprofiles::Profiles().empty()) return Fail("no fact profiles loaded - run from the project root");
  Context ctx = parent.WithCancel();

  auto manager = LoadGuardedConfig(flags.config);
  NTA_TRY(manager);
  types::ID org, region;
  {
    auto cfg = manager->Read();
    org = cfg->Admin.ForcedOrg;
    region = cfg->Admin.ForcedRegion;
  }
  auto forwarder = backends::nta::NTAContext::NewContext(*manager);
  NTA_TRY(forwarder);
  // The loaded region config is not used here, but the fleet does not start unless it loads.
  NTA_TRY(manager->LoadRegionConfig(ctx.WithTimeout(std::chrono::seconds(60)), org, region));

  backends::nta::NTAContext& queue = **forwarder;
  // Worker threads call this function concurrently, through a reference to the forwarder;
  // `forwarder` is declared before `fleet` and so is destroyed after it.
  auto fleet = Fleet::New(
      options,
      [&queue](const std::string& certname, const std::string& doc_type, const std::string& version,
               const time::Time& producer_time, std::string_view bytes) {
        return queue.QueueData(certname, doc_type, version, producer_time, bytes);
      },
      start);
  NTA_TRY(fleet);
  LOG_INFO("Starting a fleet of {} nodes", options.nodes);
  (*fleet)->Run(ctx);
  ctx.Cancel();
  return {};
}

void DevCommand(CLI::App& app, CommandLine& line) {
  // The options write into these structs when the command line is parsed, after this function has
  // returned; the shared pointers held by the callbacks keep them alive until then.
  auto clone_flags = std::make_shared<CloneFlags>();
  auto fleet_flags = std::make_shared<FleetFlags>();
  CLI::App* dev = app.add_subcommand("dev", "Dev utilities for testing and generating data.");
  // Exactly one subcommand must follow: `dev` alone is a parse error.
  dev->require_subcommand(1);

  CLI::App* clone = dev->add_subcommand(
      "clone",
      "Clone data from a directory into an elasticsearch instance through the ES Backend, with some random data "
      "manipulation");
  // capture_default_str takes the help text's default from the bound field, so the defaults are
  // set only in CloneFlags.
  clone
      ->add_option("-d,--dir,--data-dir", clone_flags->data_dir,
                   "Directory to load data out of - will copy every data point n x m times")
      ->capture_default_str();
  clone->add_option("-c,--config", clone_flags->config, "Config file to use to connect to elasticsearch")
      ->capture_default_str();
  clone
      ->add_option("-n,--n", clone_flags->n,
                   "Amount of times to clone the data for a given certname - total new points should be n x m")
      ->capture_default_str();
  clone
      ->add_option("-m,--m", clone_flags->m,
                   "Amount of times to clone the data with a new certname - total new points should be n x m")
      ->capture_default_str();
  clone->add_option("-t,--threads", clone_flags->threads, "Number of concurrent upload workers")
      ->capture_default_str();
  clone->callback([clone_flags, &line] {
    line.ran = true;
    line.result = cloneData(*clone_flags);
  });

  CLI::App* fleet =
      dev->add_subcommand("fleet", "Start a fleet of fact uploader threads - currently must be run from project root.");
  fleet->add_option("--config", fleet_flags->config, "Config file to use to connect to elasticsearch")
      ->capture_default_str();
  fleet->add_option("--nodes", fleet_flags->nodes, "Amount of fake nodes to create")->capture_default_str();
  fleet->add_option("--timing", fleet_flags->timing, "Algorithm to use for determining fleet upload spacing")
      ->capture_default_str();
  fleet
      ->add_option("--mutation", fleet_flags->mutation,
                   "Mutation algorithm to use, for determining how to mutate facts between runs")
      ->capture_default_str();
  fleet
      ->add_option("--profile", fleet_flags->profile,
                   "Profile selection algorithm to use - each member of the fleet gets a different starting profile.")
      ->capture_default_str();
  // Unlike the clone, the fleet gets the command line's context: cancelling it is what ends Run.
  fleet->callback([fleet_flags, &line] {
    line.ran = true;
    line.result = startFleet(line.ctx, *fleet_flags);
  });
}

}  // namespace nta::cmd::dev
