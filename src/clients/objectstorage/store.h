// The primitive operations an object store (S3, GCS) gives the archive and the named
// values.
//
// The archive algorithms (keystones, differences) and the named values are written once
// over these; each store maps its service's answers onto the shared errors: a read of a
// missing object or bucket fails with error_utils::ObjectNotFound / BucketNotFound, a
// write into a missing bucket carries ErrWriteBucketMissing in its chain, and a
// conditional create that finds the object carries ErrObjectExists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace nta::clients::objectstorage {

// Tags in error chains; their texts are never shown (the store's own text is).
inline const Error ErrWriteBucketMissing = Error::Sentinel("object store: bucket does not exist");
inline const Error ErrObjectExists = Error::Sentinel("object store: object already exists");

// An error with the store's own text that also carries `tag` for Is().
inline Error Tagged(std::string text, const Error& tag) { return Error(std::move(text), tag); }

struct ListResult {
  std::vector<std::string> names;
  bool done = false;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // "s3" or "gcs".
  virtual std::string Name() const = 0;

  // Writes the (already compressed) bytes as one object. With only_if_absent the write
  // succeeds only when no object of that name exists; otherwise ErrObjectExists.
  virtual Status WriteBytesToObject(const Context& ctx, const std::string& bucket, const std::string& name,
                                    std::string bytes, bool only_if_absent) = 0;

  // Reads one object whole and decompresses it.
  virtual Result<std::string> GetArchive(const Context& ctx, const std::string& bucket, const std::string& name) = 0;

  // Creates the bucket (an existing one counts as created) and waits until it exists.
  virtual Status WaitForCreateNamedBucket(const Context& ctx, const std::string& bucket) = 0;

  // One page of names, from the start name on (whether the start name itself is
  // included is the store's rule).
  virtual Result<ListResult> ListPage(const Context& ctx, const std::string& bucket, const std::string& start) = 0;

  virtual Status DeleteObject(const Context& ctx, const std::string& bucket, const std::string& name) = 0;

  // Log lines whose wording differs per store.
  virtual void LogUploadFailure(const std::string& name, const std::string& bucket, const Error& err) const = 0;
  virtual void LogKeystoneInit(const std::string& bucket, const std::string& name, const std::string& region) const = 0;

  // GCS writes the archive's messages with a lower-case first letter.
  virtual bool LowerCaseMessages() const { return false; }
};

// True when a read failed because the object or its whole bucket does not exist: for
// callers that mean "absent" (acknowledgements, named values) both are the same.
bool IsAbsent(const Error& err);

// Gzips `bytes` and writes them as one object. A write into a missing bucket creates the
// bucket, waits until it exists and writes once more; failures other than ErrObjectExists
// are logged in the store's wording.
Status WriteCompressed(ObjectStore& store, const Context& ctx, const std::string& bucket, const std::string& name,
                       const std::string& bytes, bool only_if_absent);

}  // namespace nta::clients::objectstorage
