/*
 * Walks member tables to load, default, merge, clear, mask and encode configuration records held
 * behind untyped pointers. A walk takes the members in table order, descends into nested records
 * itself and leaves the leaves to their ValueOps; a nested record has no ops, so m.record is
 * tested before ops is used. Environment values take two steps: FromEnv fills a record of its own,
 * then Merge in environment mode and MergeGivenEnv carry it over. FromEnv, MergeGivenEnv and
 * EnvNames build variable names from the same helpers and must stay in step. The loaders write in
 * place and stop at the first error, so members read before it stay changed.
 */
#include "config/record.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/record_values.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace nta::config {

namespace {

using detail::JSONKind;
using detail::YAMLMismatch;
using record::YAMLPlace;

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char above 127 can be, hence the cast
  // through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An environment tag wins over word splitting, and splitting over the plain name; a tag is itself
// not split. The case is left as written, since callers upper-case the joined name.
std::string EnvPart(const Member& m) {
  if (!m.spec.env.empty()) return std::string(m.spec.env);
  if (m.spec.split) return record::SplitWords(m.spec.name);
  return std::string(m.spec.name);
}

std::string Join(std::string_view prefix, std::string_view part) {
  if (prefix.empty()) return std::string(part);
  return std::string(prefix) + "_" + std::string(part);
}

std::string JoinPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

// yaml-cpp counts lines from 0, while messages count from 1.
int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

Status Located(const YAMLPlace& place, const YAML::Node& node, std::string_view path, std::string_view cause) {
  if (path.empty()) return Fail(fmt::format("{}{}", record::YAMLAt(place.source, LineOf(node)), cause));
  return Fail(fmt::format("{}{}: {}", record::YAMLAt(place.source, LineOf(node)), path, cause));
}

// Compares whole choices, case-sensitively: for "a|b|c" the loop tests "a", "b" and "c", so "a|b"
// as a value does not match. An empty choice list matches nothing, so the caller has to skip the
// check when one_of is empty.
bool OneOf(std::string_view choices, std::string_view value) {
  while (!choices.empty()) {
    size_t bar = choices.find('|');
    if (choices.substr(0, bar) == value) return true;
    if (bar == std::string_view::npos) break;
    choices.remove_prefix(bar + 1);
  }
  return false;
}

std::string ChoicesText(std::string_view choices) {
  std::string out(choices);
  // The search resumes at the inserted comma, which is no bar, so the loop moves on: "a|b|c"
  // becomes "a, b, c".
  for (size_t at = out.find('|'); at != std::string::npos; at = out.find('|', at)) out.replace(at, 1, ", ");
  return out;
}

// Members without a key in the map keep what they hold, which is how defaults filled in earlier
// survive a partial document. The path grows by one key per level and serves only for messages and
// the unknown-key list.
Status FromYAMLAt(const RecordDesc& desc, void* rec, const YAML::Node& node, const std::string& path,
                  const YAMLPlace& place) {
  if (!node.IsMap()) return Located(place, node, path, YAMLMismatch(node, "map").Text());
  if (place.unknown) {
    // A separate pass over the keys, because the loop below asks for known members and would never
    // see the others. A key that is not a scalar has no printable name and is listed as "?".
    for (const auto& kv : node) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      bool known = false;
      for (const Member& m : desc.members) known = known || (!key.empty() && m.spec.yaml == key);
      if (!known) place.unknown->emplace_back(LineOf(kv.first), JoinPath(path, key.empty() ? "?" : key));
    }
  }
  for (const Member& m : desc.members) {
    const YAML::Node child = node[std::string(m.spec.yaml)];
    if (!child.IsDefined()) continue;
    if (child.IsNull()) {
      // A null value resets the member: a record loses its defaults, a flag becomes unset.
      if (m.record) {
        record::Clear(*m.record, m.Get(rec));
      } else {
        m.ops->clear(m.Get(rec));
      }
      continue;
    }
    const std::string here = JoinPath(path, m.spec.yaml);
    if (m.record) {
      if (auto st = FromYAMLAt(*m.record, m.Get(rec), child, here, place); !st) return st;
      continue;
    }
    // The conversion has already stored the value when the choice is checked, so a rejected choice
    // stays in the record. Lists are not scalars and pass the choice check unexamined.
    if (auto st = m.ops->from_yaml(m.Get(rec), child); !st) return Located(place, child, here, st.error().Text());
    if (!m.spec.one_of.empty() && child.IsScalar() && !OneOf(m.spec.one_of, child.Scalar())) {
      return Located(place, child, here,
                     fmt::format("\"{}\" is not one of {}", child.Scalar(), ChoicesText(m.spec.one_of)));
    }
  }
  return {};
}

