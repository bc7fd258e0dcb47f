// Process entry: the embedded GraphQL schema and the fact profiles, then the command
// line (the server, `cert` and `dev`).
#include <cstdlib>
#include <string>

#include "cmd/cmd.h"
#include "config/parse_check.h"
#include "graphql/schema/schema.h"
#include "factprofiles/facts.h"
#include "platform/alloc/alloc.h"

int main(int argc, char** argv) {
  // Before any thread starts: the allocator's process-wide settings, all made there.
  nta::alloc::Configure();
  // The trial parse of the configuration runs in a child copy of this program.
  if (const char* path = std::getenv(std::string(nta::config::kParseCheckEnv).c_str())) {
    const char* memory = std::getenv("NTA_CONFIG_PARSE_CHECK_MEMORY");
    nta::config::ParseCheckMain(path, memory ? std::strtoull(memory, nullptr, 10) : nta::config::ChildLimits{}.max_memory_bytes);
  }
  // Before the command line, whatever command follows: a broken embedded schema or an
  // unreadable profile ends the process here.
  nta::graphql::schema::LoadOrExit();
  nta::factprofiles::InitProfiles();
  return nta::cmd::Main(argc, argv);
}
