// Member descriptors of the configuration records, and the generic operations that run
// over them.
//
// Every record of the configuration (and of the region configuration) describes its
// members once, in a table: name, YAML key, JSON key, environment part, defaults and
// mask. Loading from YAML, JSON and the environment, merging, clearing, flag filling,
// masking and the JSON form all walk these tables, so a member added to a table takes
// part in every operation without further code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/ids.h"

namespace YAML {
class Node;
}

namespace nta::config {

// An optional boolean: unset, true or false. Loading leaves no flag of the tree unset.
using Flag = std::optional<bool>;
// A list of texts that is absent (never given, or given as null) or present (maybe empty).
using TextList = std::optional<std::vector<std::string>>;
// An optional instant.
using OptionalTime = std::optional<time::Time>;
// A text whose explicit empty value counts as set, so that it wins over a default: only
// an absent (or null) key leaves the default in place.
using OptionalText = std::optional<std::string>;

struct RecordDesc;

// How one leaf kind is read, written, compared and merged. One instance per C++ type.
struct ValueOps {
  const char* type_name;  // in conversion errors: "string", "uint16", "int64", "bool", ...
  bool optional;          // flag, optional time or text: an unset destination takes the source
  bool flag;              // filled by CleanBools
  bool (*is_set)(const void*);
  void (*clear)(void*);
  void (*assign)(void* dst, const void* src);
  // The value as text, for comparing with a value default (decimal numbers, true/false).
  std::string (*to_text)(const void*);
  // Conversion from an environment value (and from a default text).
  Status (*from_text)(void*, std::string_view);
  // From a YAML node that is not null; `where` names the position for errors.
  Status (*from_yaml)(void*, const YAML::Node&);
  // From a JSON value that is not null.
  Status (*from_json)(void*, const json::Value&);
  json::Ordered (*to_json)(const void*);
  // to_json's value written straight into a text, byte for byte as json::Encode writes it.
  void (*write_json)(std::string& out, const void*);
  // Whether to_json's value is null, an empty list or an empty text (omit_empty leaves
  // such a member out).
  bool (*json_empty)(const void*);
  // Go's rule for null in JSON: pointers, lists and maps become nil, other values stay.
  bool json_null_resets;
  // Only texts can carry a mask.
  bool maskable;
};

// The spec of one member as written in a table; designated initialisers keep tables readable.
struct MemberSpec {
  std::string_view name = {};           // the member's name (environment part when no tag)
  std::string_view yaml = {};           // YAML key
  std::string_view json = {};           // JSON key; empty: not part of the JSON form
  std::string_view env = {};            // environment tag: the part in names, and the bare name
  bool split = false;              // cut the name into words for the environment part
  std::string_view def = {};            // value default, as text; empty: none
  std::string_view bool_def = {};       // boolean default of a flag ("true"); empty: false
  std::string_view mask = {};           // mask text; empty: not secret
  bool omit_empty = false;         // left out of the JSON form when unset
  // The texts a YAML value may hold, "|"-separated; empty: any. A misspelt choice would
  // otherwise only fail later, far from the file (the object-storage kind at the first
  // client built).
  std::string_view one_of = {};
};

struct Member {
  MemberSpec spec;
  const RecordDesc* record = nullptr;  // nested record
  const ValueOps* ops = nullptr;       // leaf
  std::function<void*(void*)> access;