// Keys absent from the table are passed over without a report, and absent members keep their
// value. An error names the dotted path, as in "json: cannot unmarshal string into field
// database.port of type uint16".
Status FromJSONAt(const RecordDesc& desc, void* rec, const json::Value& value, const std::string& path) {
  if (!value.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into {} of type {}", JSONKind(value),
                            path.empty() ? "value" : "field " + path, desc.type));
  }
  for (const Member& m : desc.members) {
    if (m.spec.json.empty()) continue;
    auto it = value.find(std::string(m.spec.json));
    if (it == value.end()) continue;
    std::string here = JoinPath(path, m.spec.json);
    if (it->is_null()) {
      // A nested record has no ops, so JSON null leaves it as it is, whereas YAML null clears it.
      // Leaves follow json_null_resets: a list becomes absent, a number stays.
      if (m.ops && m.ops->json_null_resets) m.ops->clear(m.Get(rec));
      continue;
    }
    if (m.record) {
      if (auto st = FromJSONAt(*m.record, m.Get(rec), *it, here); !st) return st;
      continue;
    }
    if (auto st = m.ops->from_json(m.Get(rec), *it); !st) {
      std::string msg =
          fmt::format("json: cannot unmarshal {} into field {} of type {}", JSONKind(*it), here, m.ops->type_name);
      // An empty error text means that the JSON kind alone was wrong, which the message already
      // says; only a real cause, such as a time that does not parse, is appended.
      if (!st.error().Text().empty()) msg += ": " + st.error().Text();
      return Fail(msg);
    }
  }
  return {};
}

// Descends only where the JSON holds an object: {"a":{"b":{}}} clears a.b and nothing else of a.
// Empty objects inside lists are not reached, since a list is a leaf here.
void ClearGivenEmptyAt(const RecordDesc& desc, void* rec, const json::Value& value) {
  if (!value.is_object()) return;
  for (const Member& m : desc.members) {
    if (m.spec.json.empty() || !m.record) continue;
    auto it = value.find(std::string(m.spec.json));
    if (it == value.end() || !it->is_object()) continue;
    if (it->empty()) {
      record::Clear(*m.record, m.Get(rec));
      continue;
    }
    ClearGivenEmptyAt(*m.record, m.Get(rec), *it);
  }
}

// The prefix gathers one part per level: "NTA", then "NTA_DATABASE", then "NTA_DATABASE_PORT". A
// record's own tag contributes to that name only; the bare name is tried for leaves alone.
Status FromEnvAt(const RecordDesc& desc, void* rec, const std::string& prefix) {
  for (const Member& m : desc.members) {
    std::string full = Upper(Join(prefix, EnvPart(m)));
    if (m.record) {
      if (auto st = FromEnvAt(*m.record, m.Get(rec), full); !st) return st;
      continue;
    }
    std::string used = full;
    const char* value = std::getenv(full.c_str());
    // The full name has priority, even when it is set to an empty text, because only a null result
    // leads to the bare name.
    if (value == nullptr && !m.spec.env.empty()) {
      used = Upper(m.spec.env);
      value = std::getenv(used.c_str());
    }
    if (value == nullptr) {
      // An absent variable writes the default over whatever the member held. The environment
      // therefore needs a record of its own; reading straight into one loaded from a file would
      // undo the file's values.
      if (!m.spec.def.empty()) {
        if (auto st = m.ops->from_text(m.Get(rec), m.spec.def); !st) return st;
      }
      continue;
    }
    // An empty variable is converted as well: a text becomes empty, but a number fails with
    // "invalid syntax".
    if (auto st = m.ops->from_text(m.Get(rec), value); !st) {
      return Fail(fmt::format("assigning {} to {}: converting '{}' to type {}. details: {}", used, m.spec.name, value,
                              m.ops->type_name, st.error().Text()));
    }
  }
  return {};
}

