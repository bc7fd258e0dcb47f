// Identifiers of tenants and data, and the one rule that names tenant-scoped data.
//
// ID is any identifier text (organizations, regions, users, proxies) as it was given.
// Organization and region identifiers become index, bucket, key and file names, so an
// identifier taken from a header, path or body is parsed at the boundary:
// ParseOrganizationID gives an OrganizationID, ParseRegionID a RegionID, and nothing
// else makes either, so code that holds one may name data with it. Both parsers refuse
// with an HTTP 400 error; a route that answers another way (the organization API's 404)
// refuses with its own reply when the parser fails. GetNamespacedKey applies the same
// rules again to whatever it is given, as the last guard.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace nta::types {

// The text identifier of organizations, regions, users and proxies.
class ID {
 public:
  ID() = default;
  explicit ID(std::string value) : value_(std::move(value)) {}
  explicit ID(std::string_view value) : value_(value) {}
  explicit ID(const char* value) : value_(value) {}

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  // Lower case, without a leading "org_" (compared after lowering): org_AbC1 -> abc1.
  std::string UrlSafe() const;

  auto operator<=>(const ID&) const = default;
  bool operator==(const ID&) const = default;

 private:
  std::string value_;
};

// A UUID in text form (region identifiers, the application id, generated identifiers).
class UUID {
 public:
  UUID() = default;
  explicit UUID(std::string value) : value_(std::move(value)) {}
  explicit UUID(std::string_view value) : value_(value) {}
  explicit UUID(const char* value) : value_(value) {}
  explicit UUID(const ID& id) : value_(id.String()) {}

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  // Base32 (RFC 4648 alphabet, no padding) of the 16 bytes, lower-cased: 26 characters.
  // Fails with ErrInvalidIdentifier for any text that is not a UUID.
  Result<std::string> Slug() const;

  auto operator<=>(const UUID&) const = default;
  bool operator==(const UUID&) const = default;

 private:
  std::string value_;
};

// The failure of an identifier that is not what its use requires (Slug of a non-UUID).
inline const Error ErrInvalidIdentifier = Error::Sentinel("invalid identifier");

// Parses the text forms of the UUID standard (8-4-4-4-12 with hyphens, in braces, with
// "urn:uuid:" in any case, or 32 bare hex digits; hex in either case) into 16 bytes.
Result<std::array<unsigned char, 16>> ParseUUIDBytes(std::string_view text);

// A new random (version 4) UUID in canonical lower-case text.
UUID NewUUID();
ID NewID();

// True when `id` is made only of [A-Za-z0-9_-] (the empty text included: "none").
bool IsValidOrganizationID(std::string_view id);
// True when `id` is a UUID text (any accepted form).
bool IsValidRegionID(std::string_view id);

template <typename Kind>
class ParsedID;
struct OrganizationKind;
struct RegionKind;
// An organization identifier made only of [A-Za-z0-9_-].
using OrganizationID = ParsedID<OrganizationKind>;
// A region identifier that is a UUID text (any accepted form), kept as given.
using RegionID = ParsedID<RegionKind>;

// Validating constructors for identifiers from headers, paths and bodies. They fail
// with an HTTP 400 error (answered with {"msg": ...}); valid identifiers are kept
// exactly as given. The empty text is accepted and means "none".
Result<OrganizationID> ParseOrganizationID(std::string_view text);
Result<RegionID> ParseRegionID(std::string_view text);

// What only the two parsers can hand over: the proof that an identifier was checked.
class ParsedIDKey {
  ParsedIDKey() = default;
  friend Result<OrganizationID> ParseOrganizationID(std::string_view text);
  friend Result<RegionID> ParseRegionID(std::string_view text);
};

// An identifier checked by its parser; the default is the empty one, "none". Usable
// wherever an ID is read.
template <typename Kind>
class ParsedID {
 public:
  ParsedID() = default;
  ParsedID(ParsedIDKey, ID id) : id_(std::move(id)) {}
  const ID& Id() const { return id_; }
  operator const ID&() const { return id_; }
  const std::string& String() const { return id_.String(); }
  bool empty() const { return id_.empty(); }
  bool operator==(const ParsedID&) const = default;

 private:
  ID id_;
};

// Document kinds: "fact", "report", "events", "catalog".
using DocType = std::string;
inline constexpr std::string_view kDocTypeFact = "fact";
inline constexpr std::string_view kDocTypeReport = "report";
inline constexpr std::string_view kDocTypeEvents = "events";
inline constexpr std::string_view kDocTypeCatalog = "catalog";

// Tracked attribute lists: "facts", "reports", "packages", "fact_archive".
using AttributeType = std::string;
inline constexpr std::string_view kAttributeFacts = "facts";
inline constexpr std::string_view kAttributeReports = "reports";
inline constexpr std::string_view kAttributePackages = "packages";
inline constexpr std::string_view kAttributeFactArchive = "fact_archive";

// "allow" or "deny".
using FieldFilterType = std::string;
inline constexpr std::string_view kFieldFilterAllow = "allow";
inline constexpr std::string_view kFieldFilterDeny = "deny";

// The kind of a document filter and the key of a region's filter set (3 is unused).
enum class FilterConfigType : int { Facts = 0, FactArchive = 1, Reports = 2, ChangeAlerts = 4 };

// The state of an organization's chat-service authorization ("authed" once accepted).
using SlackAuthorizedStatus = std::string;

// Names tenant-scoped data: with a region, its slug + "-" + key (the organization plays
// no part); else with an organization, UrlSafe(org) + "-" + key; else the key. Fails
// when the region is not a UUID or the organization holds characters outside
// [A-Za-z0-9_-], so no identifier can change another part of a name or path.
Result<std::string> GetNamespacedKey(const ID& org, const ID& region, std::string_view key);
Result<std::string> GetNamespacedDocType(const ID& org, const ID& region, std::string_view doc_type);

// JSON: identifiers are plain strings.
inline void to_json(nlohmann::json& j, const ID& v) { j = v.String(); }
inline void to_json(nlohmann::ordered_json& j, const ID& v) { j = v.String(); }
inline void from_json(const nlohmann::json& j, ID& v) { v = ID(j.get<std::string>()); }
inline void from_json(const nlohmann::ordered_json& j, ID& v) { v = ID(j.get<std::string>()); }
inline void to_json(nlohmann::json& j, const UUID& v) { j = v.String(); }
inline void to_json(nlohmann::ordered_json& j, const UUID& v) { j = v.String(); }
inline void from_json(const nlohmann::json& j, UUID& v) { v = UUID(j.get<std::string>()); }
inline void from_json(const nlohmann::ordered_json& j, UUID& v) { v = UUID(j.get<std::string>()); }

}  // namespace nta::types

template <>
struct std::hash<nta::types::ID> {
  size_t operator()(const nta::types::ID& id) const noexcept { return std::hash<std::string>{}(id.String()); }
};
template <>
struct std::hash<nta::types::UUID> {
  size_t operator()(const nta::types::UUID& id) const noexcept { return std::hash<std::string>{}(id.String()); }
};

template <>
struct fmt::formatter<nta::types::ID> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const nta::types::ID& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
template <>
struct fmt::formatter<nta::types::UUID> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const nta::types::UUID& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
