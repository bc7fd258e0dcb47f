/*
 * Builds allow and deny filters from dotted paths and applies them to JSON documents. NewFilter
 * picks the kind; the shared base splits each line into keys once, at construction, and Filter
 * then walks the document key by key for each path. The allow filter builds a new document beside
 * the input, while the deny filter erases from the value it was handed and returns it.
 */
#include "filter/filter.h"

namespace nta::filter {

namespace {

// The result has at least one key: "" gives one empty key, and "a..b" gives "a", "" and "b". The
// filters rely on this to reach a last key.
std::vector<std::string> SplitPath(const std::string& line) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (true) {
    size_t dot = line.find('.', start);
    if (dot == std::string::npos) {
      keys.push_back(line.substr(start));
      return keys;
    }
    keys.push_back(line.substr(start, dot - start));
    start = dot + 1;
  }
}

class fieldFilter : public FieldFilter {
 public:
  fieldFilter(FieldFilterType type, std::optional<std::vector<std::string>> raw)
      : filterType_(std::move(type)), raw_(std::move(raw)) {
    // Reads the member, because the parameter has been moved from by now. Without lines there are
    // no paths: allow then returns an empty object and deny the whole input.
    if (raw_)
      for (const auto& line : *raw_) filters_.push_back(SplitPath(line));
  }
  std::optional<std::vector<std::string>> Raw() const override { return raw_; }
  FieldFilterType Type() const override { return filterType_; }

 protected:
  FieldFilterType filterType_;
  std::optional<std::vector<std::string>> raw_;
  std::vector<std::vector<std::string>> filters_;
};

class allowFieldFilter final : public fieldFilter {
 public:
  using fieldFilter::fieldFilter;

  Document Filter(Document input) const override {
    Document output = Document::object();
    if (!input.is_object()) return output;
    for (const auto& path : filters_) {
      // source and target go down in step, and both start again at the top for the next path,
      // which is how several paths merge into one output.
      const Document* source = &input;
      Document* target = &output;
      for (size_t i = 0; i < path.size(); ++i) {
        const std::string& key = path[i];
        auto it = source->find(key);
        if (it == source->end()) break;
        if (i + 1 == path.size()) {
          (*target)[key] = json::Copy(*it);  // the library's copy recurses once per level
          break;
        }
        auto existing = target->find(key);
        if (existing == target->end()) {
          existing = target->emplace(key, Document::object()).first;
        } else if (!existing->is_object()) {
          // An earlier path has already copied a plain value here, and it stays as it is.
          break;
        }
        // Tested after the target object was made, so "os.release.major" on {"os":{"release":"x"}}
        // leaves {"os":{"release":{}}}.
        if (!it->is_object()) break;
        source = &*it;
        target = &*existing;
      }
    }
    return output;
  }
};

class denyFieldFilter final : public fieldFilter {
 public:
  using fieldFilter::fieldFilter;

  Document Filter(Document input) const override {
    if (!input.is_object()) return input;
    for (const auto& path : filters_) {
      Document* object = &input;
      for (size_t i = 0; i < path.size(); ++i) {
        auto it = object->find(path[i]);
        if (it == object->end()) break;
        if (i + 1 == path.size()) {
          // Only the last key is erased. Its parent stays even when that empties it, and the
          // iterator must not be used afterwards.
          object->erase(it);
          break;
        }
        if (!it->is_object()) break;
        object = &*it;
      }
    }
    return input;
  }
};

std::shared_ptr<const FieldFilter> newFilterFromLines(std::optional<std::vector<std::string>> lines) {
  return std::make_shared<allowFieldFilter>(FieldFilterType(types::kFieldFilterAllow), std::move(lines));
}

std::shared_ptr<const FieldFilter> newInvertedFilterFromLines(std::optional<std::vector<std::string>> lines) {
  return std::make_shared<denyFieldFilter>(FieldFilterType(types::kFieldFilterDeny), std::move(lines));
}

}  // namespace

std::shared_ptr<const FieldFilter> NewFilter(std::optional<std::vector<std::string>> lines, std::string_view type) {
  if (type == types::kFieldFilterAllow) return newFilterFromLines(std::move(lines));
  return newInvertedFilterFromLines(std::move(lines));
}

}  // namespace nta::filter