void EnvNamesAt(const RecordDesc& desc, const std::string& prefix, const std::string& path,
                std::vector<record::EnvName>& out) {
  for (const Member& m : desc.members) {
    std::string full = Upper(Join(prefix, EnvPart(m)));
    std::string here = JoinPath(path, m.spec.yaml);
    if (m.record) {
      EnvNamesAt(*m.record, full, here, out);
      continue;
    }
    out.push_back({here, full, m.spec.env.empty() ? "" : Upper(m.spec.env)});
  }
}

// The members of the JSON form, in table order: those with a JSON key, less the
// omit_empty ones that are unset or whose value is null, an empty list or an empty text.
// ToJSON and WriteJSON both walk this, so that the document and its text agree.
template <typename Visit>
void EachJSONMember(const RecordDesc& desc, const void* rec, Visit&& visit) {
  for (const Member& m : desc.members) {
    if (m.spec.json.empty()) continue;
    const void* value = m.Get(rec);
    // Only leaves are left out. A nested record appears even if nothing in it is set, then as an
    // empty object or with the members that are not omitted.
    if (!m.record && m.spec.omit_empty && (!m.ops->is_set(value) || m.ops->json_empty(value))) continue;
    visit(m, value);
  }
}

}  // namespace

namespace record {

std::string SplitWords(std::string_view name) {
  std::string out;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // "HTTPPort" becomes "HTTP_Port": the second P follows a capital but precedes "o". In
  // "AccessKeyID" the final D has no successor, so "ID" stays whole. Digits count as not
  // upper-case, which gives "S3_Key" for "S3Key".
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i > 0 && upper(c)) {
      bool prev_upper = upper(name[i - 1]);
      bool next_lower = i + 1 < name.size() && !upper(name[i + 1]);
      // A capital starts a word after a lower-case letter, or as the last capital of a
      // run that a lower-case letter follows ("IDName" -> "ID", "Name").
      if (!prev_upper || next_lower) out += '_';
    }
    out += c;
  }
  return out;
}

// Defaults overwrite present values, so this belongs before any source is read. A default that
// does not convert is logged and the walk continues, leaving that member as it was.
void FillDefaults(const RecordDesc& desc, void* rec) {
  for (const Member& m : desc.members) {
    if (m.record) {
      FillDefaults(*m.record, m.Get(rec));
      continue;
    }
    if (!m.spec.def.empty()) {
      if (auto st = m.ops->from_text(m.Get(rec), m.spec.def); !st) {
        LOG_ERROR("Invalid struct field: {}", st.error().Text());
      }
    }
  }
  // Nested records were already finished by their own call; visiting them again changes nothing,
  // because only unset flags are filled.
  CleanBools(desc, rec);
}

void CleanBools(const RecordDesc& desc, void* rec) {
  for (const Member& m : desc.members) {
    if (m.record) {
      CleanBools(*m.record, m.Get(rec));
      continue;
    }
    // A flag explicitly set to false is set and stays false even where bool_def is "true". Plain
    // bools are no flags and are skipped.
    if (!m.ops->flag || m.ops->is_set(m.Get(rec))) continue;
    std::string_view def = m.spec.bool_def.empty() ? "false" : m.spec.bool_def;
    if (auto st = m.ops->from_text(m.Get(rec), def); !st) {
      LOG_ERROR("Invalid struct field: {}", st.error().Text());
    }
  }
}

