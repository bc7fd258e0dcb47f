#include "backends/backend.h"

namespace nta::backends {

uint64_t ParsedDocumentBytes(const json::Value& value) {
  // What the library's containers allocate, near enough to bound memory: a value is
  // sizeof(json::Value) in its parent, an object member a tree node besides, a text its
  // buffer when it outgrows the string's own room. The values still to count wait in a
  // list, not the call stack: a document nests as deep as its reader allowed.
  constexpr uint64_t kNode = 4 * sizeof(void*);
  auto text = [](const std::string& s) -> uint64_t { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  uint64_t total = 0;
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value& v = *pending.back();
    pending.pop_back();
    switch (v.type()) {
      case json::Value::value_t::object:
        total += sizeof(json::Value::object_t);
        for (const auto& [key, member] : v.get_ref<const json::Value::object_t&>()) {
          total += kNode + sizeof(std::string) + sizeof(json::Value) + text(key);
          if (member.is_structured() || member.is_string()) pending.push_back(&member);
        }
        break;
      case json::Value::value_t::array: {
        const auto& items = v.get_ref<const json::Value::array_t&>();
        total += sizeof(json::Value::array_t) + items.capacity() * sizeof(json::Value);
        for (const auto& item : items) {
          if (item.is_structured() || item.is_string()) pending.push_back(&item);
        }
        break;
      }
      case json::Value::value_t::string:
        total += sizeof(std::string) + text(v.get_ref<const std::string&>());
        break;
      default:
        break;
    }
  }
  return total;
}

std::shared_ptr<const ParsedDocument> ParseDocument(std::string_view raw) {
  auto doc = std::make_shared<ParsedDocument>(ParsedDocument{json::Parse(raw), 0});
  if (doc->value) doc->bytes = sizeof(json::Value) + ParsedDocumentBytes(*doc->value);
  return doc;
}

std::shared_ptr<const ParsedDocument> ParseDocument(std::string_view raw, uint64_t bytes) {
  return std::make_shared<ParsedDocument>(ParsedDocument{json::Parse(raw), bytes});
}

std::shared_ptr<const ParsedDocument> DocumentOf(const DataUploadRequest& request) {
  if (request.Parsed) return request.Parsed;
  if (!request.Charge) return ParseDocument(request.RawData);
  // The tree is counted in the request's charge before it is built.
  auto doc = std::make_shared<ParsedDocument>(ParsedDocument{json::Parse(request.RawData, request.Charge), 0});
  if (doc->value) doc->bytes = sizeof(json::Value) + ParsedDocumentBytes(*doc->value);
  return doc;
}

}  // namespace nta::backends
