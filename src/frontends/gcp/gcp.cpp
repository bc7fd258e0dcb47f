/*
 * Turns the resources found by a project-wide asset search into fact documents and hands them to
 * the backends. NewFrontend picks a key file and builds one asset client, which the fetcher keeps
 * for its later runs. UploadAllResources walks the search iterator, and each result passes through
 * Certname and TryDocument, where ResultValues rebuilds the REST JSON member by member through the
 * Put helpers. Conversion failures travel up as Status values and cost one result, whereas a
 * failing search or configuration load ends the run. The output objects are insertion-ordered, so
 * the order of the Put calls is the order of the document's fields.
 */
#include "frontends/gcp/gcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "platform/log/log.h"
#include "platform/time/time.h"

namespace nta::frontends::gcp {

namespace {

// A member the published message cannot hold fails the conversion; the failure becomes
// a write failure of that one result (TryDocument).
const json::Value* Member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  // JSON null counts as absent, so callers see one "nothing to write" case. The returned pointer
  // looks into obj and holds only while obj lives unchanged.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads the member called rest and writes it as name. Errors quote rest, the spelling found in the
// input.
Status PutText(json::Ordered& out, const json::Value& in, const char* rest, const char* name) {
  const json::Value* v = Member(in, rest);
  if (!v) return {};
  if (!v->is_string()) return Fail(fmt::format("{} is not a text", rest));
  // An empty text is a zero value and is left out: {"displayName": ""} yields no display_name and
  // no error.
  if (!v->get_ref<const std::string&>().empty()) out[name] = *v;
  return {};
}

Status PutTexts(json::Ordered& out, const json::Value& in, const char* rest, const char* name) {
  const json::Value* v = Member(in, rest);
  if (!v) return {};
  if (!v->is_array()) return Fail(fmt::format("{} is not a list", rest));
  if (v->empty()) return {};
  // Every element is checked before out is touched. Empty texts inside the list stay, so ["", "a"]
  // is copied whole; only a list without elements is dropped.
  for (const auto& s : *v)
    if (!s.is_string()) return Fail(fmt::format("{} holds a value that is not a text", rest));
  out[name] = *v;
  return {};
}

// Declared ahead because Struct and Generic call each other for nested objects.
json::Ordered Generic(const json::Value& v);

// A JSON object as the generic Struct message: {"fields": {k: Value}}.
json::Ordered Struct(const json::Value& obj) {
  // An empty object becomes {} without a "fields" member. As a fuller case, {"a": [true]} becomes
  // {"fields": {"a": {"Kind": {"ListValue": {"values": [{"Kind": {"BoolValue": true}}]}}}}}.
  json::Ordered s = json::Ordered::object();
  if (obj.empty()) return s;
  json::Ordered fields = json::Ordered::object();
  for (const auto& [k, v] : obj.items()) fields[k] = Generic(v);  // keys come in byte order
  s["fields"] = std::move(fields);
  return s;
}

// A JSON value as the generic Value message, its kind under "Kind".
json::Ordered Generic(const json::Value& v) {
  json::Ordered kind = json::Ordered::object();
  if (v.is_null()) {
    // A null inside a struct is kept as an explicit kind, unlike a null member of the result
    // itself, which Member treats as absent.
    kind["NullValue"] = 0;
  } else if (v.is_string()) {
    kind["StringValue"] = v;
  } else if (v.is_boolean()) {
    kind["BoolValue"] = v;
  } else if (v.is_number()) {
    // Numbers become doubles, so an integer beyond 2^53 may be rounded: 9007199254740993 turns
    // into 9007199254740992.
    kind["NumberValue"] = v.get<double>();
  } else if (v.is_object()) {
    kind["StructValue"] = Struct(v);
  } else {
    // With the other kinds ruled out, this is an array. An empty one gives {"ListValue": {}}, with
    // no "values" member.
    json::Ordered list = json::Ordered::object();
    if (!v.empty()) {
      json::Ordered values = json::Ordered::array();
      for (const auto& e : v) values.push_back(Generic(e));
      list["values"] = std::move(values);
    }
    kind["ListValue"] = std::move(list);
  }
  json::Ordered out = json::Ordered::object();
  out["Kind"] = std::move(kind);
  return out;
}

// Unlike an empty text or list, an empty object is still written, as name: {}, because a message
// that is present differs from one that is absent.
Status PutStruct(json::Ordered& out, const json::Value& in, const char* rest, const char* name) {
  const json::Value* v = Member(in, rest);
  if (!v) return {};
  if (!v->is_object()) return Fail(fmt::format("{} is not an object", rest));
  out[name] = Struct(*v);
  return {};
}

// Splits the time into whole seconds and the nanoseconds left over, each left out when zero.
// "1970-01-01T00:00:01.5Z" gives {"seconds": 1, "nanos": 500000000}, and the epoch itself gives
// {}, which still shows that the time was set.
Status PutTime(json::Ordered& out, const json::Value& in, const char* rest, const char* name) {
  const json::Value* v = Member(in, rest);
  if (!v) return {};
  if (!v->is_string()) return Fail(fmt::format("{} is not a time", rest));
  auto t = time::Time::Parse(v->get_ref<const std::string&>());
  if (!t) return Fail(fmt::format("{} is not an RFC 3339 time: {}", rest, t.error().Text()));
  int64_t seconds = t->Unix();
  int64_t nanos = t->Nanosecond();
  json::Ordered ts = json::Ordered::object();
  if (seconds != 0) ts["seconds"] = seconds;
  if (nanos != 0) ts["nanos"] = nanos;
  out[name] = std::move(ts);
  return {};
}

// Serves both the result's own list and the lists inside attachedResources; rest only labels the
// errors raised here. An entry with neither member stays as {}, so the output has as many entries
// as the input. Callers drop an empty list.
Result<json::Ordered> VersionedResources(const json::Value& list, const char* rest) {
  if (!list.is_array()) return Fail(fmt::format("{} is not a list", rest));
  json::Ordered out = json::Ordered::array();
  for (const auto& e : list) {
    if (!e.is_object()) return Fail(fmt::format("{} holds a value that is not an object", rest));
    json::Ordered vr = json::Ordered::object();
    NTA_TRY(PutText(vr, e, "version", "version"));
    NTA_TRY(PutStruct(vr, e, "resource", "resource"));
    out.push_back(std::move(vr));
  }
  return out;
}

}  // namespace

// Stops at the first member that does not fit and returns its error, so a partly filled object
// never leaves this function. Moving a call moves its field in the encoded document.
Result<json::Ordered> ResultValues(const json::Value& r) {
  if (!r.is_object()) return Fail("the search result is not an object");
  json::Ordered out = json::Ordered::object();
  NTA_TRY(PutText(out, r, "name", "name"));
  NTA_TRY(PutText(out, r, "assetType", "asset_type"));
  NTA_TRY(PutText(out, r, "project", "project"));
  NTA_TRY(PutTexts(out, r, "folders", "folders"));
  NTA_TRY(PutText(out, r, "organization", "organization"));
  NTA_TRY(PutText(out, r, "displayName", "display_name"));
  NTA_TRY(PutText(out, r, "description", "description"));
  NTA_TRY(PutText(out, r, "location", "location"));
  // Labels are a plain map of texts, so they are copied as they are and not wrapped in the generic
  // struct form. A label with an empty value is kept; only an empty map is left out.
  if (const json::Value* labels = Member(r, "labels")) {
    if (!labels->is_object()) return Fail("labels is not an object");
    for (const auto& [k, v] : labels->items())
      if (!v.is_string()) return Fail(fmt::format("label {} is not a text", k));
    if (!labels->empty()) out["labels"] = *labels;
  }
  NTA_TRY(PutTexts(out, r, "networkTags", "network_tags"));
  NTA_TRY(PutText(out, r, "kmsKey", "kms_key"));
  NTA_TRY(PutTime(out, r, "createTime", "create_time"));
  NTA_TRY(PutTime(out, r, "updateTime", "update_time"));
  NTA_TRY(PutText(out, r, "state", "state"));
  NTA_TRY(PutStruct(out, r, "additionalAttributes", "additional_attributes"));
  NTA_TRY(PutText(out, r, "parentFullResourceName", "parent_full_resource_name"));
  if (const json::Value* v = Member(r, "versionedResources")) {
    NTA_ASSIGN_OR_RETURN(auto list, VersionedResources(*v, "versionedResources"));
    if (!list.empty()) out["versioned_resources"] = std::move(list);
  }
  if (const json::Value* v = Member(r, "attachedResources")) {
    if (!v->is_array()) return Fail("attachedResources is not a list");
    json::Ordered list = json::Ordered::array();
    for (const auto& e : *v) {
      if (!e.is_object()) return Fail("attachedResources holds a value that is not an object");
      json::Ordered ar = json::Ordered::object();
      NTA_TRY(PutText(ar, e, "assetType", "asset_type"));
      if (const json::Value* vr = Member(e, "versionedResources")) {
        NTA_ASSIGN_OR_RETURN(auto inner, VersionedResources(*vr, "attachedResources.versionedResources"));
        if (!inner.empty()) ar["versioned_resources"] = std::move(inner);
      }
      list.push_back(std::move(ar));
    }
    if (!list.empty()) out["attached_resources"] = std::move(list);
  }
  if (const json::Value* v = Member(r, "relationships")) {
    if (!v->is_object()) return Fail("relationships is not an object");
    json::Ordered rels = json::Ordered::object();
    for (const auto& [k, rel] : v->items()) {
      if (!rel.is_object()) return Fail(fmt::format("relationship {} is not an object", k));
      json::Ordered related = json::Ordered::object();
      // A relationship without relatedResources, or with an empty list, keeps its key with an
      // empty object: {"r": {}} comes out as {"r": {}}.
      if (const json::Value* list = Member(rel, "relatedResources")) {
        if (!list->is_array()) return Fail(fmt::format("relationship {} has no list of resources", k));
        json::Ordered items = json::Ordered::array();
        for (const auto& e : *list) {
          if (!e.is_object()) return Fail(fmt::format("relationship {} holds a value that is not an object", k));
          json::Ordered item = json::Ordered::object();
          NTA_TRY(PutText(item, e, "assetType", "asset_type"));
          NTA_TRY(PutText(item, e, "fullResourceName", "full_resource_name"));
          items.push_back(std::move(item));
        }
        if (!items.empty()) related["related_resources"] = std::move(items);
      }
      rels[k] = std::move(related);
    }
    if (!rels.empty()) out["relationships"] = std::move(rels);
  }
  NTA_TRY(PutText(out, r, "parentAssetType", "parent_asset_type"));
  return out;
}

namespace {

// Never fails, unlike PutText: a result that is not an object, or a member that is missing or not
// a text, gives "". Certname relies on this, because the name is needed to report a result whose
// conversion fails.
std::string TextOf(const json::Value& r, const char* key) {
  if (!r.is_object()) return "";
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<std::string> TryDocument(const std::string& certname, const time::Time& producer, const json::Value& result) {
  NTA_ASSIGN_OR_RETURN_WRAP(auto values, ResultValues(result), "cannot write the document of {}", certname);
  json::Ordered doc = json::Ordered::object();
  doc["certname"] = certname;
  doc["producer_timestamp"] = producer.FormatMillis();
  doc["values"] = std::move(values);
  std::string out = json::Encode(doc, {.escape_html = true});
  out += '\n';
  return out;
}

}  // namespace

// Missing parts leave their dashes in place: project "p" and type "t" without a display name give
// "gcp-resoucres-project-p-t-". Results of one project that share type and display name get the
// same certname.
std::string Certname(const std::string& project, const json::Value& result) {
  return fmt::format("gcp-resoucres-project-{}-{}-{}", project, TextOf(result, "assetType"),
                     TextOf(result, "displayName"));
}

// A successful document ends in a line feed and so is never empty, which makes "" a clear sign of
// failure. UploadAllResources calls TryDocument directly because it logs the reason.
std::string Document(const std::string& certname, const time::Time& producer, const json::Value& result) {
  auto doc = TryDocument(certname, producer, result);
  return doc ? *doc : std::string();
}

Result<std::string> KeyFileOf(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(fmt::format("readdir {}: {}", dir, ec.message()));
    names.push_back(it->path().filename().string());
  }
  if (names.empty()) return std::string();
  // Directory iteration has no defined order, so sorting makes the choice repeatable: of "z.json",
  // ".x" and "a.json", "a.json" is taken. The entry's type is not checked.
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (!n.starts_with(".")) return (std::filesystem::path(dir) / n).string();
  return dir;
}

Result<std::shared_ptr<GCPResourceFetcher>> NewFrontend(const Context& ctx, const config::RegionConfig& cfg,
                                                        const configmanager::ConfigManager& manager,
                                                        const FrontendOptions& options) {
  clients::assets::Options o;
  o.endpoint = cfg.Frontends.GCP.Endpoint;
  o.timeout = options.gcp_request_timeout;
  // Failure to list the directory is logged and start-up goes on. An empty directory is no error:
  // it takes the other branch and sets credentials_file to "".
  if (auto key = KeyFileOf(options.gcp_key_dir); !key) {
    LOG_INFO("GCP frontend: no key file, using the default credentials: {}", key.error().Text());
  } else {
    o.credentials_file = *key;
  }
  NTA_ASSIGN_OR_RETURN_WRAP(auto client, clients::assets::Client::New(ctx, o), "Failed to create asset client");
  return std::make_shared<GCPResourceFetcher>(std::move(client), manager);
}

Status GCPResourceFetcher::UploadAllResources(const Context& ctx, const ID& org, const ID& region,
                                              const backends::BackendList& list, const config::FilterSet& filters) {
  auto cfg = cfg_mgr_.LoadRegionConfig(ctx, org, region);
  NTA_TRY(cfg);
  // The project is read afresh on each run, while the endpoint and credentials stay those given to
  // the client in NewFrontend.
  const std::string project = (*cfg)->Frontends.GCP.Project;
  clients::assets::SearchIterator results(client_, "projects/" + project);
  // Taken once, so all documents of a run carry the same producer timestamp however long the
  // search takes.
  const time::Time producer = time::Time::Now();
  while (true) {
    auto next = results.Next(ctx);
    NTA_TRY(next);
    if (!*next) return {};
    // Refers into next, which lives until the end of this loop pass.
    const json::Value& result = **next;
    std::string certname = Certname(project, result);
    auto doc = TryDocument(certname, producer, result);
    // A result that cannot be converted is logged and skipped, and the search goes on with the
    // next one.
    if (!doc) {
      LOG_INFO("GCP: {}", doc.error().Text());
      continue;
    }
    backends::DataUploadRequest req{certname, "fact", "5", producer, std::move(*doc), org, region};
    // A refusing backend is logged and does not change the returned Status. The callback still
    // needs certname, which is why the request gets a copy.
    UploadToBackends(ctx, list, req, filters, [&](const backends::DataBackend& b, const Error& err) {
      LOG_INFO("GCP: backend {} refused {}: {}", b.Name(), certname, err.Text());
      return true;
    });
  }
}

}  // namespace nta::frontends::gcp
