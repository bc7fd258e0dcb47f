// Small tenant records exchanged by the identity layer and the tenancy API, with their
// JSON forms (times as RFC 3339 with trimmed fractional seconds; absent optional
// members and lists never filled are written as null).
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/ids.h"

namespace nta::types {

// The identity provider's organization; keys are the member names as written.
struct Organization {
  types::ID ID;  // "ID"
  std::string Name;
  std::string Description;
  time::Time Created;
  bool operator==(const Organization&) const = default;
};

struct Region {
  types::ID ID;  // "id"
  time::Time Created;
  std::optional<std::string> Description;
  std::optional<std::string> Name;
  bool operator==(const Region&) const = default;
};

struct Proxy {
  types::ID ID;  // "id"
  time::Time Created;
  std::optional<time::Time> TokenCreatedAt;
  std::optional<std::string> Name;
  std::optional<bool> Active;
  std::optional<std::string> Description;
  bool operator==(const Proxy&) const = default;
};

struct Role {
  types::ID ID;  // "id"
  std::string Name;
  bool operator==(const Role&) const = default;
};

struct User {
  std::string Name;
  std::string Email;
  types::ID ID;                                  // "id"
  std::optional<std::vector<Role>> Roles;  // null when never filled
  json::Value AppMetadata;                 // never part of the JSON form
  bool operator==(const User&) const = default;
};

// One host group.
struct Grouping {
  std::optional<std::vector<std::string>> Keywords;
  std::optional<std::vector<std::string>> Certnames;
  bool operator==(const Grouping&) const = default;
};

// The clustering script's output and the stored current host groups.
struct AutogroupingOutput {
  std::optional<std::map<std::string, Grouping>> Groups;
  bool operator==(const AutogroupingOutput&) const = default;
};

json::Ordered ToJSON(const Organization& v);
json::Ordered ToJSON(const Region& v);
json::Ordered ToJSON(const Proxy& v);
// The same bytes as json::Encode(ToJSON(v)), written straight onto `out`: listings answer
// many records, and building a document of each first costs more than the query.
void EncodeTo(std::string& out, const Region& v);
json::Ordered ToJSON(const Role& v);
json::Ordered ToJSON(const User& v);
json::Ordered ToJSON(const Grouping& v);
json::Ordered ToJSON(const AutogroupingOutput& v);

// Decoders of the same JSON forms; unknown keys are ignored, wrong types fail.
Result<Organization> OrganizationFromJSON(const json::Value& j);
Result<Region> RegionFromJSON(const json::Value& j);
Result<Proxy> ProxyFromJSON(const json::Value& j);
Result<Role> RoleFromJSON(const json::Value& j);
Result<User> UserFromJSON(const json::Value& j);
Result<Grouping> GroupingFromJSON(const json::Value& j);
Result<AutogroupingOutput> AutogroupingOutputFromJSON(const json::Value& j);

// Lets nlohmann place the records inside larger ordered documents.
inline void to_json(json::Ordered& j, const Organization& v) { j = ToJSON(v); }
inline void to_json(json::Ordered& j, const Region& v) { j = ToJSON(v); }
inline void to_json(json::Ordered& j, const Proxy& v) { j = ToJSON(v); }
inline void to_json(json::Ordered& j, const Role& v) { j = ToJSON(v); }
inline void to_json(json::Ordered& j, const User& v) { j = ToJSON(v); }
inline void to_json(json::Ordered& j, const Grouping& v) { j = ToJSON(v); }
inline void to_json(json::Ordered& j, const AutogroupingOutput& v) { j = ToJSON(v); }

}  // namespace nta::types
