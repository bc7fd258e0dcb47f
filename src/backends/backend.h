// The contract every data backend implements, and the document it is handed.
//
// The upload API, the resource fetchers, the archive re-index job and the developer
// tools all store documents through DataBackend::UploadData; BuildBackends
// (backends/build.h) assembles the enabled ones in their fixed order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/region.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/ids.h"

namespace nta::backends {

// A request's RawData read as JSON once, by whoever built the request, and shared
// read-only by every backend it is handed to: the upload API parses a document once for
// all of them instead of once per backend.
struct ParsedDocument {
  // json::Parse(RawData): the document, or the error that parse gave.
  Result<json::Value> value;
  // Heap bytes the parsed document holds, as ParsedDocumentBytes counts them.
  uint64_t bytes = 0;
};

// Parses RawData as json::Parse does and counts what the result holds.
std::shared_ptr<const ParsedDocument> ParseDocument(std::string_view raw);
// The same for a caller that counted the tree already (json::ParsedBytes): `bytes`.
std::shared_ptr<const ParsedDocument> ParseDocument(std::string_view raw, uint64_t bytes);
// The heap bytes of a parsed document: values, containers, object members and texts.
uint64_t ParsedDocumentBytes(const json::Value& value);

// One accepted document, as every backend receives it.
struct DataUploadRequest {
  std::string Certname;
  // "fact", "report", "events" (and "catalog", never handed on).
  types::DocType DocType;
  std::string Version;
  // For a report: the time of the node's last fact set.
  time::Time ProducerTimestamp;
  // The document as JSON text.
  std::string RawData;
  types::ID Organization;
  types::ID Region;
  // RawData parsed, when the caller parsed it for its backends; null: a backend that
  // reads the document parses RawData itself.
  std::shared_ptr<const ParsedDocument> Parsed;
  // Where the copies a backend builds from the document (an encoded body, a cleaned tree)
  // are counted before they are made, when the caller counts them; null: not counted.
  json::ByteCharge* Charge = nullptr;
};

// The request's shared parse, or RawData parsed now when it carries none.
std::shared_ptr<const ParsedDocument> DocumentOf(const DataUploadRequest& request);

class DataBackend {
 public:
  virtual ~DataBackend() = default;
  // The fixed name: "s3", "gcs", "nta", "elasticsearch", "file" or "redis". It labels
  // log lines and the backend metrics.
  virtual std::string Name() const = 0;
  // Stores or forwards one document; an error means this backend did not take it.
  // Called from many threads at once; each implementation guards its own state.
  virtual Status UploadData(const Context& ctx, const DataUploadRequest& request,
                            const config::FilterSet& filters) = 0;
  // False for a backend that never looks at the FilterSet: callers whose backends all
  // say so may hand them an empty set instead of building the region's filters.
  virtual bool ReadsFilters() const { return true; }
  // True for a backend that reads RawData as JSON: callers parse it once for such
  // backends (DataUploadRequest::Parsed); with none of them nothing is parsed.
  virtual bool ReadsDocument() const { return false; }
  // The heap bytes at most of the copies UploadData makes of a document whose parsed tree
  // holds `document_bytes` (encoded bodies, trees made from it), which it takes from the
  // request's Charge: a caller can count them before it accepts the document.
  virtual uint64_t CopyBytes(const DataUploadRequest& request, uint64_t document_bytes) const { return 0; }
};

using BackendList = std::vector<std::shared_ptr<DataBackend>>;

}  // namespace nta::backends
