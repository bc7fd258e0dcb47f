// Difference of a JSON document against a base document (the keystone) and its inverse.
//
// The archive keeps each node's first document whole and stores every document as the
// keys that changed and the keys that went missing relative to it. Lists are never
// split: any change inside a list records the whole list.
#pragma once

#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace nta::diff {

struct DiffedDocument {
  std::string TargetLink;  // name of the keystone object; set by the archive
  json::Value Changed = json::Value::object();
  json::Value Missing = json::Value::object();
};

// What `document` changed and lacks relative to `keystone`. Both must be JSON objects.
// Neither input is changed; TargetLink comes back empty.
Result<DiffedDocument> DiffDocument(const json::Value& keystone, const json::Value& document);

// The document that `changed` and `missing` describe relative to `keystone`. The keystone
// is not changed and the target link plays no part in the result.
Result<json::Value> ReconstructDocument(const json::Value& keystone, const std::string& target_link,
                                        const json::Value& changed, const json::Value& missing);

// The stored form: {"target_link":…,"changed":…,"missing":…} in that order, with <, > and &
// escaped like every stored document body. "changed" and "missing" mirror the document's
// objects one level below the form's own: a reader allows this many levels more than the
// deepest document the archive takes.
inline constexpr int kStoredFormLevels = 1;
std::string EncodeDiffed(const DiffedDocument& doc);

// A stored object is a difference only when it is an object with exactly the three keys,
// "target_link" a text and "changed" and "missing" objects; anything else is a document
// of its own and gives nullopt.
std::optional<DiffedDocument> AsDiffedDocument(const json::Value& stored);

}  // namespace nta::diff
