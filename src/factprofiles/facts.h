// Fact profiles of the fleet simulator: sample fact sets loaded at process start from
// the project's source tree, when the process runs inside one.
//
// The project root is the first directory, from the working directory upwards (the
// filesystem root excluded), that holds the marker file kModuleFile. Running from the
// source tree or from a build directory inside it therefore loads the tree's
// profiles/facts; running anywhere else loads nothing.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace nta::factprofiles {

inline constexpr std::string_view kModuleFile = "nta-server.module";
inline constexpr std::string_view kProfilesDir = "profiles/facts";
inline constexpr std::string_view kSeriesDir = "profiles/facts/series";

struct Loaded {
  std::map<std::string, json::Value> profiles;  // by file name without extension
  std::vector<json::Value> series;              // in directory order
};

// The first directory from `start` upwards (the root excluded) that holds the marker;
// none when there is none. Fails when a directory cannot be examined.
Result<std::optional<std::filesystem::path>> FindProjectRoot(const std::filesystem::path& start);

// Reads the profiles and series below `root`. Any unreadable directory, and any file
// that is not a JSON object, fails.
Result<Loaded> LoadProfiles(const std::filesystem::path& root);

// The start-up loader: finds the project root from the working directory and loads its
// profiles into the process-wide set. Every failure ends the process with a fatal log line.
void InitProfiles();

// The profiles loaded by InitProfiles (empty outside a source tree).
std::map<std::string, json::Value> Profiles();
std::vector<json::Value> Series();
// Replaces the process-wide set (tests).
void SetProfiles(Loaded loaded);

// A copy of a random profile made into `certname`'s fact set at time `t`. Fails when no
// profile is loaded or the profile lacks the "values" and "values.zr_patch" objects.
Result<json::Value> RandomFactSet(std::string_view certname, const time::Time& t);

// A copy in which every nested object is copied (nlohmann values are always deep copies).
json::Value CopyMap(const json::Value& map);

}  // namespace nta::factprofiles