namespace {

// The variable of a member that the environment holds: its full name or its own.
const char* GivenEnv(const Member& m, const std::string& full) {
  const char* value = std::getenv(full.c_str());
  if (value == nullptr && !m.spec.env.empty()) value = std::getenv(Upper(m.spec.env).c_str());
  return value;
}

void MergeGivenEnvAt(const RecordDesc& desc, void* dst, const void* src, const std::string& prefix) {
  for (const Member& m : desc.members) {
    std::string full = Upper(Join(prefix, EnvPart(m)));
    if (m.record) {
      MergeGivenEnvAt(*m.record, m.Get(dst), m.Get(src), full);
      continue;
    }
    // What Merge passes over as unset although a variable gave it: a value equal to the
    // member's zero (a quota of 0 turns it off). An empty variable, and one equal to the
    // default, still leave the file's value.
    const void* s = m.Get(src);
    // Members that are set were already decided by Merge; only zero-like values remain to be
    // examined against the variable itself.
    if (m.ops->is_set(s)) continue;
    const char* value = GivenEnv(m, full);
    if (value == nullptr || *value == '\0') continue;
    if (!m.spec.def.empty() && m.ops->to_text(s) == m.spec.def) continue;
    m.ops->assign(m.Get(dst), s);
  }
}

}  // namespace

void ClearGivenEmpty(const RecordDesc& desc, void* rec, const json::Value& given) {
  ClearGivenEmptyAt(desc, rec, given);
}

void MergeGivenEnv(const RecordDesc& desc, void* dst, const void* src, std::string_view prefix) {
  MergeGivenEnvAt(desc, dst, src, Upper(prefix));
}

// A set source value replaces the destination and an unset one leaves it. In environment mode,
// with a default of "5432", a source of 5432 does not displace 6000 from the file, but 7000 does.
void Merge(const RecordDesc& desc, void* dst, const void* src, bool env_mode) {
  for (const Member& m : desc.members) {
    if (m.record) {
      Merge(*m.record, m.Get(dst), m.Get(src), env_mode);
      continue;
    }
    void* d = m.Get(dst);
    const void* s = m.Get(src);
    // This comes before the default comparison on purpose: an optional destination with no value
    // has nothing to protect, so it takes the source even if that is only the default.
    if (m.ops->optional && !m.ops->is_set(d)) {
      m.ops->assign(d, s);
      continue;
    }
    if (!m.ops->is_set(s)) continue;
    // The environment record holds every value default whose variable is absent; such a
    // value cannot be told from no variable and must not override the file.
    if (env_mode && !m.spec.def.empty() && m.ops->to_text(s) == m.spec.def) continue;
    m.ops->assign(d, s);
  }
}

// The values in src do not matter, only which members are set. A zero number or a false plain bool
// in src counts as unset and removes nothing.
void Delete(const RecordDesc& desc, void* dst, const void* src) {
  for (const Member& m : desc.members) {
    if (m.record) {
      Delete(*m.record, m.Get(dst), m.Get(src));
      continue;
    }
    if (m.ops->is_set(m.Get(src))) m.ops->clear(m.Get(dst));
  }
}

// Flags end up unset, not false, so CleanBools has to run afterwards where readers expect a value.
void Clear(const RecordDesc& desc, void* rec) {
  for (const Member& m : desc.members) {
    if (m.record) {
      Clear(*m.record, m.Get(rec));
    } else {
      m.ops->clear(m.Get(rec));
    }
  }
}

