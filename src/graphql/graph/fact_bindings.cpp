#include "graphql/graph/fact_bindings.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphql/model/model.h"

namespace nta::graphql::graph {

namespace {

Out Write(const std::string& v) { return Out::String(v); }
Out Write(int64_t v) { return Out::Int(v); }
Out Write(const model::Time& t) { return model::MarshalTime(t); }
Out Write(const model::JSONData& d) { return d.ToOut(); }
Out Write(const model::Type& t) { return t.ToOut(); }
Out Write(const json::Value& v) { return v.is_null() ? Out() : Out::Any(v); }
Out Write(const model::PageInfo& p) { return Out::Object(p); }
template <typename T>
Out Write(const std::shared_ptr<T>& record) {
  return Out::Object<T>(std::shared_ptr<const T>(record));
}
template <typename T>
Out Write(const std::optional<T>& v) {
  return v ? Write(*v) : Out();
}
template <typename T>
Out Write(const std::vector<T>& items) {
  std::vector<Out> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(Write(i));
  return Out::List(std::move(out));
}

// The reader of one member of a record type.
template <typename R, auto Member>
Out Read(const Out& parent) {
  return Write(parent.As<R>().*Member);
}

using namespace model;

constexpr std::array kRows{
    OutputBinding{"Event", "name", &Read<Event, &Event::name>},
    OutputBinding{"Event", "timestamp", &Read<Event, &Event::timestamp>},
    OutputBinding{"Event", "values", &Read<Event, &Event::values>},
    OutputBinding{"Fact", "name", &Read<Fact, &Fact::name>},
    OutputBinding{"Fact", "type", &Read<Fact, &Fact::type>},
    OutputBinding{"FactChange", "name", &Read<FactChange, &FactChange::name>},
    OutputBinding{"FactChange", "appeared", &Read<FactChange, &FactChange::appeared>},
    OutputBinding{"FactChange", "changed", &Read<FactChange, &FactChange::changed>},
    OutputBinding{"FactChangeList", "facts", &Read<FactChangeList, &FactChangeList::facts>},
    OutputBinding{"TimeseriesPoint", "time", &Read<TimeseriesPoint, &TimeseriesPoint::time>},
    OutputBinding{"TimeseriesPoint", "value", &Read<TimeseriesPoint, &TimeseriesPoint::value>},
    OutputBinding{"TimeseriesResponse", "name", &Read<TimeseriesResponse, &TimeseriesResponse::name>},
    OutputBinding{"TimeseriesResponse", "values", &Read<TimeseriesResponse, &TimeseriesResponse::values>},
    OutputBinding{"FactPathConnection", "factPaths", &Read<FactPathConnection, &FactPathConnection::factPaths>},
    OutputBinding{"FactPathConnection", "pageInfo", &Read<FactPathConnection, &FactPathConnection::pageInfo>},
    OutputBinding{"PathConnection", "paths", &Read<PathConnection, &PathConnection::paths>},
    OutputBinding{"PathConnection", "pageInfo", &Read<PathConnection, &PathConnection::pageInfo>},
    OutputBinding{"PageInfo", "totalPages", &Read<PageInfo, &PageInfo::totalPages>},
    OutputBinding{"PageInfo", "currentPage", &Read<PageInfo, &PageInfo::currentPage>},
    OutputBinding{"PageInfo", "prevOffset", &Read<PageInfo, &PageInfo::prevOffset>},
    OutputBinding{"PageInfo", "nextOffset", &Read<PageInfo, &PageInfo::nextOffset>},
    OutputBinding{"PageInfo", "totalElements", &Read<PageInfo, &PageInfo::totalElements>},
    OutputBinding{"Path", "name", &Read<model::Path, &model::Path::name>},
    OutputBinding{"Path", "type", &Read<model::Path, &model::Path::type>},
    OutputBinding{"UniqueFactList", "path", &Read<UniqueFactList, &UniqueFactList::path>},
    OutputBinding{"UniqueFactList", "values", &Read<UniqueFactList, &UniqueFactList::values>},
};

}  // namespace

std::span<const OutputBinding> FactOutputBindings() { return kRows; }

void BindOutputs(Bindings& bindings, std::span<const OutputBinding> rows) {
  for (const auto& row : rows) {
    auto read = row.read;
    bindings.Bind(row.type, row.field, [read](const FieldCall& call) -> FieldResult { return read(call.parent); });
  }
}

void BindFactOutputs(Bindings& bindings) { BindOutputs(bindings, FactOutputBindings()); }

}  // namespace nta::graphql::graph
