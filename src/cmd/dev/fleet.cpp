/*
 * Simulates many nodes that each upload a fact set once per period, evenly spread. Fleet::New
 * builds the nodes, each with a random certname and fact set; Run keeps a heap of due times, from
 * which the calling thread moves due nodes to a work queue. Worker threads take a node, advance
 * its facts through Mutate and hand the encoded text to the queue function in Fire, then push the
 * node back one period later. One mutex guards heap, queue and stop flag; a node itself needs no
 * lock, since it is in one place at a time: heap, queue or a single worker.
 */
#include "cmd/dev/fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>

#include "platform/log/log.h"
#include "platform/task/task_group.h"
#include "factprofiles/facts.h"
#include "utils/random.h"

namespace nta::cmd::dev {

// Any value other than "os", a misspelt one included, selects the basic mutation.
Mutation MutationFor(std::string_view flag) { return flag == "os" ? Mutation::kOS : Mutation::kBasic; }

// Moves the fact set to `now` and lets its uptime grow by the time since the last timestamp:
// uptime 100 with 300 seconds passed becomes 400, and a missing or non-numeric uptime counts as 0.
// The checks come before the first write, so a failure leaves `facts` unchanged.
Status defaultMutationFunc(json::Value& facts, const time::Time& now) {
  auto old = facts.find("producer_timestamp");
  if (old == facts.end() || !old->is_string()) return Fail("producer_timestamp is not a text");
  auto previous = time::Time::Parse(old->get_ref<const std::string&>());
  NTA_TRY(previous);
  auto values = facts.find("values");
  if (values == facts.end() || !values->is_object()) return Fail("the fact set has no \"values\" object");
  *old = now.FormatSeconds();
  double elapsed = std::chrono::duration<double>(now.Sub(*previous)).count();
  auto uptime = values->find("uptime_seconds");
  double before = uptime != values->end() && uptime->is_number() ? uptime->get<double>() : 0.0;
  (*values)["uptime_seconds"] = before + elapsed;
  return {};
}

// Family and version are drawn once per node and kept in it, so later uploads report the same
// system.
Status osMutationFunc(Node& node, const time::Time& now) {
  if (auto st = defaultMutationFunc(node.facts, now); !st) return st;
  if (node.os_family.empty()) node.os_family = std::string(kOSNames[utils::RandomBelow(kOSNames.size())]);
  if (node.os_version.empty()) {
    // Major is 0 to 8 and minor 1 to 5: draws of 7 and 2 give "7.3", split at the dot below into
    // the texts "7" and "3".
    uint64_t major = utils::RandomBelow(9);
    uint64_t minor = 1 + utils::RandomBelow(5);
    node.os_version = fmt::format("{}.{}", major, minor);
  }
  auto dot = node.os_version.find('.');
  json::Value& values = node.facts["values"];
  json::Value& os = values["os"];
  if (!os.is_object()) os = json::Value::object();
  json::Value& release = os["release"];
  if (!release.is_object()) release = json::Value::object();
  release["major"] = node.os_version.substr(0, dot);
  release["minor"] = node.os_version.substr(dot + 1);
  release["full"] = node.os_version;
  os["family"] = node.os_family;
  os["name"] = node.os_family;
  return {};
}

Status Mutate(Mutation mutation, Node& node, const time::Time& now) {
  return mutation == Mutation::kOS ? osMutationFunc(node, now) : defaultMutationFunc(node.facts, now);
}

std::string NewNodeCertname() {
  return fmt::format("fleet-node-{}-{}", utils::RandomString(16), utils::RandomString(16));
}

// Only whole periods count: 7000 nodes after 95 minutes of a 30-minute period give 3 x 7000 =
// 21000. A `now` before `start` gives 0.
std::string StatusLine(int64_t nodes, const time::Time& start, const time::Time& now, uint64_t uploaded,
                       std::chrono::nanoseconds period) {
  int64_t periods = period.count() > 0 ? now.Sub(start) / period : 0;
  return fmt::format("Uploaded {} fact sets - out of expected ~{}", uploaded, nodes * std::max<int64_t>(periods, 0));
}

Result<std::unique_ptr<Fleet>> Fleet::New(FleetOptions options, QueueFn queue, time::Time start) {
  if (options.nodes < 0) return Fail("nodes must not be negative");
  if (options.period.count() <= 0) return Fail("the upload period must be positive");
  if (factprofiles::Profiles().empty()) return Fail("no fact profiles loaded - run from the project root");
  std::unique_ptr<Fleet> fleet(new Fleet(options, std::move(queue), start));
  fleet->nodes_.reserve(static_cast<size_t>(options.nodes));
  for (int64_t i = 0; i < options.nodes; ++i) {
    Node node;
    node.certname = NewNodeCertname();
    auto facts = factprofiles::RandomFactSet(node.certname, start);
    NTA_TRY(facts);
    node.facts = std::move(*facts);
    fleet->nodes_.push_back(std::move(node));
  }
  return fleet;
}

void Fleet::Fire(Node& node) {
  time::Time now = time::Time::Now();
  if (auto st = Mutate(options_.mutation, node, now); !st) {
    // Only a fact set we did not make ourselves can get here.
    LOG_FATAL("Could not mutate the fact set of {}: {}", node.certname, st.error().Text());
  }
  std::string body;
  try {
    body = json::Encode(node.facts, {.escape_html = true});
  } catch (const std::exception& e) {
    LOG_INFO("Failed to encode the fact set of {}: {}", node.certname, e.what());
    return;
  }
  body += '\n';
  if (auto st = queue_(node.certname, "fact", "5", now, body); !st) {
    failed_.fetch_add(1, std::memory_order_relaxed);
    LOG_INFO("Failed to queue the fact set of {}: {}", node.certname, st.error().Text());
    return;
  }
  uploaded_.fetch_add(1, std::memory_order_relaxed);
}

void Fleet::Run(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point at;
    size_t node;
    bool operator>(const Due& other) const { return at > other.at; }
  };
  std::mutex mu;
  std::condition_variable timer_cv, work_cv;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> heap;
  std::deque<Due> work;
  bool stopping = false;

