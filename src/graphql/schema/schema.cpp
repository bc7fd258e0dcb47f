/*
 * Turns the embedded GraphQL files into one immutable schema shared by the whole process. Sources
 * pairs each file's text with the name used in errors, and Load builds a schema from them without
 * keeping it. LoadOrExit keeps the result in a static slot behind a once flag, and Get goes
 * through it before reading that slot.
 */
#include "graphql/schema/schema.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/embedded/embedded.h"

namespace nta::graphql::schema {

namespace {

struct SourceFile {
  const char* name;
  const char* file;
};

// The order is the loading order, and the tests address entries by index (0 and 6).
constexpr SourceFile kSources[] = {
    {"internal/graphql/schema/schema.graphql", "graphql/embedded/schema.graphql"},
    {"internal/graphql/schema/type/event.graphql", "graphql/embedded/type/event.graphql"},
    {"internal/graphql/schema/type/facts.graphql", "graphql/embedded/type/facts.graphql"},
    {"internal/graphql/schema/type/filter.graphql", "graphql/embedded/type/filter.graphql"},
    {"internal/graphql/schema/type/graphs.graphql", "graphql/embedded/type/graphs.graphql"},
    {"internal/graphql/schema/type/host.graphql", "graphql/embedded/type/host.graphql"},
    {"internal/graphql/schema/type/page.graphql", "graphql/embedded/type/page.graphql"},
};

std::shared_ptr<const Schema>& Slot() {
  // Function-local, so it is constructed on first use even if another file's static initialiser
  // calls Get.
  static std::shared_ptr<const Schema> schema;
  return schema;
}

std::once_flag& Once() {
  static std::once_flag once;
  return once;
}

}  // namespace

std::vector<SchemaSource> Sources() {
  std::vector<SchemaSource> out;
  for (const auto& s : kSources) {
    auto text = embedded::Find(s.file);
    // A missing file is a broken build; the loader then reports the source as empty.
    out.push_back({s.name, text.value_or(std::string_view{})});
  }
  return out;
}

Result<std::shared_ptr<const Schema>> Load() { return BuildSchema(Sources()); }

void LoadOrExit() {
  // Concurrent callers block here until the first one has filled the slot, so Get needs no lock to
  // read it.
  std::call_once(Once(), [] {
    auto s = Load();
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Text().c_str());
      std::exit(1);
    }
    Slot() = std::move(*s);
  });
}

const std::shared_ptr<const Schema>& Get() {
  LoadOrExit();
  return Slot();
}

}  // namespace nta::graphql::schema
