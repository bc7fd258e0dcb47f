/*
 * Archives documents as differences from a keystone, the first document stored for a certname and
 * type, and rebuilds them on reading. An upload is parsed, filtered if asked, compared with the
 * keystone it finds or creates in the organization's metadata bucket, and written compressed with
 * a link to that keystone. A read follows the link and merges the two. Both paths share an
 * in-memory cache of parsed keystones. A keystone must stay unchanged once written, because stored
 * differences make sense only against it.
 */
#include "backends/objectstorage/objectstorage.h"

#include <cctype>
#include <ctime>
#include <functional>

#include "error_utils/error_utils.h"
#include "platform/log/log.h"
#include "diff/diff.h"

namespace nta::backends::objectstorage {

using clients::objectstorage::ErrObjectExists;

// ---- keystone cache -------------------------------------------------------------------

std::shared_ptr<const json::Value> KeystoneCache::Get(const std::string& key) {
  // A hit reorders the list, so even a lookup needs the exclusive lock.
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    misses_++;
    return nullptr;
  }
  hits_++;
  // splice relinks the entry without copying it, and the iterators held in index_ stay valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  // The caller shares ownership, so the document survives even if its entry is evicted right
  // afterwards.
  return it->second->doc;
}

void KeystoneCache::Put(const std::string& key, std::shared_ptr<const json::Value> doc, size_t bytes) {
  // An entry larger than the whole budget would push out everything else and then itself.
  if (bytes > max_bytes_) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    // Keystones never change: keep the first entry.
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(Entry{key, std::move(doc), bytes});
  index_[key] = lru_.begin();
  bytes_ += bytes;
  // Evicts from the least recently used end. With a budget of 100 and entries of 60 (oldest) and
  // 30, adding 40 makes 130, so the 60 goes and 70 remain. Sizes are those of the JSON text, not
  // of the parsed value in memory.
  while (bytes_ > max_bytes_ && !lru_.empty()) {
    bytes_ -= lru_.back().bytes;
    // The key is read from the list entry, so the index has to be cleared before pop_back destroys
    // it.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

// ---- names and messages ---------------------------------------------------------------

std::string Archive::GetArchiveName(const time::Time& when, const types::DocType& doc_type,
                                    const std::string& certname) {
  // Time counts in whole seconds, as in 2_fact_node1.json.gz, so two documents of one certname and
  // type within the same second get the same name.
  return fmt::format("{}_{}_{}.json.gz", when.Unix(), doc_type, certname);
}

// Carries no time and no region: within an organization's metadata bucket there is one keystone
// per type and certname.
std::string Archive::KeystoneName(const types::DocType& doc_type, const std::string& certname) {
  return fmt::format("{}_{}.json.gz", doc_type, certname);
}

std::string FormatTimeForMessage(const time::Time& t) {
  // 2006-01-02 15:04:05.999999999 -0700 MST; a fixed offset has no zone name of its own
  // and is named by the offset, UTC by "UTC".
  const int off = t.OffsetSeconds();
  // The offset is added first and gmtime_r then splits the sum, which gives the wall clock at that
  // offset without involving the host's time zone.
  const int64_t local = t.Unix() + off;
  const int64_t nanos = t.Nanosecond();
  std::string frac;
  // 500000000 becomes ".500000000" and is trimmed to ".5". As nanos is not zero, the trimming
  // stops at a digit before it reaches the dot.
  if (nanos != 0) {
    frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  // Works on the absolute value so that the sign is printed once: -12600 seconds gives 3 hours and
  // 30 minutes, hence "-0330".
  const int a = off < 0 ? -off : off;
  std::string zone = fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  std::time_t secs = static_cast<std::time_t>(local);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}{} {} {}", buf, frac, zone, off == 0 ? std::string("UTC") : zone);
}

std::string Archive::Msg(std::string text) const {
  if (store_->LowerCaseMessages() && !text.empty()) {
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// ---- construction ---------------------------------------------------------------------

Archive::Archive(types::UUID app, config::ObjectStorageBackendConfig cfg, std::shared_ptr<ObjectStore> store,
                 ArchiveOptions options)
    : app_(std::move(app)),
      cfg_(std::move(cfg)),
      store_(std::move(store)),
      values_(app_, store_),
      cache_(options.keystone_cache_bytes) {}

// A fixed set of mutexes is shared by hash, so unrelated keys may wait for each other. Do not take
// a second one while holding the first: both keys may map to the same mutex, which would deadlock.
std::mutex& Archive::KeystoneLock(const std::string& key) {
  return keystone_locks_[std::hash<std::string>{}(key) % keystone_locks_.size()];
}

// ---- writing --------------------------------------------------------------------------

Result<std::shared_ptr<const json::Value>> Archive::readKeystone(const Context& ctx, const std::string& bucket,
                                                                 const std::string& name) {
  // The bucket is part of the key, since equal object names occur in different organizations.
  // GetDocument builds its key the same way, so both find the same entries.
  const std::string key = bucket + "/" + name;
  if (auto hit = cache_.Get(key)) return hit;
  auto raw = store_->GetArchive(ctx, bucket, name);
  NTA_TRY(raw);
  auto parsed = json::Parse(*raw);
  NTA_TRY(parsed);
  auto doc = std::make_shared<const json::Value>(std::move(*parsed));
  // Reached only after a successful read and parse; absence and errors are not remembered, so the
  // next call asks the store again.
  cache_.Put(key, doc, raw->size());
  return doc;
}

Result<Archive::Keystone> Archive::loadKeystoneDocument(const Context& ctx, const types::ID& org,
                                                        const types::ID& region, const std::string& certname,
                                                        const types::DocType& doc_type,
                                                        const std::shared_ptr<const json::Value>& document) {
  const std::string name = KeystoneName(doc_type, certname);
  auto bucket = config::BuildOrgMetadataBucketName(app_, org);
  NTA_TRY(bucket);
  auto absent = IsAbsent;

  // The usual case, a keystone that already exists, is answered here without taking a lock.
  auto existing = readKeystone(ctx, *bucket, name);
  if (existing) return Keystone{*existing, name};
  // Only a clear absence may lead to creation; any other read failure ends the upload here.
  if (!absent(existing.error())) return std::unexpected(existing.error());

  // Two first documents may race to create the keystone; only one may write it, and the
  // other must diff against what was written. The lock covers this process; the
  // conditional write covers other instances.
  std::lock_guard lock(KeystoneLock(*bucket + "/" + name));
  // Another thread may have written the keystone while this one waited for the lock, so the lookup
  // is repeated under it.
  existing = readKeystone(ctx, *bucket, name);
  if (existing) return Keystone{*existing, name};
  if (!absent(existing.error())) return std::unexpected(existing.error());

  store_->LogKeystoneInit(*bucket, name, region.String());
  const std::string encoded = json::Encode(*document, {.escape_html = true});
  auto written = clients::objectstorage::WriteCompressed(*store_, ctx, *bucket, name, encoded, /*only_if_absent=*/true);
  if (!written) {
    // ErrObjectExists means that another instance won the race. Its keystone is read back and
    // used, and the local document is then compared with that one.
    if (!Is(written.error(), ErrObjectExists)) return std::unexpected(written.error());
    existing = readKeystone(ctx, *bucket, name);
    NTA_TRY(existing);
    return Keystone{*existing, name};
  }
  // Cached only after the store accepted the write, so the cache cannot offer a keystone that was
  // not saved.
  cache_.Put(*bucket + "/" + name, document, encoded.size());
  return Keystone{document, name};
}

Status Archive::UploadData(const Context& ctx, const DataUploadRequest& request, const config::FilterSet& filters) {
  const filter::FieldFilter* f = request.DocType == types::kDocTypeFact ? FactArchiveFilterOf(filters) : nullptr;
  return UploadDocument(ctx, request, f);
}

Status Archive::UploadDocument(const Context& ctx, const DataUploadRequest& request,
                               const filter::FieldFilter* archive_filter) {
  // Repeats the type check of UploadData, because this method is also called directly with a
  // filter.
  if (request.DocType != types::kDocTypeFact) archive_filter = nullptr;
  // The parse result is shared, so it must not be modified. document points into it through the
  // aliasing constructor of shared_ptr, which keeps the whole result alive.
  auto parsed = DocumentOf(request);
  if (!parsed->value || !parsed->value->is_object()) {
    Error cause = parsed->value ? Error("json: document is not an object") : parsed->value.error();
    return Fail(Error(Msg("Failed to deserialize facts from server: ") + cause.Text(), cause));
  }
  // The shared parse itself unless the filter changes it: then a copy of it.
  std::shared_ptr<const json::Value> document(parsed, &*parsed->value);
  if (archive_filter) {
    auto values = document->find("values");
    if (values == document->end() || !values->is_object()) {
      return Fail(Error(Msg("Failed to extract values during archive filtering: ") +
                            error_utils::ErrFactsetValuesType.Text(),
                        error_utils::ErrFactsetValuesType));
    }
    auto filtered = std::make_shared<json::Value>(json::Value::object());
    // "values" is left out of the loop because its filtered form is added afterwards; copying the
    // full set first would be wasted work.
    for (const auto& [key, member] : document->get_ref<const json::Value::object_t&>()) {
      if (key != "values") (*filtered)[key] = json::Copy(member);
    }
    (*filtered)["values"] = archive_filter->Filter(json::Copy(*values));
    document = std::move(filtered);
  }

  // Worked out before the keystone step, so a bucket name that cannot be built fails the upload
  // before anything is written.
  auto bucket = config::BuildBucketName(app_, request.Organization, request.Region, request.DocType, cfg_);
  NTA_TRY(bucket);
  const std::string name = GetArchiveName(request.ProducerTimestamp, request.DocType, request.Certname);

  // Receives the document after filtering, so fields removed by the filter do not enter a new
  // keystone either.
  auto keystone = loadKeystoneDocument(ctx, request.Organization, request.Region, request.Certname,
                                       request.DocType, document);
  if (!keystone) {
    return Fail(Error(Msg(fmt::format("Failed to load/create keystone document for {}-{}: ", request.Certname,
                                      request.DocType)) +
                          keystone.error().Text(),
                      keystone.error()));
  }
  auto diffed = diff::DiffDocument(*keystone->doc, *document);
  NTA_TRY(diffed);
  // GetDocument finds the keystone through this link, so it has to be set before encoding. The
  // first document of a certname is compared with itself and is still stored in this form.
  diffed->TargetLink = keystone->name;
  return clients::objectstorage::WriteCompressed(*store_, ctx, *bucket, name, diff::EncodeDiffed(*diffed), false);
}

// ---- reading --------------------------------------------------------------------------

Result<std::string> Archive::getData(const Context& ctx, const types::ID& org, const types::ID& region,
                                     const time::Time& when, const std::string& certname,
                                     const types::DocType& doc_type, std::string* bucket_out) {
  auto bucket = config::BuildBucketName(app_, org, region, doc_type, cfg_);
  NTA_TRY(bucket);
  // Set before the read, so the caller learns the bucket even when the object cannot be loaded.
  if (bucket_out) *bucket_out = *bucket;
  auto raw = store_->GetArchive(ctx, *bucket, GetArchiveName(when, doc_type, certname));
  if (!raw) return std::unexpected(Error(Msg("Could not load original document: ") + raw.error().Text(), raw.error()));
  return raw;
}

Result<json::Value> Archive::GetDocument(const Context& ctx, const types::ID& org, const types::ID& region,
                                         const time::Time& when, const std::string& certname,
                                         const types::DocType& doc_type) {
  auto raw = getData(ctx, org, region, when, certname, doc_type, nullptr);
  NTA_TRY(raw);
  // A large set takes a second or more to parse: that stops once the reader went away.
  auto parsed = json::ParseStoppable(*raw, [&ctx] { return ctx.Err(); }, json::kMaxDepth + diff::kStoredFormLevels);
  // Cancellation is checked first; otherwise a parse stopped by the departed reader would be
  // reported as a corrupt document.
  if (!parsed) NTA_TRY(ctx.Err());
  if (!parsed || !parsed->is_object()) {
    Error cause = parsed ? Error("json: document is not an object") : parsed.error();
    return std::unexpected(Error(Msg(fmt::format("Document for {}:{}:{} at {} is corrupt: ", region.String(), certname,
                                                 doc_type, FormatTimeForMessage(when))) +
                                     cause.Text(),
                                 cause));
  }
  auto diffed = diff::AsDiffedDocument(*parsed);
  // A stored document that is not in the difference form is already complete and is returned as it
  // is.
  if (!diffed) return std::move(*parsed);

  auto meta = config::BuildOrgMetadataBucketName(app_, org);
  NTA_TRY(meta);
  const std::string key = *meta + "/" + diffed->TargetLink;
  // A miss is loaded here and not through readKeystone, so a keystone that cannot be loaded and
  // one that is corrupt give different messages, each with the link in it.
  std::shared_ptr<const json::Value> keystone = cache_.Get(key);
  if (!keystone) {
    auto ks_raw = store_->GetArchive(ctx, *meta, diffed->TargetLink);
    if (!ks_raw) {
      return std::unexpected(Error(
          Msg(fmt::format("Could not load keystone - {} in {}: ", diffed->TargetLink, *meta)) + ks_raw.error().Text(),
          ks_raw.error()));
    }
    auto ks = json::Parse(*ks_raw);
    if (!ks || !ks->is_object()) {
      Error cause = ks ? Error("json: keystone is not an object") : ks.error();
      return std::unexpected(Error(
          Msg(fmt::format("Keystone Document {}:{} is corrupt: ", org.String(), diffed->TargetLink)) + cause.Text(),
          cause));
    }
    keystone = std::make_shared<const json::Value>(std::move(*ks));
    // Added only after the object check above, so a corrupt keystone is read afresh next time.
    cache_.Put(key, keystone, ks_raw->size());
  }
  return diff::ReconstructDocument(*keystone, diffed->TargetLink, diffed->Changed, diffed->Missing);
}

Result<std::string> Archive::GetRawDocument(const Context& ctx, const types::ID& org, const types::ID& region,
                                            const time::Time& when, const std::string& certname,
                                            const types::DocType& doc_type) {
  // Returns the stored text without parsing or merging, so a document saved as a difference comes
  // back in that form.
  return getData(ctx, org, region, when, certname, doc_type, nullptr);
}

Result<ListResult> Archive::GetPaginatedDocumentKeys(const Context& ctx, const types::ID& org,
                                                     const types::ID& region, const types::DocType& doc_type,
                                                     const std::string& start) {
  auto bucket = config::BuildBucketName(app_, org, region, doc_type, cfg_);
  NTA_TRY(bucket);
  // Passes the start name on unchanged. Whether the page includes that name itself depends on the
  // store; GCS does include it.
  return store_->ListPage(ctx, *bucket, start);
}

// ---- named values ---------------------------------------------------------------------

Result<std::string> Archive::GetValueAt(const Context& ctx, const types::ID& org, const types::ID& region,
                                        const std::string& name) {
  // Named values are stored directly under their name and take no part in the keystone cache or
  // the differences.
  return values_.GetValueAt(ctx, org, region, name);
}

Status Archive::SetValueAt(const Context& ctx, const types::ID& org, const types::ID& region,
                           const std::string& name, const std::string& value) {
  // With the GCS store, a write to a missing bucket creates it and polls until it appears, so this
  // call may block for the length of that wait and can fail with a timeout.
  return values_.SetValueAt(ctx, org, region, name, value);
}

std::pair<int64_t, Status> Archive::DelValueAt(const Context& ctx, const types::ID& org, const types::ID& region,
                                               const std::string& name) {
  return values_.DelValueAt(ctx, org, region, name);
}

}  // namespace nta::backends::objectstorage