  void* Get(void* rec) const { return access(rec); }
  const void* Get(const void* rec) const { return access(const_cast<void*>(rec)); }
};

struct RecordDesc {
  std::string_view type;
  std::vector<Member> members;
};

// ValueOps for the leaf kinds; specialised in record.cpp (and by records of lists).
template <typename T>
const ValueOps& OpsOf();

template <> const ValueOps& OpsOf<std::string>();
template <> const ValueOps& OpsOf<types::ID>();
template <> const ValueOps& OpsOf<types::UUID>();
template <> const ValueOps& OpsOf<Flag>();
template <> const ValueOps& OpsOf<int64_t>();
template <> const ValueOps& OpsOf<uint16_t>();
template <> const ValueOps& OpsOf<double>();
template <> const ValueOps& OpsOf<bool>();
template <> const ValueOps& OpsOf<TextList>();
template <> const ValueOps& OpsOf<OptionalTime>();
template <> const ValueOps& OpsOf<OptionalText>();

template <typename T>
concept Described = requires { { T::Describe() } -> std::same_as<const RecordDesc&>; };

template <typename T>
struct IsRecordList : std::false_type {};
template <Described T>
struct IsRecordList<std::optional<std::vector<T>>> : std::true_type {
  using Element = T;
};

namespace record {
// ValueOps of a list of records: a single value for merging (never entered), each
// element read and written through its record's table.
template <Described T>
const ValueOps& ListOps();
}  // namespace record

// One table row. R is the record, T the member's type.
template <typename R, typename T>
Member Field(T R::*mp, MemberSpec spec) {
  Member m;
  m.spec = spec;
  if constexpr (Described<T>) {
    m.record = &T::Describe();
  } else if constexpr (IsRecordList<T>::value) {
    m.ops = &record::ListOps<typename IsRecordList<T>::Element>();
  } else {
    m.ops = &OpsOf<T>();
  }
  m.access = [mp](void* r) -> void* { return &(static_cast<R*>(r)->*mp); };
  return m;
}

// A record member described by another table than its type's own (the metrics listener
// shares the query listener's type but not its defaults).
template <typename R, typename T>
Member FieldWith(T R::*mp, MemberSpec spec, const RecordDesc& desc) {
  Member m;
  m.spec = spec;
  m.record = &desc;
  m.access = [mp](void* r) -> void* { return &(static_cast<R*>(r)->*mp); };
  return m;
}

// The generic operations over one record of type `desc`.
namespace record {

// Member by member: value defaults, then boolean defaults of flags.
void FillDefaults(const RecordDesc& desc, void* rec);
void CleanBools(const RecordDesc& desc, void* rec);
// Plain mode (env_mode false) or environment mode (Part of the load order).
void Merge(const RecordDesc& desc, void* dst, const void* src, bool env_mode);
// Clears every record of `rec` that `given` (the JSON a merge came from) names with an
// empty object: a merge keeps what it is not given, so `{}` is how a member is emptied.
void ClearGivenEmpty(const RecordDesc& desc, void* rec, const json::Value& given);
// After Merge in environment mode: the members of the environment record `src` (FromEnv
// under `prefix`) that a variable gave a value equal to their zero, which Merge cannot tell
// from no variable (NTA_QUOTAS_USER_ALERTS_PER_REGION=0 turns the quota off).
void MergeGivenEnv(const RecordDesc& desc, void* dst, const void* src, std::string_view prefix);
void Delete(const RecordDesc& desc, void* dst, const void* src);
// Writes every mask into its member; fails only for a mask on a member that holds no text.
Status DestroySecrets(const RecordDesc& desc, void* rec);
// Resets every member to its empty value (YAML null on a record).
void Clear(const RecordDesc& desc, void* rec);

// Where a YAML document came from and what its reading met besides errors. Errors name
// `source` (a file name; empty: "yaml"), the line and the key path, in one line:
// "config.yaml:12: http.upload.enabled: cannot unmarshal !!str `maybe` into bool".
struct YAMLPlace {
  std::string_view source;
  // Keys that no member reads (the reading passes over them), as line and key path.
  std::vector<std::pair<int, std::string>>* unknown = nullptr;
};
Status FromYAML(const RecordDesc& desc, void* rec, const YAML::Node& node, const YAMLPlace& place = {});
// The one-line place prefix of a YAML error: "config.yaml:12: " or "yaml: line 12: ".
std::string YAMLAt(std::string_view source, int line);
Status FromJSON(const RecordDesc& desc, void* rec, const json::Value& value);
json::Ordered ToJSON(const RecordDesc& desc, const void* rec);
// The text of ToJSON, json::Encode(ToJSON(...)) byte for byte, written without building
// the document (the region configuration is encoded on every read of it).
void WriteJSON(std::string& out, const RecordDesc& desc, const void* rec);
std::string ToJSONText(const RecordDesc& desc, const void* rec);
// Reads the environment by the naming rule; `prefix` is upper-cased ("NTA").
Status FromEnv(const RecordDesc& desc, void* rec, std::string_view prefix);

// The full environment variable name of every leaf, in table order (for documentation
// and tests): "NTA_DATABASE_PORT", with the bare name when the leaf has one.
struct EnvName {
  std::string path;  // YAML path, "database.port"
  std::string full;
  std::string bare;
};
std::vector<EnvName> EnvNames(const RecordDesc& desc, std::string_view prefix);

// "DisableClientAuth" -> "Disable_Client_Auth", "AccessKeyID" -> "Access_Key_ID".
std::string SplitWords(std::string_view name);

// Element-wise YAML and JSON reading of a record list (resize/at reach the elements).
Status ListFromYAML(const YAML::Node& node, const RecordDesc& element, void* list, void (*resize)(void*, size_t),
                    void* (*at)(void*, size_t));
Status ListFromJSON(const json::Value& value, const RecordDesc& element, void* list, void (*resize)(void*, size_t),
                    void* (*at)(void*, size_t));

template <Described T>
struct ListAccess {
  using L = std::optional<std::vector<T>>;
  static void Resize(void* p, size_t n) { static_cast<L*>(p)->emplace(n); }
  static void* At(void* p, size_t i) { return &(**static_cast<L*>(p))[i]; }
};

template <Described T>
const ValueOps& ListOps() {
  using L = std::optional<std::vector<T>>;
  static const ValueOps ops = [] {
    ValueOps o{};
    o.type_name = "[]record";
    o.is_set = [](const void* p) { return static_cast<const L*>(p)->has_value(); };
    o.clear = [](void* p) { static_cast<L*>(p)->reset(); };
    o.assign = [](void* d, const void* s) { *static_cast<L*>(d) = *static_cast<const L*>(s); };
    o.to_text = [](const void*) { return std::string(); };
    o.from_text = [](void*, std::string_view) -> Status { return Fail("lists of records have no text form"); };
    o.from_yaml = [](void* p, const YAML::Node& n) -> Status { return ListFromYAML(n, T::Describe(), p, &ListAccess<T>::Resize, &ListAccess<T>::At); };
    o.from_json = [](void* p, const json::Value& v) -> Status { return ListFromJSON(v, T::Describe(), p, &ListAccess<T>::Resize, &ListAccess<T>::At); };
    o.to_json = [](const void* p) {
      const L& l = *static_cast<const L*>(p);
      if (!l) return json::Ordered(nullptr);
      json::Ordered arr = json::Ordered::array();
      for (const T& item : *l) arr.push_back(ToJSON(T::Describe(), &item));
      return arr;
    };
    o.write_json = [](std::string& out, const void* p) {
      const L& l = *static_cast<const L*>(p);
      if (!l) {
        out += "null";
        return;
      }
      out += '[';
      for (size_t i = 0; i < l->size(); ++i) {
        if (i) out += ',';
        WriteJSON(out, T::Describe(), &(*l)[i]);
      }
      out += ']';
    };
    o.json_empty = [](const void* p) {
      const L& l = *static_cast<const L*>(p);
      return !l || l->empty();
    };
    o.json_null_resets = true;
    return o;
  }();
  return ops;
}

}  // namespace record

// Typed front-ends of the generic operations, for any described record.
template <Described R>
void MergeRecord(R& dst, const R& src) {
  record::Merge(R::Describe(), &dst, &src, false);
}
template <Described R>
void CleanRecordBools(R& rec) {
  record::CleanBools(R::Describe(), &rec);
}
template <Described R>
json::Ordered RecordToJSON(const R& rec) {
  return record::ToJSON(R::Describe(), &rec);
}

}  // namespace nta::config
