#include "graphql/rootfields/decode.h"

namespace nta::graphql::rootfields {

namespace {

using Step = std::expected<void, FieldError>;

const Value& RawOrNull(const ValueReader& r) {
  static const Value null;
  return r.Absent() ? null : r.Raw();
}

template <typename T, typename D>
Step Store(T& member, Decoded<D> d) {
  if (!d) return std::unexpected(std::move(d.error()));
  member = std::move(*d);
  return {};
}

// A list member of a filter: null or absent stays none, so that only a list the request
// wrote adds its part to the query.
template <typename T, typename F>
Step StoreList(std::optional<T>& member, const ValueReader& r, F decode) {
  if (r.IsNull()) {
    member.reset();
    return {};
  }
  return Store(member, decode(r));
}

template <typename E>
Decoded<E> EnumN(const ValueReader& r) {
  E e;
  if (auto ok = e.UnmarshalGQL(RawOrNull(r)); !ok) return r.Fail(ok.error());
  return e;
}

template <typename E>
Decoded<std::optional<E>> EnumO(const ValueReader& r) {
  if (r.IsNull()) return std::optional<E>();
  auto e = EnumN<E>(r);
  if (!e) return std::unexpected(std::move(e.error()));
  return std::optional<E>(std::move(*e));
}

// The nullable wrapper of an input decoder, answering an optional record.
template <typename T, typename F>
Decoded<std::optional<T>> Opt(const ValueReader& r, F decode) {
  if (r.IsNull()) return std::optional<T>();
  auto v = decode(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// The same answering a shared record.
template <typename T, typename F>
Decoded<std::shared_ptr<T>> Shared(const ValueReader& r, F decode) {
  if (r.IsNull()) return std::shared_ptr<T>();
  auto v = decode(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::make_shared<T>(std::move(*v));
}

}  // namespace

// ---- scalars ----

Decoded<std::string> unmarshalNString(const ValueReader& r) { return r.String(); }
Decoded<std::optional<std::string>> unmarshalOString(const ValueReader& r) { return r.OptString(); }
Decoded<std::vector<std::string>> unmarshalNStringList(const ValueReader& r) { return r.List(unmarshalNString); }
Decoded<std::vector<std::string>> unmarshalOStringList(const ValueReader& r) { return r.List(unmarshalNString); }
Decoded<std::vector<std::optional<std::string>>> unmarshalOStringOptList(const ValueReader& r) {
  return r.List(unmarshalOString);
}
Decoded<model::Duration> unmarshalNDuration(const ValueReader& r) { return r.String(); }
Decoded<std::optional<model::Duration>> unmarshalODuration(const ValueReader& r) { return r.OptString(); }

Decoded<model::Time> unmarshalNTime(const ValueReader& r) { return r.Put(model::UnmarshalTime(RawOrNull(r))); }

Decoded<std::optional<model::Time>> unmarshalOTime(const ValueReader& r) {
  if (r.IsNull()) return std::optional<model::Time>();
  auto t = unmarshalNTime(r);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<model::Time>(*t);
}

Decoded<std::optional<int64_t>> unmarshalOInt(const ValueReader& r) { return r.OptInt(); }
Decoded<std::optional<bool>> unmarshalOBoolean(const ValueReader& r) { return r.OptBool(); }

Decoded<std::optional<model::Any>> unmarshalOAny(const ValueReader& r) {
  if (r.IsNull()) return std::optional<model::Any>();
  return std::optional<model::Any>(r.Raw());
}

Decoded<std::optional<model::Any>> rawAny(const ValueReader& r) {
  if (r.Absent()) return std::optional<model::Any>();
  return std::optional<model::Any>(r.Raw());
}

Decoded<std::optional<model::JSONData>> unmarshalOJSONData(const ValueReader& r) {
  if (r.IsNull()) return std::optional<model::JSONData>();
  model::JSONData d;
  if (auto ok = d.UnmarshalGQL(r.Raw()); !ok) return r.Fail(ok.error());
  return std::optional<model::JSONData>(std::move(d));
}

Decoded<model::ChangeType> unmarshalNChangeType(const ValueReader& r) { return EnumN<model::ChangeType>(r); }
Decoded<model::FunctionType> unmarshalNFunctionType(const ValueReader& r) { return EnumN<model::FunctionType>(r); }
Decoded<model::IndexType> unmarshalNIndexType(const ValueReader& r) { return EnumN<model::IndexType>(r); }
Decoded<model::Type> unmarshalNType(const ValueReader& r) { return EnumN<model::Type>(r); }
Decoded<std::optional<model::ChangeType>> unmarshalOChangeType(const ValueReader& r) {
  return EnumO<model::ChangeType>(r);
}
Decoded<std::optional<model::Comparison>> unmarshalOComparison(const ValueReader& r) {
  return EnumO<model::Comparison>(r);
}
Decoded<std::optional<model::FunctionType>> unmarshalOFunctionType(const ValueReader& r) {
  return EnumO<model::FunctionType>(r);
}
Decoded<std::optional<model::IndexType>> unmarshalOIndexType(const ValueReader& r) {
  return EnumO<model::IndexType>(r);
}
Decoded<std::optional<model::StorageType>> unmarshalOStorageType(const ValueReader& r) {
  return EnumO<model::StorageType>(r);
}

// ---- input objects ----

Decoded<model::StringFilter> unmarshalInputStringFilter(const ValueReader& r) {
  model::StringFilter f;
  auto ok = r.Object([&](std::string_view k, const ValueReader& m) -> Step {
    if (k == "equalTo") return Store(f.EqualTo, unmarshalOString(m));
    if (k == "regexpMatch") return Store(f.RegexpMatch, unmarshalOString(m));
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return f;
}

Decoded<model::TimeFilter> unmarshalInputTimeFilter(const ValueReader& r) {
  model::TimeFilter f;
  auto ok = r.Object([&](std::string_view k, const ValueReader& m) -> Step {
    if (k == "equalTo") return Store(f.EqualTo, unmarshalOTime(m));
    if (k == "greaterThan") return Store(f.GreaterThan, unmarshalOTime(m));
    if (k == "lessThan") return Store(f.LessThan, unmarshalOTime(m));
    if (k == "greaterThanOrEqualTo") return Store(f.GreaterThanOrEqualTo, unmarshalOTime(m));
    if (k == "lessThanOrEqualTo") return Store(f.LessThanOrEqualTo, unmarshalOTime(m));
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return f;
}

Decoded<model::JSONFilter> unmarshalInputJSONFilter(const ValueReader& r) {
  model::JSONFilter f;
  auto ok = r.Object([&](std::string_view k, const ValueReader& m) -> Step {
    if (k == "name") return Store(f.Name, unmarshalNString(m));
    if (k == "equalTo") return Store(f.EqualTo, unmarshalOAny(m));
    if (k == "like") return Store(f.Like, unmarshalOString(m));
    if (k == "greaterThan") return Store(f.GreaterThan, unmarshalOAny(m));
    if (k == "lessThan") return Store(f.LessThan, unmarshalOAny(m));
    if (k == "greaterThanOrEqualTo") return Store(f.GreaterThanOrEqualTo, unmarshalOAny(m));
    if (k == "lessThanOrEqualTo") return Store(f.LessThanOrEqualTo, unmarshalOAny(m));
    if (k == "regexpMatch") return Store(f.RegexpMatch, unmarshalOString(m));
    if (k == "isNotNull") return Store(f.IsNotNull, unmarshalOBoolean(m));
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return f;
}

Decoded<model::PathRequest> unmarshalInputPathRequest(const ValueReader& r) {
  model::PathRequest f;
  auto ok = r.Object([&](std::string_view k, const ValueReader& m) -> Step {
    if (k == "name") return Store(f.Name, unmarshalNString(m));
    if (k == "type") return Store(f.Type, unmarshalNType(m));
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return f;
}

Decoded<model::PathFilter> unmarshalInputPathFilter(const ValueReader& r) {
  model::PathFilter f;
  auto ok = r.Object([&](std::string_view k, const ValueReader& m) -> Step {
    if (k == "type") return Store(f.Type, unmarshalOStorageType(m));
    if (k == "index") return Store(f.Index, unmarshalOIndexType(m));
    if (k == "paths") return Store(f.Paths, unmarshalOPathRequest(m));
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return f;
}

Decoded<model::HostFilter> unmarshalInputHostFilter(const ValueReader& r) {
  model::HostFilter f;
  auto ok = r.Object([&](std::string_view k, const ValueReader& m) -> Step {
    if (k == "certname") return Store(f.Certname, unmarshalOStringFilter(m));
    if (k == "timestamp") return Store(f.Timestamp, unmarshalOTimeFilter(m));
    if (k == "facts") return Store(f.Facts, unmarshalOJSONFilter(m));
    if (k == "pathFilter") return Store(f.PathFilter, unmarshalOPathFilter(m));
    if (k == "AND") return StoreList(f.And, m, unmarshalOHostFilterList);
    if (k == "OR") return StoreList(f.Or, m, unmarshalOHostFilterList);
    if (k == "NOT") return StoreList(f.Not, m, unmarshalOHostFilterList);
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return f;
}

Decoded<model::EventFilter> unmarshalInputEventFilter(const ValueReader& r) {
  model::EventFilter f;
  auto ok = r.Object([&](std::string_view k, const ValueReader& m) -> Step {
    if (k == "name") return Store(f.Name, unmarshalOStringFilter(m));
    if (k == "timestamp") return Store(f.Timestamp, unmarshalOTimeFilter(m));
    if (k == "values") return Store(f.Values, unmarshalOJSONFilter(m));
    if (k == "AND") return StoreList(f.And, m, unmarshalOEventFilterList);
    if (k == "OR") return StoreList(f.Or, m, unmarshalOEventFilterList);
    if (k == "NOT") return StoreList(f.Not, m, unmarshalOEventFilterList);
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return f;
}

Decoded<model::HistogramRequest> unmarshalInputHistogramRequest(const ValueReader& r) {
  model::HistogramRequest f;
  auto ok = r.Object([&](std::string_view k, const ValueReader& m) -> Step {
    if (k == "filter") return Store(f.Filter, unmarshalOHostFilter(m));
    if (k == "binSize") return Store(f.BinSize, unmarshalNDuration(m));
    if (k == "target") return Store(f.Target, unmarshalNString(m));
    if (k == "additionalTargets") return Store(f.AdditionalTargets, unmarshalOStringOptList(m));
    if (k == "changeType") return Store(f.ChangeType, unmarshalOChangeType(m));
    if (k == "indexType") return Store(f.IndexType, unmarshalOIndexType(m));
    if (k == "functionType") return Store(f.FunctionType, unmarshalOFunctionType(m));
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return f;
}

// ---- wrappers ----

Decoded<std::shared_ptr<model::HostFilter>> unmarshalOHostFilter(const ValueReader& r) {
  return Shared<model::HostFilter>(r, unmarshalInputHostFilter);
}
Decoded<std::shared_ptr<model::EventFilter>> unmarshalOEventFilter(const ValueReader& r) {
  return Shared<model::EventFilter>(r, unmarshalInputEventFilter);
}
Decoded<std::shared_ptr<model::HistogramRequest>> unmarshalOHistogramRequest(const ValueReader& r) {
  return Shared<model::HistogramRequest>(r, unmarshalInputHistogramRequest);
}
Decoded<std::optional<model::JSONFilter>> unmarshalOJSONFilter(const ValueReader& r) {
  return Opt<model::JSONFilter>(r, unmarshalInputJSONFilter);
}
Decoded<std::optional<model::PathFilter>> unmarshalOPathFilter(const ValueReader& r) {
  return Opt<model::PathFilter>(r, unmarshalInputPathFilter);
}
Decoded<std::optional<model::StringFilter>> unmarshalOStringFilter(const ValueReader& r) {
  return Opt<model::StringFilter>(r, unmarshalInputStringFilter);
}
Decoded<std::optional<model::TimeFilter>> unmarshalOTimeFilter(const ValueReader& r) {
  return Opt<model::TimeFilter>(r, unmarshalInputTimeFilter);
}
Decoded<model::HistogramRequest> unmarshalNHistogramRequest(const ValueReader& r) {
  return unmarshalInputHistogramRequest(r);
}
Decoded<std::shared_ptr<model::PathRequest>> unmarshalNPathRequest(const ValueReader& r) {
  auto v = unmarshalInputPathRequest(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::make_shared<model::PathRequest>(std::move(*v));
}

Decoded<model::HostFilterList> unmarshalOHostFilterList(const ValueReader& r) { return r.List(unmarshalOHostFilter); }
Decoded<model::EventFilterList> unmarshalOEventFilterList(const ValueReader& r) {
  return r.List(unmarshalOEventFilter);
}
Decoded<std::vector<std::shared_ptr<model::HistogramRequest>>> unmarshalNHistogramRequestList(const ValueReader& r) {
  return r.List(unmarshalOHistogramRequest);
}
Decoded<std::vector<std::shared_ptr<model::PathRequest>>> unmarshalOPathRequest(const ValueReader& r) {
  return r.List(unmarshalNPathRequest);
}

}  // namespace nta::graphql::rootfields
