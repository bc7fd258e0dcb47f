/*
 * Computes what a JSON object changed and lacks against a base object, rebuilds the document from
 * those two records, and turns the pair into its stored text and back. DiffDocument makes two
 * walks over the objects both sides share, one led by the document's keys and one by the
 * keystone's. ReconstructDocument applies the two records to a copy, deleting first and setting
 * second. The recursive walks throw TooDeep when the stack runs low, and both entry points turn
 * that into a failed Result.
 */
#include "diff/diff.h"

#include "platform/stack/stack.h"

namespace nta::diff {
namespace {

// Thrown by the walks below when the stack has no room for one more level of a document.
struct TooDeep {};

// Both functions walk the nested-object skeleton the two documents share; a value that is
// not an object on both sides is compared (or recorded) as a whole.
json::Value computeChanged(const json::Value& base, const json::Value& document) {
  if (stack::Exhausted()) throw TooDeep{};
  json::Value result = json::Value::object();
  for (auto it = document.begin(); it != document.end(); ++it) {
    auto b = base.find(it.key());
    if (b != base.end() && b->is_object() && it->is_object()) {
      // Recorded even when nothing inside differs: {"b":{"c":2}} against itself gives {"b":{}},
      // which changes nothing when it is merged back.
      result[it.key()] = computeChanged(*b, *it);
    } else if (b == base.end() || !json::Equal(*b, *it)) {
      // Absence is tested by key, not by value, so a new key holding null is still recorded:
      // {"a":1} to {"a":1,"n":null} gives {"n":null}.
      result[it.key()] = json::Copy(*it);
    }
  }
  return result;
}

json::Value computeMissing(const json::Value& base, const json::Value& document) {
  if (stack::Exhausted()) throw TooDeep{};
  json::Value result = json::Value::object();
  for (auto it = base.begin(); it != base.end(); ++it) {
    auto d = document.find(it.key());
    if (d == document.end()) {
      // The marker must not be an object: removeMissing recurses into objects and erases the key
      // for anything else, even when the keystone holds a whole object there.
      result[it.key()] = true;
    } else if (it->is_object() && d->is_object()) {
      // A key whose value stopped being an object gets no entry here. For {"o":{"x":1}} to {"o":7}
      // the changed record alone replaces the value.
      result[it.key()] = computeMissing(*it, *d);
    }
  }
  return result;
}

void removeMissing(json::Value& copy, const json::Value& missing) {
  if (stack::Exhausted()) throw TooDeep{};
  for (auto it = missing.begin(); it != missing.end(); ++it) {
    auto c = copy.find(it.key());
    if (c != copy.end() && c->is_object() && it->is_object()) {
      removeMissing(*c, *it);
    } else if (c != copy.end()) {
      copy.erase(c);
    }
  }
}

void editChanged(json::Value& copy, const json::Value& changed) {
  if (stack::Exhausted()) throw TooDeep{};
  for (auto it = changed.begin(); it != changed.end(); ++it) {
    auto c = copy.find(it.key());
    if (c != copy.end() && c->is_object() && it->is_object()) {
      editChanged(*c, *it);
    } else {
      // Reached when the key is new or either side is not an object, so the value is replaced
      // whole instead of merged.
      copy[it.key()] = json::Copy(*it);
    }
  }
}

}  // namespace

Result<DiffedDocument> DiffDocument(const json::Value& keystone, const json::Value& document) {
  if (!keystone.is_object() || !document.is_object()) {
    return Fail("diff: keystone and document must be JSON objects");
  }
  DiffedDocument out;
  try {
    out.Changed = computeChanged(keystone, document);
    out.Missing = computeMissing(keystone, document);
  } catch (const TooDeep&) {
    return Fail("diff: document nested too deeply");
  }
  return out;
}

Result<json::Value> ReconstructDocument(const json::Value& keystone, const std::string& /*target_link*/,
                                        const json::Value& changed, const json::Value& missing) {
  if (!keystone.is_object() || !changed.is_object() || !missing.is_object()) {
    return Fail("diff: keystone, changed and missing must be JSON objects");
  }
  json::Value copy = json::Copy(keystone);  // deep copy: the keystone may be shared (keystone cache)
  try {
    // Removal has to come first. With keystone {"a":1}, missing {"a":true} and changed {"a":2} the
    // result is {"a":2}; the other order would delete the new value.
    removeMissing(copy, missing);
    editChanged(copy, changed);
  } catch (const TooDeep&) {
    return Fail("diff: document nested too deeply");
  }
  return copy;
}

std::string EncodeDiffed(const DiffedDocument& doc) {
  const json::EncodeOptions opts{.escape_html = true};
  // The text is put together by hand so that the three members keep this order whatever order a
  // JSON object would give them.
  std::string out = "{\"target_link\":";
  json::QuoteTo(out, doc.TargetLink, true);
  out += ",\"changed\":";
  json::EncodeTo(out, doc.Changed, opts);
  out += ",\"missing\":";
  json::EncodeTo(out, doc.Missing, opts);
  out += '}';
  return out;
}

std::optional<DiffedDocument> AsDiffedDocument(const json::Value& stored) {
  // Size three together with the three lookups below means exactly these keys, so a document that
  // merely contains them among others is not taken for a difference.
  if (!stored.is_object() || stored.size() != 3) return std::nullopt;
  auto link = stored.find("target_link");
  auto changed = stored.find("changed");
  auto missing = stored.find("missing");
  if (link == stored.end() || changed == stored.end() || missing == stored.end()) return std::nullopt;
  if (!link->is_string() || !changed->is_object() || !missing->is_object()) return std::nullopt;
  return DiffedDocument{link->get<std::string>(), json::Copy(*changed), json::Copy(*missing)};
}

}  // namespace nta::diff
