#include "graphql/model/model.h"

#include <charconv>
#include <cstdlib>

#include "platform/graphql/values.h"

namespace nta::graphql::model {

// ---- Time ----

Out MarshalTime(const Time& t) {
  if (t.IsZero()) return Out();
  return Out::String(t.FormatSeconds());
}

Result<Time> UnmarshalTime(const Value& v) {
  if (v.kind != Value::Kind::String) return Fail("time should be ISO-8601 formatted string");
  return Time::Parse(v.text);
}

std::string FormatBodyTime(const Time& t) { return t.FormatTrimmed(); }

// ---- Any ----

json::Value AnyToJSON(const Any& v) {
  switch (v.kind) {
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Number: {
      const char* b = v.text.data();
      const char* e = b + v.text.size();
      int64_t i = 0;
      if (auto [p, ec] = std::from_chars(b, e, i); ec == std::errc() && p == e) return i;
      uint64_t u = 0;
      if (auto [p, ec] = std::from_chars(b, e, u); ec == std::errc() && p == e) return u;
      return std::strtod(v.text.c_str(), nullptr);
    }
    case Value::Kind::List: {
      json::Value out = json::Value::array();
      for (const auto& e : v.list) out.push_back(AnyToJSON(e));
      return out;
    }
    case Value::Kind::Object: {
      json::Value out = json::Value::object();
      for (const auto& [k, f] : v.fields) out[k] = AnyToJSON(f);
      return out;
    }
    default: return ToJSON(v);
  }
}

// ---- JSONData ----

Status JSONData::UnmarshalGQL(const Value& v) {
  // The tree is charged to the request before it is built; a refusal ends the request
  // (503 or 413), not just this argument.
  if (v.kind == Value::Kind::String) {
    auto parsed = json::Parse(v.text, json::CurrentCharge());
    if (!parsed && json::ChargeRefusalStatus(parsed.error())) throw json::ChargeRefused{parsed.error()};
    NTA_TRY(parsed);
    data_ = std::move(*parsed);
    return {};
  }
  // An inline value is the JSON it stands for; going through the generic value keeps
  // only plain JSON (no number text, no enum marks).
  json::TakeOrThrow(JSONBytesOf(v));
  data_ = AnyToJSON(v);
  return {};
}

Result<std::string> JSONData::Marshal() const {
  try {
    return json::Encode(data_);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

void JSONData::MarshalGQL(std::string& out) const {
  auto text = Marshal();
  if (text) {
    out += *text;
  } else {
    json::QuoteTo(out, "Cannot marshal JSONData - " + text.error().Text());
  }
}

Out JSONData::ToOut() const {
  std::string out;
  MarshalGQL(out);
  return Out::Raw(std::move(out));
}

// ---- search answers ----

namespace {

const json::Value* Member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const json::Value* Object(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m && m->is_object() ? m : nullptr;
}

std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

std::optional<int64_t> IntegralNumber(const json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  // Outside this range (or NaN) the conversion has no defined result.
  if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(d);
}

namespace {

// The hits of an answer; from an answer that is not kept (`take`) their fields and sources
// are moved out rather than copied (a source may be a fact set of many MiB).
std::vector<SearchHit> ReadHits(const json::Value& answer, json::Value* take) {
  std::vector<SearchHit> out;
  const json::Value* outer = Object(answer, "hits");
  const json::Value* list = outer ? Member(*outer, "hits") : nullptr;
  if (!list || !list->is_array()) return out;
  out.reserve(list->size());
  auto get = [&](const json::Value* v) -> json::Value {
    // `take` is the answer itself, held without const: what it holds may be moved from.
    // (Not one conditional expression: with a const operand it is a const lvalue, copied.)
    if (take) return std::move(*const_cast<json::Value*>(v));
    return json::Copy(*v);  // without a call per level: a peer's tree nests deep
  };
  for (const auto& h : *list) {
    SearchHit hit;
    if (const json::Value* sort = Member(h, "sort"); sort && sort->is_array())
      for (const auto& s : *sort)
        if (const auto n = IntegralNumber(s)) hit.sort.push_back(*n);
    if (const json::Value* id = Member(h, "_id"); id && id->is_string()) hit.id = id->get<std::string>();
    if (const json::Value* f = Object(h, "fields")) hit.fields = get(f);
    if (const json::Value* s = Object(h, "_source")) hit.source = get(s);
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace

SearchResponse ReadSearchResponse(const json::Value& answer) {
  SearchResponse r;
  r.pit_id = Text(answer, "pit_id");
  r.hits = ReadHits(answer, nullptr);
  if (const json::Value* aggs = Object(answer, "aggregations"))
    if (const json::Value* result = Object(*aggs, "result"))
      if (const json::Value* value = Member(*result, "value")) r.aggregation_value = json::Copy(*value);
  return r;
}

LoadFactsResponse ReadLoadFactsResponse(const json::Value& answer) { return {ReadHits(answer, nullptr)}; }
LoadFactsResponse ReadLoadFactsResponse(json::Value&& answer) { return {ReadHits(answer, &answer)}; }

LoadHostResponse ReadLoadHostResponse(const json::Value& answer) {
  LoadHostResponse r;
  const json::Value* aggs = Object(answer, "aggregations");
  const json::Value* certnames = aggs ? Object(*aggs, "certnames") : nullptr;
  if (!certnames) return r;
  if (const json::Value* after = Object(*certnames, "after_key")) r.aggregations.certnames.after_key = json::Copy(*after);
  if (const json::Value* buckets = Member(*certnames, "buckets"); buckets && buckets->is_array()) {
    for (const auto& b : *buckets) {
      CertnameBucket cb;
      if (const json::Value* key = Object(b, "key")) cb.key = json::Copy(*key);
      if (const json::Value* mx = Object(b, "max_producer_timestamp"))
        cb.max_producer_timestamp.value_as_string = Text(*mx, "value_as_string");
      if (const json::Value* mn = Object(b, "min_producer_timestamp"))
        cb.min_producer_timestamp.value_as_string = Text(*mn, "value_as_string");
      r.aggregations.certnames.buckets.push_back(std::move(cb));
    }
  }
  return r;
}

LoadUniqueValuesResponse ReadLoadUniqueValuesResponse(const json::Value& answer) {
  LoadUniqueValuesResponse r;
  const json::Value* aggs = Object(answer, "aggregations");
  const json::Value* langs = aggs ? Object(*aggs, "langs") : nullptr;
  const json::Value* buckets = langs ? Member(*langs, "buckets") : nullptr;
  if (!buckets || !buckets->is_array()) return r;
  for (const auto& b : *buckets) r.aggregations.langs.buckets.push_back({Text(b, "key")});
  return r;
}

std::vector<std::pair<std::string, MappingResponse>> ReadMappingAnswer(const json::Value& answer) {
  std::vector<std::pair<std::string, MappingResponse>> out;
  if (!answer.is_object()) return out;
  for (const auto& [index, body] : answer.items()) {
    MappingResponse m;
    if (const json::Value* mappings = Object(body, "mappings"))
      if (const json::Value* props = Object(*mappings, "properties")) m.mappings.properties = json::Copy(*props);
    out.emplace_back(index, std::move(m));
  }
  return out;
}

}  // namespace nta::graphql::model
