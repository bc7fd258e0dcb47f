/*
 * Adapts the typed operations of the query and mutation resolvers to the single function shape the
 * engine calls. BindRootFields lists the fields as rows; RootField turns a row into a closure plus
 * the argument names it reads, with the parameter types checked against the resolver when
 * compiling. When the engine calls such a closure, raw arguments pass through their decoders into
 * a tuple, the tuple is spread into the resolver operation together with a tenant context, and the
 * ToOut overloads turn the outcome into an engine value. An error leaves the closure early, either
 * from decoding or from the resolver.
 */
#include "graphql/rootfields/root_fields.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "graphql/rootfields/costs.h"
#include "graphql/rootfields/decode.h"
#include "platform/graphql/arguments.h"

namespace nta::graphql::rootfields {

namespace {

// One argument of a row: its schema name and the decoder of its raw value.
template <typename T>
struct Arg {
  // A view, not a copy: the closure in RootField keeps it for as long as the field is bound, so a
  // row must pass a string literal or other text that lives at least that long.
  std::string_view name;
  Decoded<T> (*decode)(const ValueReader&);
};
// Deduces T from the decoder's return type, so that a row names only the argument and its decoder
// and cannot state a type that disagrees with them.
template <typename T>
Arg<T> A(std::string_view name, Decoded<T> (*decode)(const ValueReader&)) {
  return {name, decode};
}

// ---- results as engine values ----

Out ToOut(int64_t v) { return Out::Int(v); }
Out ToOut(std::string v) { return Out::String(std::move(v)); }
// A null record becomes an empty value, which the engine then judges by the field's type. A
// present one is handed over as a pointer to const, sharing ownership instead of copying the
// record.
template <typename T>
Out ToOut(std::shared_ptr<T> record) {
  if (!record) return Out();
  return Out::Object<T>(std::shared_ptr<const T>(std::move(record)));
}
// Declared before the vector overload because that template calls ToOut on its elements: for an
// optional of a std or model type, argument-dependent lookup does not reach this namespace, so
// only overloads already declared would be found.
template <typename T>
Out ToOut(std::optional<T> v);
// Converts element by element in the original order, recursing for nested lists. An empty vector
// gives an empty list, not null, and a null record inside the vector keeps its place as an empty
// value.
template <typename T>
Out ToOut(std::vector<T> items) {
  std::vector<Out> out;
  out.reserve(items.size());
  for (auto& e : items) out.push_back(ToOut(std::move(e)));
  return Out::List(std::move(out));
}
// An empty optional gives an empty value; otherwise the contents go through the overload for their
// own type, so an optional holding 7 comes out the same as a plain 7.
template <typename T>
Out ToOut(std::optional<T> v) {
  return v ? ToOut(std::move(*v)) : Out();
}

// A row's field function and the argument names it reads, which the engine's self-check
// holds to the schema.
struct RootFieldFn {
  FieldFn fn;
  // Owned copies in row order, used only for checking against the schema; the closure reads its
  // arguments through its own captured names.
  std::vector<std::string> reads;
};

// The field function of one row: arguments decoded in declaration order (an argument the
// request leaves out keeps the empty value of its kind; the first failure ends the
// decoding, already on its path, and the resolver is not called), then the operation
// with the request context and the field call's tenant.
template <typename R, typename Obj, typename... P, typename... T>
RootFieldFn RootField(std::shared_ptr<Obj> obj, Result<R> (Obj::*op)(const graph::TenantContext&, P...), Arg<T>... args) {
  // P is taken from the resolver's signature and T from the row's decoders, so a row with an
  // argument too many or too few does not compile. The next check walks both packs in step and
  // needs them equally long.
  static_assert(sizeof...(P) == sizeof...(T), "one decoder per parameter");
  // The types must be identical, with no conversion allowed. Neighbours of the same type, such as
  // offset and limit, look alike here, so a row has to list its arguments in the order of the
  // operation's parameters.
  static_assert((std::is_same_v<P, T> && ...), "each decoder yields its parameter's type");
  // The closure owns a share of the resolver and copies of the row's arguments, all read-only; the
  // decoded values, failure and context are locals. Calls that overlap therefore share nothing
  // here but the resolver object itself.
  FieldFn fn = [obj = std::move(obj), op, args...](const FieldCall& call) -> FieldResult {
    // Value-initialised: optionals and vectors start empty and plain numbers at zero. This is what
    // the resolver receives for an argument that is skipped below.
    std::tuple<T...> values;
    if constexpr (sizeof...(T) > 0) {
      ArgumentReader reader(call);
      std::optional<FieldError> failure;
      auto decode = [&](auto& slot, const auto& arg) {
        // The fold that drives this lambda cannot be broken off, so the steps after a failure
        // still run and return here, which keeps the first error from being overwritten.
        if (failure) return;
        ValueReader r = reader.Arg(arg.name);
        if (r.Absent()) return;
        auto d = arg.decode(r);
        if (!d) {
          failure = std::move(d.error());
          return;
        }
        slot = std::move(*d);
      };
      // Pairs slot and argument by position. The comma operator guarantees left to right
      // evaluation; with a bad filter and a bad since in lostHosts, the filter's error is the one
      // reported.
      std::apply([&](auto&... slots) { (decode(slots, args), ...); }, values);
      if (failure) return std::unexpected(std::move(*failure));
    }
    graph::TenantContext ctx(call.ctx,
                             graph::Tenant{types::ID(call.tenant.organization), types::ID(call.tenant.region)});
    // Hosts are read for their facts only when the selection may show them.
    if constexpr (std::is_same_v<R, graph::RefList<model::Host>>) {
      // A host list is the field's own value, so facts would be selected directly on it. The types
      // in the next branch carry their hosts further down, hence the search below. Another result
      // type that holds hosts has to be added here, or the context keeps its default.
      ctx.set_documents_wanted(MaySelect(call, "facts"));
    } else if constexpr (std::is_same_v<R, graph::Ref<model::HostConnection>> ||
                         std::is_same_v<R, graph::Ref<model::ThresholdHostResponse>> ||
                         std::is_same_v<R, graph::Ref<model::UnpatchedHostResponse>>) {
      ctx.set_documents_wanted(MaySelectBelow(call, "facts"));
    }
    // The values are moved out, so the tuple is spent after this call. The context must be fully
    // set before it, as the operation receives it as const.
    Result<R> r = std::apply([&](auto&... v) { return ((*obj).*op)(ctx, std::move(v)...); }, values);
    // Only the error's text is carried over; it becomes the message of the field's error.
    if (!r) return FieldFail(r.error().Text());
    return ToOut(std::move(*r));
  };
  return {std::move(fn), {std::string(args.name)...}};
}

}  // namespace

// Every row copies the query pointer into its closure, so the closures hold the resolver
// themselves. A misspelt argument name still compiles; it comes to light when the names in reads
// are checked against the schema.
void BindRootFields(Bindings& bindings, std::shared_ptr<graph::QueryResolver> query,
                    std::shared_ptr<graph::MutationResolver> mutation) {
  // In the order of the schema source.
  const std::pair<std::string_view, RootFieldFn> query_fields[] = {
      {"factPaths", RootField(query, &graph::QueryResolver::FactPaths, A("filter", unmarshalOStringFilter), A("offset", unmarshalOInt), A("limit", unmarshalOInt))},
      {"paths", RootField(query, &graph::QueryResolver::Paths, A("filter", unmarshalOStringFilter), A("offset", unmarshalOInt), A("limit", unmarshalOInt), A("type", unmarshalOIndexType))},
      {"activeFacts", RootField(query, &graph::QueryResolver::ActiveFacts)},
      {"activePaths", RootField(query, &graph::QueryResolver::ActivePaths, A("filter", unmarshalOStringFilter), A("type", unmarshalOIndexType))},
      {"hostCount", RootField(query, &graph::QueryResolver::HostCount, A("filter", unmarshalOHostFilter))},
      {"hosts", RootField(query, &graph::QueryResolver::Hosts, A("filter", unmarshalOHostFilter), A("after", unmarshalOJSONData), A("limit", unmarshalOInt))},
      {"lostHosts", RootField(query, &graph::QueryResolver::LostHosts, A("filter", unmarshalOHostFilter), A("after", unmarshalOJSONData), A("limit", unmarshalOInt), A("since", unmarshalNTime))},
      {"lostHostAcknowledgements", RootField(query, &graph::QueryResolver::LostHostAcknowledgements)},
      {"lostHostCount", RootField(query, &graph::QueryResolver::LostHostCount, A("filter", unmarshalOHostFilter), A("since", unmarshalNTime))},
      {"hostCountAgainstThreshold", RootField(query, &graph::QueryResolver::HostCountAgainstThreshold, A("filter", unmarshalOHostFilter), A("since", unmarshalNTime), A("target", unmarshalNString), A("value", rawAny), A("comparison", unmarshalOComparison), A("type", unmarshalNIndexType))},
      {"hostsAgainstThreshold", RootField(query, &graph::QueryResolver::HostsAgainstThreshold, A("filter", unmarshalOHostFilter), A("after", unmarshalOJSONData), A("limit", unmarshalOInt), A("since", unmarshalNTime), A("target", unmarshalNString), A("value", rawAny), A("comparison", unmarshalOComparison), A("type", unmarshalNIndexType))},
      {"unpatchedHosts", RootField(query, &graph::QueryResolver::UnpatchedHosts, A("filter", unmarshalOHostFilter), A("after", unmarshalOJSONData), A("limit", unmarshalOInt), A("since", unmarshalNTime))},
      {"unpatchedHostCount", RootField(query, &graph::QueryResolver::UnpatchedHostCount, A("filter", unmarshalOHostFilter), A("since", unmarshalNTime))},
      {"changeHistogram", RootField(query, &graph::QueryResolver::ChangeHistogram, A("filter", unmarshalOHostFilter), A("binSize", unmarshalNDuration), A("target", unmarshalNString), A("changeType", unmarshalNChangeType))},
      {"changeHistograms", RootField(query, &graph::QueryResolver::ChangeHistograms, A("requests", unmarshalNHistogramRequestList))},
      {"changeHistogramByGroup", RootField(query, &graph::QueryResolver::ChangeHistogramByGroup, A("groupKey", unmarshalNString), A("histogram", unmarshalNHistogramRequest))},
      {"changeHistogramsByGroup", RootField(query, &graph::QueryResolver::ChangeHistogramsByGroup, A("groupKey", unmarshalNString), A("histograms", unmarshalNHistogramRequestList))},
      {"gantt", RootField(query, &graph::QueryResolver::Gantt, A("filter", unmarshalOHostFilter), A("target", unmarshalNString), A("indexType", unmarshalNIndexType))},
      {"histogram", RootField(query, &graph::QueryResolver::Histogram, A("filter", unmarshalOHostFilter), A("binSize", unmarshalNDuration), A("target", unmarshalNString), A("indexType", unmarshalNIndexType))},
      {"histograms", RootField(query, &graph::QueryResolver::Histograms, A("requests", unmarshalNHistogramRequestList))},
      {"histogramByGroup", RootField(query, &graph::QueryResolver::HistogramByGroup, A("groupKey", unmarshalNString), A("histogram", unmarshalNHistogramRequest))},
      {"histogramsByGroup", RootField(query, &graph::QueryResolver::HistogramsByGroup, A("groupKey", unmarshalNString), A("histograms", unmarshalNHistogramRequestList))},
      {"uniqueHistogram", RootField(query, &graph::QueryResolver::UniqueHistogram, A("filter", unmarshalOHostFilter), A("binSize", unmarshalNDuration), A("target", unmarshalNString), A("additionalTargets", unmarshalOStringOptList), A("indexType", unmarshalNIndexType))},
      {"uniqueHistograms", RootField(query, &graph::QueryResolver::UniqueHistograms, A("requests", unmarshalNHistogramRequestList))},
      {"valueHistogram", RootField(query, &graph::QueryResolver::ValueHistogram, A("filter", unmarshalOHostFilter), A("binSize", unmarshalNDuration), A("target", unmarshalNString), A("functionType", unmarshalNFunctionType), A("indexType", unmarshalNIndexType))},
      {"valueHistograms", RootField(query, &graph::QueryResolver::ValueHistograms, A("requests", unmarshalNHistogramRequestList))},
      {"valueHistogramByGroup", RootField(query, &graph::QueryResolver::ValueHistogramByGroup, A("groupKey", unmarshalNString), A("histogram", unmarshalNHistogramRequest))},
      {"valueHistogramsByGroup", RootField(query, &graph::QueryResolver::ValueHistogramsByGroup, A("groupKey", unmarshalNString), A("histograms", unmarshalNHistogramRequestList))},
      {"topChangedFacts", RootField(query, &graph::QueryResolver::TopChangedFacts, A("filter", unmarshalOHostFilter), A("ending", unmarshalOTime), A("over", unmarshalODuration), A("factPaths", unmarshalOStringList), A("top", unmarshalOInt))},
      {"topChangedFactsByGroup", RootField(query, &graph::QueryResolver::TopChangedFactsByGroup, A("filter", unmarshalOHostFilter), A("groupKey", unmarshalNString), A("ending", unmarshalOTime), A("over", unmarshalODuration), A("factPaths", unmarshalOStringList), A("top", unmarshalOInt))},
      {"uniqueAttributeValues", RootField(query, &graph::QueryResolver::UniqueAttributeValues, A("filter", unmarshalOHostFilter), A("factPaths", unmarshalOStringList), A("limit", unmarshalOInt))},
      {"valueTimeseries", RootField(query, &graph::QueryResolver::ValueTimeseries, A("filter", unmarshalOHostFilter), A("target", unmarshalNString), A("type", unmarshalNIndexType))},
      {"fetchArchivedFacts", RootField(query, &graph::QueryResolver::FetchArchivedFacts, A("certnames", unmarshalNStringList), A("count", unmarshalOInt), A("startingFrom", unmarshalOTime))},
      {"fetchArchivedReports", RootField(query, &graph::QueryResolver::FetchArchivedReports, A("certnames", unmarshalNStringList), A("count", unmarshalOInt), A("startingFrom", unmarshalOTime))},
      {"events", RootField(query, &graph::QueryResolver::Events, A("filter", unmarshalOEventFilter))},
      {"hostAutogroups", RootField(query, &graph::QueryResolver::HostAutogroups, A("filter", unmarshalOHostFilter))},
  };
  // Every resolver waits on the search engine, the object store or Redis.
  for (const auto& [field, row] : query_fields) bindings.BindBlocking("Query", field, row.fn, row.reads);
  // Shares its name with a Query field that takes no arguments; the root type given to
  // BindBlocking keeps the two apart.
  auto acknowledgements = RootField(mutation, &graph::MutationResolver::LostHostAcknowledgements,
                                    A("certnames", unmarshalNStringList));
  // Moved because this row is used once, while the rows of the const table above can only be
  // copied.
  bindings.BindBlocking("Mutation", "lostHostAcknowledgements", std::move(acknowledgements.fn),
                        std::move(acknowledgements.reads));
  BindRootFieldCosts(bindings);
}

}  // namespace nta::graphql::rootfields
