#include "backends/shared/documents.h"

#include "error_utils/error_utils.h"
#include "utils/records.h"

namespace nta::backends {
void NumbersToDouble(json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) NumbersToDouble(child);
  }
}

std::string DocumentTime(const std::optional<time::Time>& t) {
  return t ? t->FormatTrimmed() : std::string("0001-01-01T00:00:00Z");
}

Result<json::Value> CleanFacts(json::Value factset, const filter::FieldFilter* filter) {
  if (!factset.is_object()) return Fail(error_utils::ErrFactsetValuesType);
  json::Value packages = json::Value::object();
  json::Value all_packages = json::Value::array();
  auto inv = factset.find("package_inventory");
  if (inv != factset.end() && inv->is_array()) {
    for (const auto& entry : *inv) {
      if (!entry.is_array() || entry.size() < 3 || !entry[0].is_string() || !entry[1].is_string() ||
          !entry[2].is_string()) {
        return Fail(error_utils::ErrPackageLayout);
      }
      std::string name = utils::CleanName(entry[0].get_ref<const std::string&>());
      const auto& provider = entry[2].get_ref<const std::string&>();
      json::Value& by_provider = packages[provider];
      by_provider[name] = entry[1];
      all_packages.push_back(std::move(name));
    }
  }
  auto values = factset.find("values");
  if (values == factset.end() || !values->is_object()) return Fail(error_utils::ErrFactsetValuesType);
  (*values)["packages"] = std::move(packages);
  (*values)["all_packages"] = std::move(all_packages);
  factset.erase("package_inventory");
  if (filter) {
    json::Value filtered = filter->Filter(std::move(*values));
    factset["values"] = std::move(filtered);
  }
  return factset;
}

json::Ordered CleanReport(types::Report& report, const time::Time& t, const filter::FieldFilter* filter) {
  json::Value values = report.Deflatten();
  if (filter) values = filter->Filter(std::move(values));
  json::Ordered out = json::Ordered::object();
  out["values"] = json::Ordered(values);
  out["producer_timestamp"] = t.FormatTrimmed();
  out["certname"] = report.Certname;
  return out;
}

Result<Event> DecodeEvent(std::string_view text) {
  auto parsed = json::Parse(text);
  NTA_TRY(parsed);
  Event e;
  const json::Value& v = *parsed;
  if (v.is_null()) return e;
  if (!v.is_object()) return Fail(fmt::format("cannot decode event: must be an object, got {}", v.type_name()));
  if (auto it = v.find("certname"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("cannot decode event: field \"certname\" must be a text");
    e.Certname = it->get<std::string>();
  }
  if (auto it = v.find("producer_timestamp"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("cannot decode event: field \"producer_timestamp\" must be RFC 3339 text");
    auto t = time::Time::Parse(it->get_ref<const std::string&>());
    if (!t) return Fail(Wrap(t.error(), "cannot decode event: field \"producer_timestamp\""));
    e.ProducerTimestamp = *t;
  }
  if (auto it = v.find("values"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("cannot decode event: field \"values\" must be an object");
    e.Values = *it;
  }
  return e;
}

std::string EncodeEvent(const Event& event) {
  json::Ordered out = json::Ordered::object();
  out["certname"] = event.Certname;
  out["producer_timestamp"] = DocumentTime(event.ProducerTimestamp);
  if (event.Values) {
    json::Value values = *event.Values;
    NumbersToDouble(values);
    out["values"] = json::Ordered(values);
  } else {
    out["values"] = nullptr;
  }
  return json::Encode(out, {.escape_html = true});
}

}  // namespace nta::backends
