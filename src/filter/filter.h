// Field filters: keep (allow) or remove (deny) dotted attribute paths of a document.
//
// A path line has no escaping: every "." separates two keys. Filters are immutable once
// built and may be shared between tasks; the deny filter changes the document it is
// handed (pass it by move when the caller's copy is not needed).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "types/ids.h"

namespace nta::filter {

using Document = json::Value;
using types::FieldFilterType;

class FieldFilter {
 public:
  virtual ~FieldFilter() = default;
  virtual Document Filter(Document document) const = 0;
  // A copy of the lines the filter was made from (nullopt when none were given).
  virtual std::optional<std::vector<std::string>> Raw() const = 0;
  virtual FieldFilterType Type() const = 0;
};

// An allow filter when `type` is exactly "allow"; a deny filter for any other text.
std::shared_ptr<const FieldFilter> NewFilter(std::optional<std::vector<std::string>> lines, std::string_view type);

// A filter together with the document type and filter kind it was made for.
class DocumentFilter : public FieldFilter {
 public:
  DocumentFilter() = default;
  DocumentFilter(types::DocType doc_type, types::FilterConfigType config_type,
                 std::shared_ptr<const FieldFilter> filter)
      : DocType(std::move(doc_type)), FilterConfigType(config_type), Filter_(std::move(filter)) {}

  types::DocType DocType;
  types::FilterConfigType FilterConfigType = types::FilterConfigType::Facts;
  std::shared_ptr<const FieldFilter> Filter_;  // may be null: then documents pass unchanged

  Document Filter(Document document) const override {
    return Filter_ ? Filter_->Filter(std::move(document)) : document;
  }
  std::optional<std::vector<std::string>> Raw() const override {
    return Filter_ ? Filter_->Raw() : std::nullopt;
  }
  FieldFilterType Type() const override { return Filter_ ? Filter_->Type() : FieldFilterType(); }
};

}  // namespace nta::filter