  // The steady-clock equivalent of start_. If building the nodes took 3 seconds, it lies 3 seconds
  // back, and the nodes due within that span fire at once.
  const Clock::time_point begin = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                                     time::Time::Now().Sub(start_));
  const double n = static_cast<double>(nodes_.size());
  // Spreads the first uploads over one period: 4 nodes and 8 seconds give delays of 0, 2, 4 and 6.
  // With no nodes the loop body, and its division by n, is not reached.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    auto delay = std::chrono::duration<double, std::nano>(static_cast<double>(i) / n *
                                                          static_cast<double>(options_.period.count()));
    heap.push({begin + std::chrono::duration_cast<Clock::duration>(delay), i});
  }

  {
    task::TaskGroup workers(ctx);
    for (int w = 0; w < std::max(options_.workers, 1); ++w) {
      workers.Spawn(fmt::format("fleet-worker-{}", w), [&](std::stop_token, const Context&) {
        std::unique_lock lock(mu);
        while (true) {
          work_cv.wait(lock, [&] { return stopping || !work.empty(); });
          // Stopping wins over queued work: nodes still waiting are not fired.
          if (stopping) return;
          Due due = work.front();
          work.pop_front();
          lock.unlock();
          int64_t lag = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - due.at).count();
          int64_t seen = max_lag_ns_.load(std::memory_order_relaxed);
          // Keeps the maximum: a failed exchange reloads `seen`, so with lag 8 against a 9 just
          // stored by another worker the loop ends.
          while (lag > seen && !max_lag_ns_.compare_exchange_weak(seen, lag)) {
          }
          Fire(nodes_[due.node]);
          lock.lock();
          // One period after the due time, not after the work: the spacing never drifts.
          Due next{due.at + std::chrono::duration_cast<Clock::duration>(options_.period), due.node};
          // The timer sleeps towards the old top of the heap, so it is woken only if this entry is
          // due sooner.
          bool earliest = heap.empty() || next.at < heap.top().at;
          heap.push(next);
          if (earliest) timer_cv.notify_one();
        }
      });
    }

    Clock::time_point next_status = Clock::now() + options_.status_interval;
    // The timer looks at the context at least this often.
    constexpr auto kPoll = std::chrono::milliseconds(100);
    // Due nodes are handed over in batches at most this far apart: at a thousand uploads a
    // second, one wake-up of the timer and the workers per node cost more than the nodes'
    // own work, and 10 ms is nothing against a period of minutes.
    constexpr auto kTick = std::chrono::milliseconds(10);
    std::unique_lock lock(mu);
    while (!ctx.Done()) {
      Clock::time_point now = Clock::now();
      if (now >= next_status) {
        lock.unlock();
        LOG_INFO("{}", StatusLine(static_cast<int64_t>(nodes_.size()), start_, time::Time::Now(), Uploaded(),
                                  options_.period));
        lock.lock();
        next_status += options_.status_interval;
        continue;
      }
      size_t handed = 0;
      while (!heap.empty() && heap.top().at <= now) {
        work.push_back(heap.top());
        heap.pop();
        ++handed;
      }
      // One wake-up per node handed over: a lone due node does not wake the whole pool.
      if (handed == 1) work_cv.notify_one();
      if (handed > 1) work_cv.notify_all();
      // A top due in 3 ms is waited for 10 ms, one in 40 ms for 40, one in 5 seconds for 100, each
      // cut short by a nearer status time.
      Clock::time_point wake = std::min(next_status, now + kPoll);
      if (!heap.empty()) wake = std::min(wake, std::max(heap.top().at, now + kTick));
      timer_cv.wait_until(lock, wake);
    }
    // Set under the lock: otherwise a worker could test the flag, miss the wake-up and sleep on,
    // and the join would hang.
    stopping = true;
    lock.unlock();
    work_cv.notify_all();
  }  // joins the workers
}

}  // namespace nta::cmd::dev
