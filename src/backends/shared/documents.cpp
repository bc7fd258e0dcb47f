#include "backends/shared/documents.h"

#include <array>

#include "error_utils/error_utils.h"
#include "utils/records.h"

namespace nta::backends {
void NumbersToDouble(json::Value& v) {
  // The values still to visit in a list, not the call stack: a document nests as deep as
  // its reader allowed.
  std::vector<json::Value*> pending{&v};
  while (!pending.empty()) {
    json::Value& at = *pending.back();
    pending.pop_back();
    if (at.is_number_integer() || at.is_number_unsigned()) {
      at = at.get<double>();
    } else if (at.is_structured()) {
      for (auto& child : at) pending.push_back(&child);
    }
  }
}

std::string DocumentTime(const std::optional<time::Time>& t) {
  return t ? t->FormatTrimmed() : std::string("0001-01-01T00:00:00Z");
}

namespace {

// What CleanFacts adds to "values": the inventory folded, checked as CleanFacts checks it.
struct Inventory {
  json::Value packages = json::Value::object();
  json::Value all_packages = json::Value::array();
};

Result<Inventory> FoldInventory(const json::Value& factset) {
  Inventory out;
  auto inv = factset.find("package_inventory");
  if (inv != factset.end() && inv->is_array()) {
    auto& all = out.all_packages.get_ref<json::Value::array_t&>();
    all.reserve(inv->size());
    for (const auto& entry : *inv) {
      if (!entry.is_array() || entry.size() < 3 || !entry[0].is_string() || !entry[1].is_string() ||
          !entry[2].is_string()) {
        return Fail(error_utils::ErrPackageLayout);
      }
      std::string name = utils::CleanName(entry[0].get_ref<const std::string&>());
      const auto& provider = entry[2].get_ref<const std::string&>();
      json::Value& by_provider = out.packages[provider];
      by_provider[name] = entry[1];
      all.emplace_back(std::move(name));
    }
  }
  return out;
}

// The fact set's "values" object, checked as CleanFacts checks it (after the inventory).
Result<const json::Value*> ValuesOf(const json::Value& factset) {
  auto values = factset.find("values");
  if (values == factset.end() || !values->is_object()) return Fail(error_utils::ErrFactsetValuesType);
  return &*values;
}

// The members CleanFacts sets in "values", in byte order ("all_packages" < "packages").
struct Added {
  std::string_view key;
  const json::Value* value;
};

// Calls f(key, value) for each member of `object` with `added` put in, in byte order of
// the keys, as the object CleanFacts makes iterates them.
template <typename F>
void MergedMembers(const json::Value& object, const std::array<Added, 2>& added, F&& f) {
  size_t next = 0;
  for (const auto& [key, member] : object.get_ref<const json::Value::object_t&>()) {
    while (next < added.size() && added[next].key < key) {
      f(added[next].key, *added[next].value);
      ++next;
    }
    if (next < added.size() && added[next].key == key) {
      f(added[next].key, *added[next].value);
      ++next;
      continue;
    }
    f(std::string_view(key), member);
  }
  for (; next < added.size(); ++next) f(added[next].key, *added[next].value);
}

}  // namespace

void AppendLeafPaths(const json::Value& object, std::string& prefix, std::vector<std::string>& out) {
  // The objects open on the way down are kept in a list, each with its next member and the
  // length of the prefix before its own key: a fact set nests as deep as its reader allowed.
  struct Open {
    json::Value::object_t::const_iterator next, end;
    size_t mark;
  };
  const auto& top = object.get_ref<const json::Value::object_t&>();
  std::vector<Open> open{{top.begin(), top.end(), prefix.size()}};
  while (!open.empty()) {
    Open& o = open.back();
    if (o.next == o.end) {
      prefix.resize(o.mark);
      open.pop_back();
      if (!open.empty()) prefix.resize(open.back().mark);
      continue;
    }
    const auto& [key, value] = *o.next++;
    prefix.resize(o.mark);
    if (!prefix.empty()) prefix += '.';
    prefix += key;
    if (value.is_object()) {
      const auto& members = value.get_ref<const json::Value::object_t&>();
      open.push_back({members.begin(), members.end(), prefix.size()});  // o is not used after it
    } else {
      out.push_back(prefix);
    }
  }
}

Result<json::Value> CleanFacts(json::Value factset, const filter::FieldFilter* filter) {
  if (!factset.is_object()) return Fail(error_utils::ErrFactsetValuesType);
  NTA_ASSIGN_OR_RETURN(Inventory inv, FoldInventory(factset));
  auto values = factset.find("values");
  if (values == factset.end() || !values->is_object()) return Fail(error_utils::ErrFactsetValuesType);
  (*values)["packages"] = std::move(inv.packages);
  (*values)["all_packages"] = std::move(inv.all_packages);
  factset.erase("package_inventory");
  if (filter) {
    json::Value filtered = filter->Filter(std::move(*values));
    factset["values"] = std::move(filtered);
  }
  return factset;
}

Result<std::string> EncodeCleanFacts(const json::Value& factset, const filter::FieldFilter* filter,
                                     json::EncodeOptions options, size_t room) {
  if (!factset.is_object()) return Fail(error_utils::ErrFactsetValuesType);
  NTA_ASSIGN_OR_RETURN(Inventory inv, FoldInventory(factset));
  NTA_ASSIGN_OR_RETURN(const json::Value* values, ValuesOf(factset));
  const std::array<Added, 2> added{Added{"all_packages", &inv.all_packages}, Added{"packages", &inv.packages}};
  std::optional<json::Value> filtered;
  if (filter) {
    // The filter takes the values by value: only they are copied.
    json::Value cleaned = json::Copy(*values);
    cleaned["packages"] = std::move(inv.packages);
    cleaned["all_packages"] = std::move(inv.all_packages);
    filtered = filter->Filter(std::move(cleaned));
  }
  std::string out;
  out.reserve(room);
  bool first = true;
  auto member = [&](std::string_view key) {
    out += first ? '{' : ',';
    first = false;
    json::QuoteTo(out, key, options.escape_html);
    out += ':';
  };
  for (const auto& [key, value] : factset.get_ref<const json::Value::object_t&>()) {
    if (key == "package_inventory") continue;
    member(key);
    if (key != "values") {
      json::EncodeTo(out, value, options);
    } else if (filtered) {
      json::EncodeTo(out, *filtered, options);
    } else {
      bool first_value = true;
      MergedMembers(*values, added, [&](std::string_view k, const json::Value& v) {
        out += first_value ? '{' : ',';
        first_value = false;
        json::QuoteTo(out, k, options.escape_html);
        out += ':';
        json::EncodeTo(out, v, options);
      });
      // "values" always holds the two added members.
      out += '}';
    }
  }
  if (first) out += '{';
  out += '}';
  return out;
}

Result<std::vector<std::string>> CleanFactsLeafPaths(const json::Value& factset) {
  if (!factset.is_object()) return Fail(error_utils::ErrFactsetValuesType);
  NTA_ASSIGN_OR_RETURN(Inventory inv, FoldInventory(factset));
  NTA_ASSIGN_OR_RETURN(const json::Value* values, ValuesOf(factset));
  const std::array<Added, 2> added{Added{"all_packages", &inv.all_packages}, Added{"packages", &inv.packages}};
  std::vector<std::string> out;
  std::string prefix;
  MergedMembers(*values, added, [&](std::string_view key, const json::Value& v) {
    prefix.assign(key);
    if (v.is_object()) {
      AppendLeafPaths(v, prefix, out);
    } else {
      out.push_back(prefix);
    }
  });
  return out;
}

json::Ordered CleanReport(types::Report& report, const time::Time& t, const filter::FieldFilter* filter) {
  json::Value values = report.Deflatten();
  if (filter) values = filter->Filter(std::move(values));
  json::Ordered out = json::Ordered::object();
  out["values"] = json::ToOrdered(values);
  out["producer_timestamp"] = t.FormatTrimmed();
  out["certname"] = report.Certname;
  return out;
}

Result<Event> DecodeEvent(std::string_view text) {
  auto parsed = json::Parse(text);
  NTA_TRY(parsed);
  return DecodeEventJSON(*parsed);
}

Result<Event> DecodeEventJSON(const json::Value& v) {
  Event e;
  if (v.is_null()) return e;
  if (!v.is_object()) return Fail(fmt::format("cannot decode event: must be an object, got {}", v.type_name()));
  if (auto it = v.find("certname"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("cannot decode event: field \"certname\" must be a text");
    e.Certname = it->get<std::string>();
  }
  if (auto it = v.find("producer_timestamp"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("cannot decode event: field \"producer_timestamp\" must be RFC 3339 text");
    auto t = time::Time::Parse(it->get_ref<const std::string&>());
    NTA_TRY_WRAP(t, "cannot decode event: field \"producer_timestamp\"");
    e.ProducerTimestamp = *t;
  }
  if (auto it = v.find("values"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("cannot decode event: field \"values\" must be an object");
    e.Values = json::Copy(*it);
  }
  return e;
}

std::string EncodeEvent(const Event& event) {
  json::Ordered out = json::Ordered::object();
  out["certname"] = event.Certname;
  out["producer_timestamp"] = DocumentTime(event.ProducerTimestamp);
  if (event.Values) {
    json::Value values = json::Copy(*event.Values);
    NumbersToDouble(values);
    out["values"] = json::ToOrdered(values);
  } else {
    out["values"] = nullptr;
  }
  return json::Encode(out, {.escape_html = true});
}

}  // namespace nta::backends
