// Process entry: the embedded GraphQL schema and the fact profiles, then the command
// line (the server, `cert` and `dev`).
#include "cmd/cmd.h"
#include "graphql/schema/schema.h"
#include "test_utils/facts/facts.h"

int main(int argc, char** argv) {
  // Before the command line, whatever command follows: a broken embedded schema or an
  // unreadable profile ends the process here.
  nta::graphql::schema::LoadOrExit();
  nta::test_utils::facts::InitProfiles();
  return nta::cmd::Main(argc, argv);
}
