/*
 * Converts tenant records to ordered JSON and back. The ToJSON overloads build a document, with
 * Opt turning empty optionals into null, and EncodeTo writes a Region as text directly. The
 * decoders first require an object, then let a Reader fill a fresh record member by member. The
 * Reader remembers the first failure and skips later reads, so a decoder asks Done once before it
 * returns the record. Nested lists and maps are decoded by the decoder of their element type.
 */
#include "types/records.h"

#include "platform/json/writer.h"

namespace nta::types {

namespace {

json::Ordered Opt(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }
json::Ordered Opt(const std::optional<bool>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }
json::Ordered Opt(const std::optional<time::Time>& v) {
  return v ? json::Ordered(v->FormatTrimmed()) : json::Ordered(nullptr);
}
// An empty list that was filled stays [], distinct from the null of one never filled.
json::Ordered Opt(const std::optional<std::vector<std::string>>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

// Field readers: absent or null members leave the target as it is.
struct Reader {
  const json::Value& j;
  // Once set, this makes Get return null for every later member, so the error reported is that of
  // the first bad member in reading order.
  std::optional<Error> err;

  const json::Value* Get(const char* key) {
    if (err) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Returns void, so the void readers can write "return Fail(...)" to record the error and leave
  // in one step.
  void Fail(const char* key, const char* want) {
    if (!err) err = Error(fmt::format("json: member \"{}\" is not {}", key, want));
  }
  void Text(const char* key, std::string& out) {
    if (auto* v = Get(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else Fail(key, "a string");
    }
  }
  // The first Get separates an absent member, which leaves the optional empty, from a present one.
  // The std::string overload then checks the type, and out is assigned only if that set no error.
  void Text(const char* key, std::optional<std::string>& out) {
    std::string s;
    if (Get(key)) {
      Text(key, s);
      if (!err) out = s;
    }
  }
  // Assigns out in every case: an absent, null or wrongly typed member gives the empty ID. The
  // decoders pass newly made records, whose ID is empty anyway.
  void Id(const char* key, ID& out) {
    std::string s;
    Text(key, s);
    out = ID(s);
  }
  void Bool(const char* key, std::optional<bool>& out) {
    if (auto* v = Get(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else Fail(key, "a boolean");
    }
  }
  void TimeAt(const char* key, time::Time& out) {
    if (auto* v = Get(key)) {
      if (!v->is_string()) return Fail(key, "a time");
      auto t = time::Time::Parse(v->get<std::string>());
      // A string that does not parse gets its own message, apart from that for a value of another
      // type.
      if (!t) return Fail(key, "an RFC 3339 time");
      out = *t;
    }
  }
  void TimeAt(const char* key, std::optional<time::Time>& out) {
    if (Get(key)) {
      time::Time t;
      TimeAt(key, t);
      if (!err) out = t;
    }
  }
  void Texts(const char* key, std::optional<std::vector<std::string>>& out) {
    if (auto* v = Get(key)) {
      if (!v->is_array()) return Fail(key, "a list");
      // Collected in a local list, so a wrong element halfway, as in ["a", 5], leaves out
      // untouched instead of half filled.
      std::vector<std::string> list;
      for (const auto& e : *v) {
        if (!e.is_string()) return Fail(key, "a list of strings");
        list.push_back(e.get<std::string>());
      }
      out = std::move(list);
    }
  }
  Status Done() const {
    if (err) return std::unexpected(*err);
    return {};
  }
};

// Needed before any Reader: find on a JSON value that is not an object reports the key as absent,
// so a number or a list would otherwise decode as an empty record.
Status RequireObject(const json::Value& j) {
  if (!j.is_object()) return Fail("json: value is not an object");
  return {};
}

}  // namespace

json::Ordered ToJSON(const Organization& v) {
  // nlohmann makes an object from a list of pairs that begin with strings, and the ordered kind
  // writes the members in this order.
  return json::Ordered{{"ID", v.ID.String()},
                       {"Name", v.Name},
                       {"Description", v.Description},
                       {"Created", v.Created.FormatTrimmed()}};
}

json::Ordered ToJSON(const Region& v) {
  return json::Ordered{{"id", v.ID.String()},
                       {"created", v.Created.FormatTrimmed()},
                       {"description", Opt(v.Description)},
                       {"name", Opt(v.Name)}};
}

// Must stay in step with ToJSON(const Region&): the member order, the null for empty optionals and
// the time format are repeated here by hand, so a member added there has to be added here too.
void EncodeTo(std::string& out, const Region& v) {
  const std::string created = v.Created.FormatTrimmed();
  json::TextWriter w(out);
  auto text = [&](const std::optional<std::string>& t) {
    if (t)
      w.Quote(*t);
    else
      w.Put("null");
  };
  // The fixed pieces carry the braces, commas and keys unescaped; values go through Quote, which
  // adds their quotation marks and escapes.
  w.Put(R"({"id":)");
  w.Quote(v.ID.String());
  w.Put(R"(,"created":)");
  w.Quote(created);
  w.Put(R"(,"description":)");
  text(v.Description);
  w.Put(R"(,"name":)");
  text(v.Name);
  w.Put('}');
}

json::Ordered ToJSON(const Proxy& v) {
  return json::Ordered{{"id", v.ID.String()},          {"created", v.Created.FormatTrimmed()},
                       {"token_created_at", Opt(v.TokenCreatedAt)}, {"name", Opt(v.Name)},
                       {"active", Opt(v.Active)},      {"description", Opt(v.Description)}};
}

json::Ordered ToJSON(const Role& v) { return json::Ordered{{"id", v.ID.String()}, {"name", v.Name}}; }

json::Ordered ToJSON(const User& v) {
  // Starts as null and becomes an array only when Roles is filled, so a user with an empty role
  // list shows [] and not null.
  json::Ordered roles(nullptr);
  if (v.Roles) {
    roles = json::Ordered::array();
    for (const auto& r : *v.Roles) roles.push_back(ToJSON(r));
  }
  return json::Ordered{{"name", v.Name}, {"email", v.Email}, {"id", v.ID.String()}, {"roles", roles}};
}

json::Ordered ToJSON(const Grouping& v) {
  return json::Ordered{{"keywords", Opt(v.Keywords)}, {"certnames", Opt(v.Certnames)}};
}

json::Ordered ToJSON(const AutogroupingOutput& v) {
  json::Ordered groups(nullptr);
  if (v.Groups) {
    groups = json::Ordered::object();
    for (const auto& [name, g] : *v.Groups) groups[name] = ToJSON(g);  // std::map: byte order
  }
  return json::Ordered{{"groups", groups}};
}

Result<Organization> OrganizationFromJSON(const json::Value& j) {
  NTA_TRY(RequireObject(j));
  Organization v;
  // The Reader holds a reference to j, which outlives it here, and starts with no error.
  Reader r{j, {}};
  r.Id("ID", v.ID);
  r.Text("Name", v.Name);
  r.Text("Description", v.Description);
  r.TimeAt("Created", v.Created);
  // The reads above return nothing, so without this check a wrongly typed member would give a
  // partly filled record as a success.
  NTA_TRY(r.Done());
  return v;
}

Result<Region> RegionFromJSON(const json::Value& j) {
  NTA_TRY(RequireObject(j));
  Region v;
  Reader r{j, {}};
  r.Id("id", v.ID);
  r.TimeAt("created", v.Created);
  r.Text("description", v.Description);
  r.Text("name", v.Name);
  NTA_TRY(r.Done());
  return v;
}

Result<Proxy> ProxyFromJSON(const json::Value& j) {
  NTA_TRY(RequireObject(j));
  Proxy v;
  Reader r{j, {}};
  r.Id("id", v.ID);
  r.TimeAt("created", v.Created);
  r.TimeAt("token_created_at", v.TokenCreatedAt);
  r.Text("name", v.Name);
  r.Bool("active", v.Active);
  r.Text("description", v.Description);
  NTA_TRY(r.Done());
  return v;
}

Result<Role> RoleFromJSON(const json::Value& j) {
  NTA_TRY(RequireObject(j));
  Role v;
  Reader r{j, {}};
  r.Id("id", v.ID);
  r.Text("name", v.Name);
  NTA_TRY(r.Done());
  return v;
}

Result<User> UserFromJSON(const json::Value& j) {
  NTA_TRY(RequireObject(j));
  User v;
  Reader r{j, {}};
  r.Text("name", v.Name);
  r.Text("email", v.Email);
  r.Id("id", v.ID);
  NTA_TRY(r.Done());
  // The Reader has no method for lists of records, so roles are handled here. Absent or null
  // leaves Roles empty, while [] gives a filled, empty list.
  if (auto it = j.find("roles"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: member \"roles\" is not a list");
    std::vector<Role> roles;
    for (const auto& e : *it) {
      // One bad role fails the whole user; none is skipped. v.Roles is set after the loop, once
      // the whole list has been read.
      auto role = RoleFromJSON(e);
      NTA_TRY(role);
      roles.push_back(std::move(*role));
    }
    v.Roles = std::move(roles);
  }
  return v;
}

Result<Grouping> GroupingFromJSON(const json::Value& j) {
  NTA_TRY(RequireObject(j));
  Grouping v;
  Reader r{j, {}};
  r.Texts("keywords", v.Keywords);
  r.Texts("certnames", v.Certnames);
  NTA_TRY(r.Done());
  return v;
}

Result<AutogroupingOutput> AutogroupingOutputFromJSON(const json::Value& j) {
  NTA_TRY(RequireObject(j));
  AutogroupingOutput v;
  if (auto it = j.find("groups"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: member \"groups\" is not an object");
    std::map<std::string, Grouping> groups;
    for (const auto& [name, g] : it->items()) {
      // A null group is an error, since RequireObject refuses it, although a null "groups" member
      // is accepted and leaves Groups empty.
      auto grouping = GroupingFromJSON(g);
      // Puts the group's name into the error, because the inner message names just the member,
      // such as "keywords".
      NTA_TRY_WRAP(grouping, "group \"{}\"", name);
      groups.emplace(name, std::move(*grouping));
    }
    v.Groups = std::move(groups);
  }
  return v;
}

}  // namespace nta::types
