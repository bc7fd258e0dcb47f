// Process entry: the fact profiles, then the command line (the server, `cert` and `dev`).
#include "cmd/cmd.h"
#include "test_utils/facts/facts.h"

int main(int argc, char** argv) {
  // Before the command line, whatever command follows.
  nta::test_utils::facts::InitProfiles();
  return nta::cmd::Main(argc, argv);
}
