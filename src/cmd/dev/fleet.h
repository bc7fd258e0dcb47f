// The fleet simulator: simulated nodes that each queue a slightly changed fact set
// through the upstream forwarder once per period.
//
// Thousands of nodes share one timer thread and a small worker pool: the timer keeps a
// min-heap of next fire times and hands due nodes to the workers, which mutate, encode
// and queue them, then put the node back on the heap one period after its last due
// time. A node is never on the heap and in a worker at once, so its record (fact set and
// mutation state) needs no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace nta::cmd::dev {

// The OS families the OS mutation picks from.
inline constexpr std::array<std::string_view, 13> kOSNames = {
    "windows", "Ubuntu",  "Debian", "Darwin", "CentOS", "Fedora",
    "RHEL",    "Solaris", "SunOS",  "Minix",  "Intel Management Engine", "HAL",
    "Quorvel's Endtable"};

// One simulated node. Only the worker holding the node touches it.
struct Node {
  std::string certname;
  json::Value facts;
  // The OS mutation's choices, made on the node's first mutation and kept.
  std::string os_family;
  std::string os_version;
};

enum class Mutation { kBasic, kOS };
// "os" selects the OS mutation; anything else the basic one.
Mutation MutationFor(std::string_view flag);

// The basic mutation: the producer time becomes `now` (whole seconds) and the seconds
// since the old producer time are added to "values"."uptime_seconds" (0 when it is not a
// number). Fails when the old producer time is not RFC 3339 text or "values" is not an
// object; the fleet treats that as fatal.
Status defaultMutationFunc(json::Value& facts, const time::Time& now);
// The basic mutation, then the node's OS family and version written into "values"."os"
// (its "release" object made when missing).
Status osMutationFunc(Node& node, const time::Time& now);
Status Mutate(Mutation mutation, Node& node, const time::Time& now);

// "fleet-node-<16 hex>-<16 hex>" from the process-wide generator.
std::string NewNodeCertname();

// Hands one encoded fact set to the forwarder's queue.
using QueueFn = std::function<Status(const std::string& certname, const std::string& doc_type,
                                     const std::string& version, const time::Time& producer_time,
                                     std::string_view bytes)>;

struct FleetOptions {
  int64_t nodes = 7000;
  Mutation mutation = Mutation::kBasic;
  std::chrono::nanoseconds period = std::chrono::minutes(30);
  std::chrono::nanoseconds status_interval = std::chrono::seconds(30);
  int workers = 2;
};

class Fleet {
 public:
  // Makes every node's starting fact set from a random profile at `start`. Fails with
  // "no fact profiles loaded - run from the project root" when none is loaded, and with
  // the profile's fault when a fact set cannot be made.
  static Result<std::unique_ptr<Fleet>> New(FleetOptions options, QueueFn queue, time::Time start);

  // Runs the timer loop on the calling thread and the workers beside it until `ctx`
  // ends; node i first fires i / nodes of a period after the start, then every period.
  void Run(const Context& ctx);

  // Fact sets queued successfully / refused by the queue.
  uint64_t Uploaded() const { return uploaded_.load(std::memory_order_relaxed); }
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  // How late the latest-started node was, against its due time.
  std::chrono::nanoseconds MaxLag() const { return std::chrono::nanoseconds(max_lag_ns_.load()); }
  const std::vector<Node>& Nodes() const { return nodes_; }

 private:
  Fleet(FleetOptions options, QueueFn queue, time::Time start)
      : options_(options), queue_(std::move(queue)), start_(start) {}
  void Fire(Node& node);

  const FleetOptions options_;
  QueueFn queue_;
  const time::Time start_;
  std::vector<Node> nodes_;
  std::atomic<uint64_t> uploaded_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<int64_t> max_lag_ns_{0};
};

// "Uploaded %d fact sets - out of expected ~%d": the node count times the whole periods
// since the start.
std::string StatusLine(int64_t nodes, const time::Time& start, const time::Time& now, uint64_t uploaded,
                       std::chrono::nanoseconds period);

}  // namespace nta::cmd::dev
