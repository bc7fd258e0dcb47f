/*
 * Loads JSON fact profiles and series from a source tree into one process-wide set and makes fact
 * sets for single nodes from it. InitProfiles finds the project root, LoadProfiles reads both
 * directories into a fresh Loaded, and SetProfiles puts that in place of the old set. Readers get
 * copies taken under the same mutex, so a caller's changes do not reach the shared set.
 */
#include "factprofiles/facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/log/log.h"

namespace nta::factprofiles {

namespace fs = std::filesystem;

namespace {

// Guards g_loaded and also the random generator inside RandomFactSet.
std::mutex g_mu;
Loaded g_loaded;

// A file that cannot be read counts as empty, and so fails as "not a JSON object".
Result<json::Value> ReadObject(const fs::path& file) {
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      text = buf.str();
    }
  }
  auto value = json::Parse(text);
  NTA_TRY_WRAP(value, "Failed to parse fact profile {}", file.string());
  if (!value->is_object()) return Fail(fmt::format("Failed to parse fact profile {}: not a JSON object", file.string()));
  return value;
}

// The error_code form of the iterator turns a missing directory into a failed Result instead of an
// exception.
Result<std::vector<fs::directory_entry>> List(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(fmt::format("Failed to list {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(fmt::format("Failed to list {}: {}", dir.string(), ec.message()));
    entries.push_back(*it);
  }
  // Directory order, as the listing gives it sorted by name.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

// Profiles are sample fact sets of a few kB; anything this big is not one and would only
// exhaust memory when every node copies it.
constexpr uintmax_t kMaxProfileBytes = 64u << 20;

// An entry whose size cannot be read is not skipped here: it goes on to ReadObject, where a
// subdirectory, for example, fails as unparsable.
bool TooLarge(const fs::directory_entry& entry) {
  std::error_code ec;
  uintmax_t size = entry.file_size(ec);
  if (ec || size <= kMaxProfileBytes) return false;
  LOG_ERROR("Skipping fact profile {}: {} bytes is more than the limit of {} bytes", entry.path().string(), size,
            kMaxProfileBytes);
  return true;
}

}  // namespace

Result<std::optional<fs::path>> FindProjectRoot(const fs::path& start) {
  fs::path dir = start;
  // From /a/b the marker is looked for in /a/b and in /a, and the loop ends at the root path. A
  // relative start ends at the empty path instead.
  while (!dir.empty() && dir != dir.root_path()) {
    std::error_code ec;
    auto st = fs::status(dir / kModuleFile, ec);
    // A missing marker is the normal case and moves the search one level up. Other errors end it,
    // so a directory that cannot be examined is not mistaken for one without the marker.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(fmt::format("Failed to examine {}: {}", (dir / kModuleFile).string(), ec.message()));
    }
    if (!ec && fs::exists(st)) return std::optional<fs::path>(dir);
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return std::optional<fs::path>();
}

Result<Loaded> LoadProfiles(const fs::path& root) {
  Loaded loaded;
  auto profiles = List(root / kProfilesDir);
  NTA_TRY(profiles);
  for (const auto& entry : *profiles) {
    std::string name = entry.path().filename().string();
    // The series directory lies inside this one and drops out here because its name lacks the
    // ending. A file called just ".json" passes and is stored under the empty name.
    if (name.size() <= 4 || !name.ends_with(".json")) continue;
    if (TooLarge(entry)) continue;
    auto value = ReadObject(entry.path());
    NTA_TRY(value);
    loaded.profiles[name.substr(0, name.rfind('.'))] = std::move(*value);
  }
  auto series = List(root / kSeriesDir);
  NTA_TRY(series);
  for (const auto& entry : *series) {
    // No ending is asked for in this directory, so an entry either exceeds the size limit or has
    // to parse as an object.
    if (TooLarge(entry)) continue;
    auto value = ReadObject(entry.path());
    NTA_TRY(value);
    loaded.series.push_back(std::move(*value));
  }
  return loaded;
}

void InitProfiles() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) LOG_FATAL("Failed to get working directory: {}", ec.message());
  auto root = FindProjectRoot(cwd);
  if (!root) LOG_FATAL("{}", root.error().Text());
  // Being outside a source tree is no failure; the process-wide set simply stays as it was.
  if (!*root) return;
  auto loaded = LoadProfiles(**root);
  if (!loaded) LOG_FATAL("{}", loaded.error().Text());
  SetProfiles(std::move(*loaded));
}

std::map<std::string, json::Value> Profiles() {
  std::lock_guard lock(g_mu);
  return g_loaded.profiles;
}

std::vector<json::Value> Series() {
  std::lock_guard lock(g_mu);
  return g_loaded.series;
}

void SetProfiles(Loaded loaded) {
  std::lock_guard lock(g_mu);
  g_loaded = std::move(loaded);
}

json::Value CopyMap(const json::Value& map) { return map; }

Result<json::Value> RandomFactSet(std::string_view certname, const time::Time& t) {
  json::Value facts;
  {
    std::lock_guard lock(g_mu);
    if (g_loaded.profiles.empty()) return Fail("No fact profiles loaded");
    static std::mt19937_64 rng{std::random_device{}()};
    // Both bounds are inclusive. The check for an empty set above keeps size() - 1 from wrapping
    // round to a huge number.
    std::uniform_int_distribution<size_t> pick(0, g_loaded.profiles.size() - 1);
    auto it = std::next(g_loaded.profiles.begin(), static_cast<long>(pick(rng)));
    // The copy is made while the lock is held, so the edits below work on private data and need no
    // lock.
    facts = CopyMap(it->second);
  }
  auto values = facts.find("values");
  if (values == facts.end() || !values->is_object()) return Fail("Fact profile has no \"values\" object");
  auto patch = values->find("zr_patch");
  if (patch == values->end() || !patch->is_object()) return Fail("Fact profile has no \"values.zr_patch\" object");
  facts["certname"] = std::string(certname);
  // The two time members differ in precision: at 07:08:09.25, producer_timestamp gets 07:08:09 and
  // creation_time gets 07:08:09.25.
  facts["producer_timestamp"] = t.FormatSeconds();
  (*values)["certname"] = std::string(certname);
  (*values)["creation_time"] = t.FormatTrimmed();
  (*patch)["package_update_count"] = 0;
  return facts;
}

}  // namespace nta::factprofiles
