/*
 * Writes documents to Elasticsearch, in one index per organization, region and document type. An
 * upload is timed, its copies are charged, and it is encoded by type: fact sets and events are
 * indexed as documents of their own, after ensureIndex has made sure of the index, while a report
 * is merged into the fact document with the same id. Threads share the registry of index
 * creations, so that one of them creates an index while the others wait for its result. Deleting
 * and refreshing work on the same index names.
 */
#include "backends/elasticsearch/elasticsearch.h"

#include "backends/shared/documents.h"
#include "error_utils/error_utils.h"
#include "platform/log/log.h"
#include "types/report.h"

namespace nta::backends::elasticsearch {

namespace es = clients::elasticsearch;

// --- metrics ---------------------------------------------------------------------------

WriteMetrics& InitMetrics(std::string_view ns) {
  // The first call decides the namespace; later calls get the same metrics whatever they pass. The
  // object is never freed, so references to it stay valid until the process ends.
  static std::once_flag once;
  static WriteMetrics* m = nullptr;
  std::call_once(once, [&] {
    m = new WriteMetrics();
    m->errors = metrics::NewCounter(
        {.ns = std::string(ns), .subsystem = "backend_writers", .name = "elasticsearch_errors",
         .help = "Errors writing data to elasticsearch"});
    metrics::HistogramOpts opts;
    opts.ns = std::string(ns);
    opts.subsystem = "backend_writers";
    opts.name = "elasticsearch_write_time";
    opts.help = "Time spent writing to the ES backend";
    // Fifteen bounds in seconds, doubling from 0.01: 0.01, 0.02, 0.04 and so on up to 163.84.
    opts.buckets = metrics::ExponentialBuckets(0.01, 2, 15);
    m->write_time = metrics::NewHistogram(opts);
    metrics::DefaultRegistry().MustRegister(m->errors);
    metrics::DefaultRegistry().MustRegister(m->write_time);
  });
  return *m;
}

// --- documents -------------------------------------------------------------------------

std::string generateID(std::string_view certname, const time::Time& producer) {
  // For a report the producer time is that of the node's last fact set, so both give the same id.
  // That is how the report's update finds the fact document; a change to this format must hold for
  // both.
  return fmt::format("{}_{}", certname, producer.FormatMillis());
}

// The keyword analyzer keeps a text as a single term, so "web 01" is not split into "web" and
// "01". The field limit caps how many fields the index mapping may hold; Elasticsearch refuses a
// document that would push it past that.
json::Value IndexSettings(int64_t max_field_limit) {
  return {{"index.mapping.total_fields.limit", max_field_limit},
          {"analysis", {{"analyzer", {{"default", {{"type", "keyword"}}}}}}}};
}

// --- the backend -----------------------------------------------------------------------

ESIngestionContext::ESIngestionContext(config::ESBackendConfig cfg, std::shared_ptr<es::Client> client,
                                       WriteMetrics& metrics)
    : cfg_(std::move(cfg)), client_(std::move(client)), metrics_(metrics) {}

Result<std::shared_ptr<ESIngestionContext>> ESIngestionContext::NewContext(std::string_view ns,
                                                                          const config::ESBackendConfig& cfg) {
  // The metrics are set up before the client, so they are registered even when the client cannot
  // be built.
  WriteMetrics& metrics = InitMetrics(ns);
  auto client = es::InitElasticSearchClient({.host = cfg.Host, .user = cfg.User, .password = cfg.Password});
  if (!client) {
    LOG_ERROR("Could not build the Elasticsearch client: {}", client.error().Text());
    return Fail(client.error());
  }
  return std::shared_ptr<ESIngestionContext>(new ESIngestionContext(cfg, *client, metrics));
}

namespace {

// Null means no filter is set for this type. The pointer is borrowed from the set, which has to
// outlive the upload.
const filter::FieldFilter* FilterOf(const config::FilterSet& filters, types::FilterConfigType key) {
  auto it = filters.find(key);
  return it == filters.end() ? nullptr : it->second.get();
}

}  // namespace

Status ESIngestionContext::UploadData(const Context& ctx, const DataUploadRequest& request,
                                      const config::FilterSet& filters) {
  return Upload(ctx, request, FilterOf(filters, types::FilterConfigType::Facts),
                FilterOf(filters, types::FilterConfigType::Reports));
}

// Runs under the background context, so no caller deadline limits the upload.
Status ESIngestionContext::Upload(const DataUploadRequest& request, const filter::FieldFilter* facts,
                                  const filter::FieldFilter* reports) {
  return Upload(Context::Background(), request, facts, reports);
}

// Wraps uploadData so that its many early returns all pass one place: a failure is counted and
// given its prefix here, and the time is recorded for successes and failures alike.
Status ESIngestionContext::Upload(const Context& ctx, const DataUploadRequest& request,
                                  const filter::FieldFilter* facts, const filter::FieldFilter* reports) {
  auto start = std::chrono::steady_clock::now();
  Status st = uploadData(ctx, request, facts, reports);
  if (!st) {
    st = Fail(Wrap(st.error(), "Error uploading data"));
    metrics::Get(*metrics_.errors).Inc();
  }
  metrics::Get(*metrics_.write_time).Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return st;
}

namespace {

// The room an encoded body is given up front: the document's text and a little for the
// escapes the index's encoding adds.
uint64_t BodyRoom(const DataUploadRequest& request) {
  // A text of 16,000 bytes gets 16,000 + 1,000 + 4,096 = 21,096 bytes; an empty one still gets
  // 4,096.
  return request.RawData.size() + request.RawData.size() / 16 + 4096;
}

// The copies uploadData makes of a document of this type: a tree copied from the document
// counts as the document, a body as its room.
uint64_t CopiesOf(const DataUploadRequest& request, uint64_t document_bytes, bool filtered) {
  const uint64_t body = json::HeapBytes(BodyRoom(request));
  // With a filter, the values are copied into a tree before they are written.
  if (request.DocType == "fact") return body + (filtered ? document_bytes : 0);
  // With a tree of 1,000 bytes and a body of 5,000 this counts 1,000 + 2 * 5,000 = 11,000.
  if (request.DocType == "events") return document_bytes + 2 * body;
  // The decoded report, its deflattened values and their ordered copy: three trees at
  // most the document's size each, and the encoded update.
  if (request.DocType == "report") return 3 * document_bytes + 2 * body;
  // Other types are refused by uploadData before anything is copied.
  return 0;
}

}  // namespace

uint64_t ESIngestionContext::CopyBytes(const DataUploadRequest& request, uint64_t document_bytes) const {
  // The filters are not known here, so a fact set is counted as filtered, the larger of its two
  // cases. The other types ignore the flag.
  return CopiesOf(request, document_bytes, true);
}

// Each branch charges its copies, encodes the body and sends it, in that order, so a refused
// charge or a bad document ends the upload before any request goes out.
Status ESIngestionContext::uploadData(const Context& ctx, const DataUploadRequest& request,
                                      const filter::FieldFilter* facts, const filter::FieldFilter* reports) {
  const std::string id = generateID(request.Certname, request.ProducerTimestamp);
  const json::EncodeOptions doc_options{.escape_html = true};
  // The copies made here are counted in the request's charge before they are made.
  const uint64_t body_room = BodyRoom(request);
  if (request.DocType == "fact") {
    // Without a tree of the document already made (for another backend), the document is
    // written straight from its text: a fact set's tree holds several times its bytes.
    Result<std::string> body = Fail(ErrNotStreamed);
    // Tried only when the request carries no parse. Otherwise body keeps the ErrNotStreamed it
    // started with, which leads to the tree path below. The same error from StreamCleanFacts also
    // leads there; the two layout errors go on to the 406, and anything else is returned as it is.
    if (!request.Parsed) {
      NTA_TRY(json::TakeCharge(request.Charge, json::HeapBytes(body_room)));
      body = StreamCleanFacts(request.RawData, facts, doc_options, body_room, request.Charge);
      if (!body && !Is(body.error(), ErrNotStreamed) && !Is(body.error(), error_utils::ErrPackageLayout) &&
          !Is(body.error(), error_utils::ErrFactsetValuesType))
        return Fail(body.error());
    }
    if (!body && Is(body.error(), ErrNotStreamed)) {
      auto doc = DocumentOf(request);
      NTA_TRY(doc->value);
      NTA_TRY(json::TakeCharge(request.Charge, CopiesOf(request, doc->bytes, facts != nullptr)));
      body = EncodeCleanFacts(*doc->value, facts, doc_options, body_room);
    }
    // Only an unsuitable fact set gets this far; text that is not valid JSON has already returned
    // its parse error.
    if (!body) return Fail(error_utils::NewHTTPError(406, "Document was an invalid factset", body.error()));
    auto name = types::GetNamespacedDocType(request.Organization, request.Region, "fact");
    NTA_TRY(name);
    // By default Elasticsearch creates a missing index on the first write, and that index would
    // lack the settings from IndexSettings.
    if (auto st = ensureIndex(ctx, *name); !st) return st;
    // The id is fixed by node and time, so sending the same fact set again replaces the document
    // instead of adding a second one.
    return index(ctx, *name, id, std::move(*body));
  }
  if (request.DocType == "events") {
    auto doc = DocumentOf(request);
    NTA_TRY(doc->value);
    NTA_TRY(json::TakeCharge(request.Charge, CopiesOf(request, doc->bytes, false)));
    // The event is decoded and encoded again rather than forwarded as text, so a document that
    // does not decode as an event is refused here.
    auto event = DecodeEventJSON(*doc->value);
    NTA_TRY(event);
    std::string body = EncodeEvent(*event);
    auto name = types::GetNamespacedDocType(request.Organization, request.Region, "events");
    NTA_TRY(name);
    if (auto st = ensureIndex(ctx, *name); !st) return st;
    return index(ctx, *name, id, std::move(body));
  }
  if (request.DocType == "report") {
    auto doc = DocumentOf(request);
    NTA_TRY(doc->value);
    NTA_TRY(json::TakeCharge(request.Charge, CopiesOf(request, doc->bytes, false)));
    auto report = types::DecodeReportJSON(*doc->value);
    NTA_TRY(report);
    // The update API merges what stands under "doc" into the stored document and leaves its other
    // fields alone.
    json::Ordered update_doc = json::Ordered::object();
    update_doc["doc"] = CleanReport(*report, request.ProducerTimestamp, reports);
    // The name is that of the fact index on purpose: the report becomes part of the fact document.
    auto name = types::GetNamespacedDocType(request.Organization, request.Region, "fact");
    NTA_TRY(name);
    // The update has no upsert part, so the fact document must already be there; Elasticsearch
    // answers 404 if it is not, and the upload fails.
    return update(ctx, *name, id, json::Encode(update_doc, doc_options));
  }
  return Fail(error_utils::ErrDocType);
}

namespace {

// Waits for a creation attempt, at most `limit` and never past the caller's deadline;
// nullopt when the wait ran out.
template <typename Entry>
std::optional<bool> WaitFor(const Context& ctx, Entry& entry, std::optional<std::chrono::milliseconds> limit) {
  std::optional<Context::Clock::time_point> until = ctx.Deadline();
  // The earlier of the two ends wins: with a limit of 5 seconds and a deadline 2 seconds away, the
  // wait lasts 2 seconds. Without a deadline the maximum time point lets the limit win.
  if (limit) until = std::min(until.value_or(Context::Clock::time_point::max()), Context::Clock::now() + *limit);
  std::unique_lock lock(entry.mu);
  auto finished = [&] { return entry.done; };
  if (!until) {
    entry.cv.wait(lock, finished);
  } else if (!entry.cv.wait_until(lock, *until, finished)) {
    return std::nullopt;
  }
  return entry.ok;
}

Error WaitEnded(const std::string& name, const Context& ctx) {
  Status done = ctx.Err();
  // The wait can run out a moment before the context reports its own end; the deadline is then
  // named as the cause.
  Error cause = done ? ErrDeadlineExceeded : done.error();
  return Error(fmt::format("Gave up waiting for the creation of index {}: {}", name, cause.Text()), cause);
}

Error CreationFailed(const std::optional<Error>& cause) {
  return error_utils::NewHTTPError(500, "Could not create datastore - dropping.", cause);
}

}  // namespace

// Returns once the index may be written to. The first caller for a name creates the index, and
// later callers wait for that attempt. If it takes longer than creation_wait_, one waiter starts
// an attempt of its own and the rest wait for that one.
Status ESIngestionContext::ensureIndex(const Context& ctx, const std::string& name) {
  std::shared_ptr<Creation> own;
  std::shared_ptr<Creation> existing;
  {
    // The lock covers only the map, never a request or a wait, so a slow creation of one index
    // does not hold up the others. The entry is filled before the lock is released, so no other
    // thread sees the null placeholder.
    std::lock_guard lock(registry_mu_);
    auto [it, inserted] = createdIndexes_.try_emplace(name, nullptr);
    if (inserted) {
      own = it->second = std::make_shared<Creation>();
    } else {
      existing = it->second;
    }
  }
  if (existing) {
    auto result = WaitFor(ctx, *existing, creation_wait_);
    // A caller whose own time is up must not start a new attempt.
    if (!result && ctx.Done()) return Fail(WaitEnded(name, ctx));
    if (result) {
      // Never write into an index whose creation this instance saw fail.
      if (*result) return {};
      return Fail(CreationFailed(existing->error));
    }
    // The creation did not finish in time: take it over unless someone else already did.
    std::shared_ptr<Creation> other;
    {
      std::lock_guard lock(registry_mu_);
      auto it = createdIndexes_.find(name);
      // The map may have changed during the wait. An entry that is gone or still the same means
      // nobody has taken over; a different one means another waiter was faster, and its attempt is
      // the one to wait for.
      if (it == createdIndexes_.end() || it->second == existing) {
        own = createdIndexes_[name] = std::make_shared<Creation>();
      } else {
        other = it->second;
      }
    }
    if (other) {
      // No limit this time, so only the caller's deadline can end the wait and there is no second
      // takeover.
      auto done = WaitFor(ctx, *other, std::nullopt);
      if (!done) return Fail(WaitEnded(name, ctx));
      if (*done) return {};
      return Fail(CreationFailed(other->error));
    }
  }
  return createIndex(ctx, name, own);
}

// Makes the one request for the attempt `own` and publishes the result to all who wait on it. On
// success the entry stays in the registry as finished, so later documents pass ensureIndex without
// a request.
Status ESIngestionContext::createIndex(const Context& ctx, const std::string& name,
                                       const std::shared_ptr<Creation>& own) {
  LOG_INFO("Initializing index {}", name);
  Status st = client_->CreateIndexContext(ctx, name, IndexSettings(cfg_.MaxFieldLimit));
  std::optional<Error> failure;
  if (!st) {
    auto http = error_utils::IsHttpError(st.error());
    if (http && http->Code() == 406) {
      LOG_INFO("Index {} answered 406 on creation; counting it as created: {}", name, st.error().Text());
    } else {
      failure = st.error();
    }
  }
  if (failure) {
    // Drop the entry so the next document tries again.
    std::lock_guard lock(registry_mu_);
    // After a takeover the entry belongs to a newer attempt, which a late failure of this one must
    // not remove.
    auto it = createdIndexes_.find(name);
    if (it != createdIndexes_.end() && it->second == own) createdIndexes_.erase(it);
  }
  {
    // The failed entry leaves the registry before the waiters are woken, so none of them can meet
    // it again with its next document. The result is set under the entry's own lock, which WaitFor
    // holds when it reads it.
    std::lock_guard lock(own->mu);
    own->done = true;
    own->ok = !failure;
    own->error = failure;
  }
  own->cv.notify_all();
  if (failure) return Fail(CreationFailed(failure));
  return {};
}

Status ESIngestionContext::doRequest(const Context& ctx, const std::string& path, std::string body) {
  // The allowance starts with this request, so time spent waiting for the index does not use it
  // up.
  auto resp = client_->Perform(ctx.WithTimeout(kWriteAllowance), "POST", path, std::move(body));
  NTA_TRY(resp);
  // Elasticsearch answers 201 for a new document and 200 for one it replaced or updated.
  if (resp->status == 200 || resp->status == 201) return {};
  LOG_TRACE("Elasticsearch answered {}: {}", resp->status, resp->body);
  return Fail(es::StatusError(resp->status, resp->body));
}

Status ESIngestionContext::index(const Context& ctx, const std::string& index_name, const std::string& id,
                                 std::string body) {
  auto st = doRequest(ctx, es::Path({index_name, "_doc", id}), std::move(body));
  NTA_TRY_WRAP(st, "Failed to upload doc {}, to index {}", id, index_name);
  return {};
}

Status ESIngestionContext::update(const Context& ctx, const std::string& index_name, const std::string& id,
                                  std::string body) {
  auto st = doRequest(ctx, es::Path({index_name, "_update", id}), std::move(body));
  NTA_TRY_WRAP(st, "Failed to update doc {} to index {}", id, index_name);
  return {};
}

namespace {

// No answer at all becomes a 500 carrying `what`; an answer other than 200 keeps its own status.
Status AnswerStatus(const Result<http::Response>& resp, std::string_view what) {
  if (!resp) return Fail(error_utils::NewHTTPError(500, std::string(what), resp.error()));
  if (resp->status == 200) return {};
  LOG_INFO("Elasticsearch answered {}: {}", resp->status, resp->body);
  return Fail(es::StatusError(resp->status, resp->body));
}

}  // namespace

// Deletes the documents matching `query` in the one index of this organization, region and type.
// The caller passes only the inner query; the "query" key around it is added here.
Status ESIngestionContext::DeleteViaQuery(const Context& ctx, const types::ID& org, const types::ID& region,
                                          const json::Value& query, std::string_view doc_type) {
  auto name = types::GetNamespacedDocType(org, region, doc_type);
  NTA_TRY(name);
  json::Value body = {{"query", query}};
  return AnswerStatus(client_->DeleteByQuery(ctx, *name, body), "Could not issue delete command");
}

// Makes earlier writes and deletions visible to searches now instead of at the index's next
// periodic refresh. A failed refresh returns at once, without the pause.
Status ESIngestionContext::RefreshIndex(const Context& ctx, const types::ID& org, const types::ID& region,
                                        std::string_view doc_type) {
  auto name = types::GetNamespacedDocType(org, region, doc_type);
  NTA_TRY(name);
  auto st = AnswerStatus(client_->Refresh(ctx, *name), "Could not issue refresh command");
  if (!st) return st;
  // Let the refreshed segments settle before the caller searches.
  ctx.SleepFor(std::chrono::seconds(1));
  return {};
}

}  // namespace nta::backends::elasticsearch
