// Honest documents cost no more for being charged: the fleet's fact sets (the simulator's
// profiles), a large fact set, a report and a GraphQL body's variables, each read the way
// it was read before the charge (the upload's parse and its count after the fact; the
// plain readers) and the charged way (the tree counted by a pass over the text, then
// built, as the upload's share takes it now), the sides
// alternating from round to round. Prints per document the parsed bytes per text byte (as
// charged, and as the allocator held them), the ratio charged/before per round (min,
// median, max) against the target, and exits 1 when a median is past it.
//
//   build/bench/parsed_bench [--rounds 9] [--target 1.03]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "factprofiles/facts.h"
#include "platform/graphql/values.h"
#include "platform/json/charge.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string BigFactSet() {
  std::string doc = R"({"certname":"node1.example.com","values":{)";
  for (int i = 0; i < 12000; ++i)
    doc += (i ? "," : "") + std::string("\"fact_") + std::to_string(i) + "\":{\"value\":\"v" + std::to_string(i * 7919) +
           "\",\"list\":[1,2,\"three\"]}";
  return doc + "}}";
}

std::string Report(int resources) {
  std::string r = R"({"certname":"node1.example.com","status":"changed","resources":[)";
  for (int i = 0; i < resources; ++i) {
    r += (i ? "," : "") + std::string(R"({"resource_type":"File","resource_title":"/etc/app/conf.d/file-)") +
         std::to_string(i) +
         R"(.conf","line":12,"skipped":false,"containment_path":["Stage[main]","App::Config","File[x]"],)"
         R"("events":[{"status":"success","property":"ensure","new_value":"present","old_value":"absent"}]})";
  }
  return r + "]}";
}

struct Doc {
  std::string name;
  std::string text;
};

// Runs `fn` until it has run for about `budget` and at least once; seconds per run.
double PerRun(const std::function<void()>& fn, std::chrono::milliseconds budget) {
  size_t runs = 0;
  auto start = Clock::now();
  do {
    fn();
    ++runs;
  } while (Clock::now() - start < budget);
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(runs);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  double target = 1.03;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--target")) target = std::atof(argv[i + 1]);
  }
  std::vector<Doc> docs;
  if (auto loaded = nta::factprofiles::LoadProfiles(".")) {
    nta::factprofiles::SetProfiles(*loaded);
    for (const auto& [name, profile] : loaded->profiles) docs.push_back({"profile " + name, nta::json::Encode(profile)});
    for (int i = 0; i < 3; ++i) {
      auto set = nta::factprofiles::RandomFactSet("node" + std::to_string(i) + ".example.com",
                                                  nta::time::Time::Now());
      if (set) docs.push_back({"simulated fact set " + std::to_string(i), nta::json::Encode(*set)});
    }
  }
  if (docs.empty()) std::fprintf(stderr, "no fact profiles found: run from the source tree\n");
  docs.push_back({"fact set of 12,000 facts", BigFactSet()});
  docs.push_back({"report of 500 resources", Report(500)});

  bool missed = false;
  std::printf("%-30s %9s %13s %13s   %s\n", "document", "bytes", "charged/byte", "held/byte", "charged/before");
  for (const auto& doc : docs) {
    // The upload's parse before: the tree built, then counted by a walk. Now: counted by a
    // pass over the text, then built.
    auto before = [&] {
      auto parsed = nta::backends::ParseDocument(doc.text);
      if (!parsed->value) std::abort();
    };
    auto charged = [&] {
      nta::json::CappedCharge share(uint64_t{1} << 40);
      auto parsed = std::make_shared<nta::backends::ParsedDocument>(
          nta::backends::ParsedDocument{nta::json::Parse(doc.text, &share), share.Taken()});
      if (!parsed->value) std::abort();
    };
    uint64_t base = HeapInUse();
    auto tree = nta::json::Parse(doc.text);
    uint64_t held = HeapInUse() - base;
    uint64_t counted = nta::json::ParsedBytes(doc.text);
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      double a, b;
      if (r % 2 == 0) {
        a = PerRun(before, std::chrono::milliseconds(150));
        b = PerRun(charged, std::chrono::milliseconds(150));
      } else {
        b = PerRun(charged, std::chrono::milliseconds(150));
        a = PerRun(before, std::chrono::milliseconds(150));
      }
      ratios.push_back(b / a);
    }
    std::sort(ratios.begin(), ratios.end());
    double median = ratios[ratios.size() / 2];
    bool ok = median <= target;
    missed |= !ok;
    std::printf("%-30s %9zu %13.2f %13.2f   %.3f / %.3f / %.3f (target <= %.2f) %s\n", doc.name.c_str(),
                doc.text.size(), double(counted) / doc.text.size(), double(held) / doc.text.size(), ratios.front(),
                median, ratios.back(), target, ok ? "ok" : "MISSED");
  }

  // The GraphQL reader, as a body's variables are read: without a charge, and charging a
  // request's charge as it reads.
  std::string variables = R"({"filter":{"and":[)";
  for (int i = 0; i < 2000; ++i)
    variables += (i ? "," : "") + std::string(R"({"fact":"os.release.major","equalTo":")") + std::to_string(i) + "\"}";
  variables += "]},\"after\":{\"certname\":\"node9.example.com\",\"sort\":[1700000000000]}}";
  nta::json::CappedCharge cap(uint64_t{1} << 40);
  auto plain = [&] {
    if (!nta::graphql::ParseJSON(variables)) std::abort();
  };
  auto with_charge = [&] {
    nta::json::ChargeScope scope(&cap);
    if (!nta::graphql::ParseJSON(variables)) std::abort();
  };
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2 == 0) {
      a = PerRun(plain, std::chrono::milliseconds(150));
      b = PerRun(with_charge, std::chrono::milliseconds(150));
    } else {
      b = PerRun(with_charge, std::chrono::milliseconds(150));
      a = PerRun(plain, std::chrono::milliseconds(150));
    }
    ratios.push_back(b / a);
  }
  std::sort(ratios.begin(), ratios.end());
  double median = ratios[ratios.size() / 2];
  bool ok = median <= target;
  missed |= !ok;
  std::printf("%-30s %9zu %13s %13s   %.3f / %.3f / %.3f (target <= %.2f) %s\n", "graphql variables",
              variables.size(), "-", "-", ratios.front(), median, ratios.back(), target, ok ? "ok" : "MISSED");
  return missed ? 1 : 0;
}
