#include "backends/shared/documents.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "error_utils/error_utils.h"
#include "utils/records.h"

namespace nta::backends {

const Error ErrNotStreamed = Error::Sentinel("the fact set is not an object this reader streams");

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

// The inventory folded from `inv` (the fact set's "package_inventory"; anything but a
// list, none included, is an empty one).
Result<Inventory> FoldInventoryValue(const json::Value* inv) {
  Inventory out;
  if (inv && inv->is_array()) {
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

Result<Inventory> FoldInventory(const json::Value& factset) {
  auto inv = factset.find("package_inventory");
  return FoldInventoryValue(inv == factset.end() ? nullptr : &*inv);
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

namespace {

// One member of an object of a JSON text: its key (decoded) and its value's text.
struct Span {
  std::string_view key;
  std::string_view value;
  std::string decoded;  // the key, when its text holds escapes (`key` is then empty)
};
std::string_view KeyOf(const Span& m) { return m.decoded.empty() ? m.key : std::string_view(m.decoded); }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the JSON value that starts at s[i] (just past it), or npos when no value
// nested at most `max_depth` levels starts there as the library's parser reads one (UTF-8
// aside, which the reader repairs). One pass without a tree: the members of a fact set are
// found and checked at the speed of a scan.
size_t ValueEnd(std::string_view s, size_t i, int max_depth);

// The end of the object or list that starts at s[i], its nesting and strings followed but
// nothing checked (npos when it does not end), for a member whose own members are found and
// checked by a later pass.
size_t SkipContainer(std::string_view s, size_t i) {
  constexpr size_t npos = std::string_view::npos;
  size_t depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      if (i >= s.size()) return npos;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return npos;
      if (--depth == 0) return i + 1;
    }
  }
  return npos;
}

// The members of the object that the text `s` is, in the order of the tree Parse makes of
// it (keys in byte order, the last of equal keys); nullopt when `s` is not an object's
// text as this reads it. The list's room is charged to `charge` before it grows.
// `unchecked`: the key of a member whose value is only skipped (its own members are read
// and checked by the caller).
Result<std::optional<std::vector<Span>>> MembersOf(std::string_view s, json::ByteCharge* charge,
                                                   int max_depth = json::kMaxDepth,
                                                   std::string_view unchecked = {}) {
  std::vector<Span> out;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::optional<std::vector<Span>>();
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') {
    if (SkipSpace(s, i + 1) != s.size()) return std::optional<std::vector<Span>>();
    return std::optional<std::vector<Span>>(std::move(out));
  }
  for (;;) {
    if (i >= s.size() || s[i] != '"') return std::optional<std::vector<Span>>();
    size_t key_end = ValueEnd(s, i, 1);
    if (key_end == std::string_view::npos) return std::optional<std::vector<Span>>();
    Span m;
    m.key = s.substr(i + 1, key_end - i - 2);
    if (m.key.find('\\') != std::string_view::npos || !json::ValidUTF8(m.key)) {
      auto decoded = json::Parse(s.substr(i, key_end - i));
      if (!decoded || !decoded->is_string()) return std::optional<std::vector<Span>>();
      m.decoded = decoded->get<std::string>();
      m.key = {};
    }
    i = SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::optional<std::vector<Span>>();
    i = SkipSpace(s, i + 1);
    const bool skip = !unchecked.empty() && KeyOf(m) == unchecked && i < s.size() && s[i] == '{';
    size_t end = skip ? SkipContainer(s, i) : ValueEnd(s, i, max_depth - 1);
    if (end == std::string_view::npos || end == i) return std::optional<std::vector<Span>>();
    m.value = s.substr(i, end - i);
    if (out.size() == out.capacity()) {
      NTA_TRY(json::TakeCharge(charge, json::HeapBytes(std::max<size_t>(1, 2 * out.capacity()) * sizeof(Span))));
    }
    out.push_back(std::move(m));
    i = SkipSpace(s, end);
    if (i < s.size() && s[i] == ',') {
      i = SkipSpace(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}' && SkipSpace(s, i + 1) == s.size()) break;
    return std::optional<std::vector<Span>>();
  }
  std::stable_sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return KeyOf(a) < KeyOf(b); });
  // Of equal keys the tree keeps the last.
  size_t write = 0;
  for (size_t r = 0; r < out.size(); ++r) {
    if (r + 1 < out.size() && KeyOf(out[r]) == KeyOf(out[r + 1])) continue;
    if (write != r) out[write] = std::move(out[r]);
    ++write;
  }
  out.resize(write);
  return std::optional<std::vector<Span>>(std::move(out));
}

}  // namespace

