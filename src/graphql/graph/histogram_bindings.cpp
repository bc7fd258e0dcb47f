#include "graphql/graph/histogram_bindings.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphql/model/model.h"

namespace nta::graphql::graph {

namespace {

struct Row {
  std::string_view type;
  std::string_view field;
  FieldFn read;
};

template <typename T>
Out Obj(const std::shared_ptr<T>& r) {
  return r ? Out::Object<T>(std::shared_ptr<const T>(r)) : Out();
}
template <typename T>
Out Objects(const std::vector<std::shared_ptr<T>>& items) {
  std::vector<Out> out;
  out.reserve(items.size());
  for (const auto& e : items) out.push_back(Obj(e));
  return Out::List(std::move(out));
}
Out Text(const std::optional<std::string>& s) { return s ? Out::String(*s) : Out(); }
Out Texts(const std::optional<std::vector<std::optional<std::string>>>& names) {
  if (!names) return Out();
  std::vector<Out> out;
  out.reserve(names->size());
  for (const auto& n : *names) out.push_back(Text(n));
  return Out::List(std::move(out));
}

// A reader of one member of a record of type T.
template <typename T, typename F>
FieldFn Reader(F f) {
  return [f](const FieldCall& c) -> FieldResult { return f(c.parent.As<T>()); };
}

void Install(Bindings& b, const std::vector<Row>& rows) {
  for (const auto& r : rows) b.Bind(r.type, r.field, r.read);
}

}  // namespace

void BindHistogramTypes(Bindings& bindings) {
  using namespace model;
  Install(bindings, {
      {"GanttResponse", "items", Reader<GanttResponse>([](const GanttResponse& r) { return Objects(r.items); })},
      {"GanttItems", "name", Reader<GanttItems>([](const GanttItems& r) { return Out::String(r.name); })},
      {"GanttItems", "start", Reader<GanttItems>([](const GanttItems& r) { return MarshalTime(r.start); })},
      {"GanttItems", "stop", Reader<GanttItems>([](const GanttItems& r) { return MarshalTime(r.stop); })},
      {"HistogramResponse", "name", Reader<HistogramResponse>([](const HistogramResponse& r) { return Text(r.name); })},
      {"HistogramResponse", "bins", Reader<HistogramResponse>([](const HistogramResponse& r) { return Objects(r.bins); })},
      {"HistogramBin", "start", Reader<HistogramBin>([](const HistogramBin& r) { return MarshalTime(r.start); })},
      {"HistogramBin", "stop", Reader<HistogramBin>([](const HistogramBin& r) { return MarshalTime(r.stop); })},
      {"HistogramBin", "count", Reader<HistogramBin>([](const HistogramBin& r) { return Out::Int(r.count); })},
      {"HistogramBin", "certnames", Reader<HistogramBin>([](const HistogramBin& r) { return Texts(r.certnames); })},
      {"GroupHistogramResponse", "name",
       Reader<GroupHistogramResponse>([](const GroupHistogramResponse& r) { return Text(r.name); })},
      {"GroupHistogramResponse", "histograms",
       Reader<GroupHistogramResponse>([](const GroupHistogramResponse& r) { return Objects(r.histograms); })},
      {"GroupValueHistogramResponse", "name",
       Reader<GroupValueHistogramResponse>([](const GroupValueHistogramResponse& r) { return Text(r.name); })},
      {"GroupValueHistogramResponse", "histograms",
       Reader<GroupValueHistogramResponse>(
           [](const GroupValueHistogramResponse& r) { return Objects(r.histograms); })},
      {"ValueHistogramResponse", "function",
       Reader<ValueHistogramResponse>(
           [](const ValueHistogramResponse& r) { return r.function ? r.function->ToOut() : Out(); })},
      {"ValueHistogramResponse", "bins",
       Reader<ValueHistogramResponse>([](const ValueHistogramResponse& r) { return Objects(r.bins); })},
      {"ValueHistogramBin", "start",
       Reader<ValueHistogramBin>([](const ValueHistogramBin& r) { return MarshalTime(r.start); })},
      {"ValueHistogramBin", "stop",
       Reader<ValueHistogramBin>([](const ValueHistogramBin& r) { return MarshalTime(r.stop); })},
      // A bin that holds no value is null here ("must not be null").
      {"ValueHistogramBin", "value",
       Reader<ValueHistogramBin>([](const ValueHistogramBin& r) { return r.value.is_null() ? Out() : Out::Any(r.value); })},
      {"ValueHistogramBin", "certnames",
       Reader<ValueHistogramBin>([](const ValueHistogramBin& r) { return Texts(r.certnames); })},
  });
}

void BindSeriesTypes(Bindings& bindings) {
  using namespace model;
  Install(bindings, {
      {"FactChangeList", "facts", Reader<FactChangeList>([](const FactChangeList& r) { return Objects(r.facts); })},
      {"FactChange", "name", Reader<FactChange>([](const FactChange& r) { return Out::String(r.name); })},
      {"FactChange", "appeared", Reader<FactChange>([](const FactChange& r) { return Out::Int(r.appeared); })},
      {"FactChange", "changed", Reader<FactChange>([](const FactChange& r) { return Out::Int(r.changed); })},
      {"TimeseriesResponse", "name",
       Reader<TimeseriesResponse>([](const TimeseriesResponse& r) { return Out::String(r.name); })},
      {"TimeseriesResponse", "values",
       Reader<TimeseriesResponse>([](const TimeseriesResponse& r) { return Objects(r.values); })},
      {"TimeseriesPoint", "time", Reader<TimeseriesPoint>([](const TimeseriesPoint& r) { return MarshalTime(r.time); })},
      {"TimeseriesPoint", "value",
       Reader<TimeseriesPoint>([](const TimeseriesPoint& r) { return r.value.is_null() ? Out() : Out::Any(r.value); })},
  });
}

}  // namespace nta::graphql::graph
