#include "clients/objectstorage/s3/s3.h"

#include "error_utils/error_utils.h"
#include "platform/log/log.h"
#include "utils/gzip.h"

namespace nta::clients::objectstorage::s3 {

Result<std::unique_ptr<S3BackendContext>> S3BackendContext::New(const config::ObjectStorageBackendConfig& cfg) {
  ClientConfig cc;
  cc.region = cfg.Region;
  cc.endpoint = cfg.Endpoint;
  cc.disable_ssl = cfg.DisableSSL.value_or(false);
  cc.force_path_style = cfg.S3ForcePathStyle.value_or(false);
  cc.credentials = {cfg.AccessKeyID, cfg.SecretAccessKey};
  auto client = Client::New(std::move(cc));
  NTA_TRY_WRAP(client, "Failed to create session for ObjectStorage Backend");
  return std::unique_ptr<S3BackendContext>(new S3BackendContext(std::move(*client)));
}

Status S3BackendContext::WriteBytesToObject(const Context& ctx, const std::string& bucket, const std::string& name,
                                            std::string bytes, bool only_if_absent) {
  auto r = client_->PutObject(ctx, bucket, name, std::move(bytes), only_if_absent);
  if (r) return {};
  const S3Error& e = r.error();
  std::string text = fmt::format("failed to upload {} to bucket {} via S3 Backend: {}", name, bucket, e.error.Text());
  if (e.code == "NoSuchBucket") return Fail(Tagged(text, Tagged(e.error.Text(), ErrWriteBucketMissing)));
  // 412: If-None-Match found an object; 409 ConditionalRequestConflict: a concurrent
  // conditional write of the same name is in progress and will win.
  if (only_if_absent && (e.status == 412 || e.code == "ConditionalRequestConflict")) {
    return Fail(Tagged(text, Tagged(e.error.Text(), ErrObjectExists)));
  }
  return Fail(Error(text, e.error));
}

Result<std::string> S3BackendContext::GetArchive(const Context& ctx, const std::string& bucket,
                                                 const std::string& name) {
  auto r = client_->GetObject(ctx, bucket, name);
  if (!r) {
    const S3Error& e = r.error();
    if (e.code == "NoSuchKey") return Fail(error_utils::ObjectNotFound(bucket, name));
    if (e.code == "NoSuchBucket") return Fail(error_utils::BucketNotFound(bucket));
    return Fail(Wrap(e.error, "Could not fetch data from S3 bucket {}", bucket));
  }
  NTA_TRY_WRAP(utils::CheckGzipHeader(*r), "Could not unzip fact set");
  auto plain = utils::Gunzip(*r);
  NTA_TRY_WRAP(plain, "Could not read unzipped fact set");
  return plain;
}

Status S3BackendContext::createNamedBucket(const Context& ctx, const std::string& bucket) {
  LOG_INFO("Creating bucket {}...", bucket);
  auto r = client_->CreateBucket(ctx, bucket);
  if (r || r.error().code == "BucketAlreadyOwnedByYou") return {};
  return Fail(Wrap(r.error().error, "Failed to create s3 bucket"));
}

Status S3BackendContext::WaitForCreateNamedBucket(const Context& ctx, const std::string& bucket) {
  if (auto st = createNamedBucket(ctx, bucket); !st) return st;
  std::string last = "ResourceNotReady: exceeded wait attempts";
  bool gave_up = true;
  for (int attempt = 1; attempt <= wait_attempts; ++attempt) {
    auto r = client_->HeadBucket(ctx, bucket);
    // 301 and 403 say the bucket exists (elsewhere, or not ours to read).
    if (r || r.error().status == 301 || r.error().status == 403) return {};
    if (r.error().status != 404) {
      last = r.error().error.Text();
      gave_up = false;
      break;
    }
    if (attempt < wait_attempts && !ctx.SleepFor(wait_delay)) {
      last = ctx.Err() ? "context done" : ctx.Err().error().Text();
      gave_up = false;
      break;
    }
  }
  if (gave_up) LOG_INFO("timed out while waiting for bucket {} to exist", bucket);
  return Fail(fmt::format("failed to wait for bucket {} to exist, {}", bucket, last));
}

Result<ListResult> S3BackendContext::ListPage(const Context& ctx, const std::string& bucket,
                                              const std::string& start) {
  auto r = client_->ListObjectsV2(ctx, bucket, start, list_page_size);
  if (!r) return Fail(r.error().error);
  return ListResult{std::move(r->keys), !r->truncated};
}

Status S3BackendContext::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& name) {
  auto r = client_->DeleteObject(ctx, bucket, name);
  if (!r) return Fail(r.error().error);
  return {};
}

void S3BackendContext::LogUploadFailure(const std::string& name, const std::string& bucket, const Error& err) const {
  LOG_INFO("upload of {} to bucket {} failed:{}", name, bucket, err.Text());
}

void S3BackendContext::LogKeystoneInit(const std::string& /*bucket*/, const std::string& name,
                                       const std::string& region) const {
  LOG_INFO("Initializing keystone for {} in {}...", name, region);
}

}  // namespace nta::clients::objectstorage::s3