namespace {

// A dotted path of an allow filter, split as the filter splits it.
using PathKeys = std::vector<std::string>;

PathKeys SplitKeys(const std::string& line) {
  PathKeys keys;
  size_t start = 0;
  for (;;) {
    size_t dot = line.find('.', start);
    keys.push_back(line.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return keys;
    start = dot + 1;
  }
}

size_t ValueEnd(std::string_view s, size_t i, int max_depth) {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = s.size();
  auto space = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto digits = [&] {
    size_t from = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  auto string = [&] {  // at the opening quote
    for (++i; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i >= n) return false;
      switch (s[i]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u':
          if (i + 4 >= n) return false;
          for (int k = 1; k <= 4; ++k)
            if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
          i += 4;
          break;
        default: return false;
      }
    }
    return false;
  };
  auto scalar = [&] {
    if (s[i] == '"') return string();
    for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (s.substr(i, word.size()) == word) {
        i += word.size();
        return true;
      }
    }
    if (s[i] == '-') ++i;
    if (i < n && s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < n && s[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return true;
  };
  // The open containers: '{' or '['.
  std::string open;
  for (;;) {
    // A value is expected here.
    if (i >= n) return npos;
    if (s[i] == '{' || s[i] == '[') {
      if (static_cast<int>(open.size()) >= max_depth) return npos;
      open.push_back(s[i++]);
      space();
      if (i < n && s[i] == (open.back() == '{' ? '}' : ']')) {
        ++i;
        open.pop_back();
      } else if (open.back() == '{') {
        if (i >= n || s[i] != '"' || !string()) return npos;
        space();
        if (i >= n || s[i] != ':') return npos;
        ++i;
        space();
        continue;
      } else {
        continue;
      }
    } else if (!scalar()) {
      return npos;
    }
    // After a value: the end, a separator or a close.
    for (;;) {
      if (open.empty()) return i;
      space();
      if (i >= n) return npos;
      const char close = open.back() == '{' ? '}' : ']';
      if (s[i] == close) {
        ++i;
        open.pop_back();
        continue;
      }
      if (s[i] != ',') return npos;
      ++i;
      space();
      if (open.back() == '{') {
        if (i >= n || s[i] != '"' || !string()) return npos;
        space();
        if (i >= n || s[i] != ':') return npos;
        ++i;
        space();
      }
      break;
    }
  }
}

Status WriteAllowed(std::string& out, std::string_view text, const std::vector<const PathKeys*>& paths, size_t level,
                    const json::EncodeOptions& options, json::ByteCharge* charge);

// Member `m` of an object being written as `level` of the allow filter's output (each path
// longer than `level`, its keys before `level` those of the way down; null paths: no
// filter): a key a path ends at is copied whole; a key a longer path goes through becomes
// an object of what the paths allow below it; any other is skipped, still checked as JSON
// (the tree's parse requires it). The object's '{' is written before its first member.
Status WriteMember(std::string& out, const Span& m, const std::vector<const PathKeys*>* paths, size_t level,
                   bool& first, const json::EncodeOptions& options, json::ByteCharge* charge) {
  const std::string_view key = KeyOf(m);
  bool whole = !paths;
  std::vector<const PathKeys*> below;
  if (paths) {
    for (const PathKeys* p : *paths) {
      if ((*p)[level] != key) continue;
      if (p->size() == level + 1) whole = true;
      below.push_back(p);
    }
  }
  // Skipped: MembersOf checked it as JSON.
  if (!whole && below.empty()) return {};
  out += first ? '{' : ',';
  first = false;
  json::QuoteTo(out, key, options.escape_html);
  out += ':';
  if (whole) return json::Reencode(out, m.value, options);
  return WriteAllowed(out, m.value, below, level + 1, options, charge);
}

// What the paths allow of the object `text`, as the allow filter's output of the tree
// writes it (an empty object where `text` is not an object or holds none of them).
Status WriteAllowed(std::string& out, std::string_view text, const std::vector<const PathKeys*>& paths, size_t level,
                    const json::EncodeOptions& options, json::ByteCharge* charge) {
  auto members = MembersOf(text, charge);
  NTA_TRY(members);
  bool first = true;
  // Not an object (checked as JSON when its member was found): nothing of it is allowed.
  if (*members) {
    for (const auto& m : **members) NTA_TRY(WriteMember(out, m, &paths, level, first, options, charge));
  }
  if (first) out += '{';
  out += '}';
  return {};
}

// The longest filter path written from the text; a longer one is filtered on a tree.
constexpr size_t kMaxStreamedPathKeys = 64;

}  // namespace

Result<std::string> StreamCleanFacts(std::string_view raw, const filter::FieldFilter* filter,
                                     json::EncodeOptions options, size_t room, json::ByteCharge* charge) {
  // Only an allow filter of path lines is applied to the text; any other to a tree.
  std::vector<PathKeys> lines;
  if (filter) {
    auto raw_lines = filter->Raw();
    if (filter->Type() != types::kFieldFilterAllow || !raw_lines) return Fail(ErrNotStreamed);
    for (const auto& line : *raw_lines) {
      lines.push_back(SplitKeys(line));
      if (lines.back().size() > kMaxStreamedPathKeys) return Fail(ErrNotStreamed);
    }
  }
  // Every member is checked as JSON, as deep as the reader takes, as it is found: a text
  // that is not is read as a tree, which gives the reader's error.
  auto top = MembersOf(raw, charge, json::kMaxDepth, "values");
  NTA_TRY(top);
  if (!*top) return Fail(ErrNotStreamed);
  const Span* inventory = nullptr;
  const Span* values = nullptr;
  for (const auto& m : **top) {
    if (KeyOf(m) == "package_inventory") inventory = &m;
    if (KeyOf(m) == "values") values = &m;
  }
  // The inventory is small beside the values: read as a tree, counted first.
  std::optional<json::Value> inventory_tree;
  if (inventory) {
    auto parsed = json::Parse(inventory->value, charge);
    NTA_TRY(parsed);
    inventory_tree = std::move(*parsed);
  }
  NTA_ASSIGN_OR_RETURN(Inventory inv, FoldInventoryValue(inventory_tree ? &*inventory_tree : nullptr));
  inventory_tree.reset();
  if (!values) return Fail(error_utils::ErrFactsetValuesType);
  // The values' members, each checked as it is found (the object is two levels down).
  auto members = MembersOf(values->value, charge, json::kMaxDepth - 1);
  NTA_TRY(members);
  // Not an object, or not JSON: the tree says which (as the caller reads it).
  if (!*members) return Fail(ErrNotStreamed);

  // The two members the inventory adds, filtered as the values are (they are small).
  json::Value added = json::Value::object();
  added["all_packages"] = std::move(inv.all_packages);
  added["packages"] = std::move(inv.packages);
  if (filter) added = filter->Filter(std::move(added));
  std::vector<const PathKeys*> paths;
  for (const auto& p : lines) paths.push_back(&p);

  std::string out;
  out.reserve(room);
  out += '{';
  bool first = true;
  for (const auto& m : **top) {
    if (KeyOf(m) == "package_inventory") continue;
    if (!first) out += ',';
    first = false;
    json::QuoteTo(out, KeyOf(m), options.escape_html);
    out += ':';
    if (&m != values) {
      NTA_TRY(json::Reencode(out, m.value, options));
      continue;
    }
    // The values with the inventory's members put in, in the tree's order, each member as
    // the filter leaves it.
    auto next = added.begin();
    bool first_value = true;
    auto put_added = [&](std::string_view until, bool inclusive) {
      for (; next != added.end() && (next.key() < until || (inclusive && next.key() == until)); ++next) {
        out += first_value ? '{' : ',';
        first_value = false;
        json::QuoteTo(out, next.key(), options.escape_html);
        out += ':';
        json::EncodeTo(out, next.value(), options);
      }
    };
    for (const auto& v : **members) {
      const std::string_view key = KeyOf(v);
      put_added(key, false);
      // An uploaded member the inventory replaces.
      if (key == "packages" || key == "all_packages") continue;
      NTA_TRY(WriteMember(out, v, filter ? &paths : nullptr, 0, first_value, options, charge));
    }
    put_added("\xff\xff\xff\xff", true);
    if (first_value) out += '{';
    out += '}';
  }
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