// Overwrites the record itself, so pass a copy if the real values are still needed. An empty
// member gets the mask too, and the result does not show whether it was set. After a failure the
// members further on are still unmasked, so the status must be checked before the record is used.
Status DestroySecrets(const RecordDesc& desc, void* rec) {
  for (const Member& m : desc.members) {
    if (m.record) {
      if (auto st = DestroySecrets(*m.record, m.Get(rec)); !st) return st;
      continue;
    }
    if (m.spec.mask.empty()) continue;
    if (!m.ops->maskable) return Fail(fmt::format("cannot mask member {} of type {}", m.spec.name, m.ops->type_name));
    if (auto st = m.ops->from_text(m.Get(rec), m.spec.mask); !st) return st;
  }
  return {};
}

Status FromYAML(const RecordDesc& desc, void* rec, const YAML::Node& node, const YAMLPlace& place) {
  return FromYAMLAt(desc, rec, node, "", place);
}

std::string YAMLAt(std::string_view source, int line) {
  if (source.empty()) return fmt::format("yaml: line {}: ", line);
  return fmt::format("{}:{}: ", source, line);
}

Status FromJSON(const RecordDesc& desc, void* rec, const json::Value& value) {
  return FromJSONAt(desc, rec, value, "");
}

Status ListFromYAML(const YAML::Node& node, const RecordDesc& element, void* list, void (*resize)(void*, size_t),
                    void* (*at)(void*, size_t)) {
  if (!node.IsSequence()) return Fail(YAMLMismatch(node, "[]record"));
  // Resizing comes first because at() needs existing elements. ListAccess builds a new list, so
  // former elements are dropped, and a null item keeps its place as a default-constructed record.
  resize(list, node.size());
  size_t i = 0;
  for (const auto& item : node) {
    if (!item.IsNull()) {
      // The element's own place; the caller names the list.
      if (auto st = FromYAMLAt(element, at(list, i), item, fmt::format("[{}]", i), {}); !st) return st;
    }
    ++i;
  }
  return {};
}

Status ListFromJSON(const json::Value& value, const RecordDesc& element, void* list, void (*resize)(void*, size_t),
                    void* (*at)(void*, size_t)) {
  // The empty text lets FromJSONAt write its plain mismatch message with the list's path.
  if (!value.is_array()) return Fail("");
  resize(list, value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_null()) continue;
    // The path restarts at the element type and index, such as "T[0].key", and becomes the detail
    // after the outer message.
    if (auto st = FromJSONAt(element, at(list, i), value[i], std::string(element.type) + "[" + std::to_string(i) + "]");
        !st)
      return st;
  }
  return {};
}

json::Ordered ToJSON(const RecordDesc& desc, const void* rec) {
  json::Ordered out = json::Ordered::object();
  EachJSONMember(desc, rec, [&](const Member& m, const void* value) {
    // Recursion yields a nested object; the leaf's to_json must describe the same value as its
    // write_json, or the document and WriteJSON's text diverge.
    out[std::string(m.spec.json)] = m.record ? ToJSON(*m.record, value) : m.ops->to_json(value);
  });
  return out;
}

void WriteJSON(std::string& out, const RecordDesc& desc, const void* rec) {
  out += '{';
  bool first = true;
  EachJSONMember(desc, rec, [&](const Member& m, const void* value) {
    if (!first) out += ',';
    // Cleared inside the visitor, so omitted members produce no stray comma.
    first = false;
    json::QuoteTo(out, m.spec.json);
    out += ':';
    if (m.record) {
      WriteJSON(out, *m.record, value);
    } else {
      m.ops->write_json(out, value);
    }
  });
  out += '}';
}

std::string ToJSONText(const RecordDesc& desc, const void* rec) {
  std::string out;
  WriteJSON(out, desc, rec);
  return out;
}

Status FromEnv(const RecordDesc& desc, void* rec, std::string_view prefix) {
  return FromEnvAt(desc, rec, Upper(prefix));
}

std::vector<EnvName> EnvNames(const RecordDesc& desc, std::string_view prefix) {
  std::vector<EnvName> out;
  EnvNamesAt(desc, Upper(prefix), "", out);
  return out;
}

}  // namespace record
}  // namespace nta::config
