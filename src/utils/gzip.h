// gzip compression and capped decompression.
//
// Outside input is inflated through GzipInflater (or Gunzip), which stops with
// ErrInflatedTooLarge once the output passes the caller's cap, so a small body cannot
// expand into unbounded memory. Concatenated gzip members are read one after another.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nta::utils {

// A sensible cap for request bodies and stored objects.
inline constexpr size_t kDefaultMaxInflatedSize = size_t{256} << 20;

inline const Error ErrInflatedTooLarge = Error::Sentinel("gzip: decompressed content exceeds the size limit");

// gzip of `data` at the given zlib level (-1: the default level).
Result<std::string> Gzip(std::string_view data, int level = -1);

// Checks that `data` starts with a gzip header, as opening a gzip stream does: "EOF"
// for empty input, "unexpected EOF" for a cut header, "gzip: invalid header" otherwise.
Status CheckGzipHeader(std::string_view data);

// Inflates `data` whole; fails when it is not gzip, is corrupt or cut short, or inflates
// to more than max_output bytes.
Result<std::string> Gunzip(std::string_view data, size_t max_output = kDefaultMaxInflatedSize);

// The inflated size that a one-member body's trailer claims, when it is within
// max_output and within what deflate can expand the body to; nothing otherwise. A hint
// only: the trailer is outside input.
std::optional<size_t> GzipWholeSize(std::string_view data, size_t max_output);

// Inflates a body of one member in one call into a buffer of exactly `size` bytes
// (GzipWholeSize's hint); nothing when the body is not exactly one member of that size or
// is corrupt. The caller then streams it through GzipInflater, which words the errors.
std::optional<std::string> GunzipWhole(std::string_view data, size_t size);

// Streaming inflater: feed compressed chunks as they arrive; inflated bytes go to the
// sink in pieces. Finish() reports a stream cut short.
class GzipInflater {
 public:
  using Sink = std::function<Status(std::string_view)>;
  GzipInflater(size_t max_output, Sink sink);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  Status Write(std::string_view chunk);
  Status Finish();
  size_t TotalOut() const { return total_out_; }

 private:
  Status Feed(std::string_view& in);

  struct State;
  std::unique_ptr<State> state_;
  size_t max_output_;
  size_t total_out_ = 0;
  Sink sink_;
};

// A readable byte stream. Read returns 0 at the end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the stream early; further reads fail.
  virtual void Close() = 0;
};

// A stream that yields the gzip compression (default level) of `bytes`, produced by a
// task of its own while the stream is read. Closing (or destroying) the stream before
// its end stops the task, which logs "Failed to compress payload: ..." to standard error.
// The object stores write Gzip's output instead, the same bytes: S3's signature hashes a
// body before it is sent and a write retried once its bucket exists sends the body again.
std::unique_ptr<ByteStream> GetCompressedReader(std::string bytes);

// Reads a stream to its end.
Result<std::string> ReadAll(ByteStream& stream);

}  // namespace nta::utils
