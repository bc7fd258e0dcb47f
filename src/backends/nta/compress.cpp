/*
 * Compresses a body with a single deflate call on a stream kept per thread, and hands over to
 * utils::Gzip when that stream can't be initialised or reset, or when the input is too large for
 * it.
 */
#include "backends/nta/compress.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "utils/gzip.h"

namespace nta::backends::nta {
namespace {

struct Deflater {
  z_stream zs;
  bool ok = false;
  Deflater() {
    std::memset(&zs, 0, sizeof zs);
    // 15 window bits plus 16: a gzip wrapper instead of zlib's.
    ok = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&zs);
  }
  // zlib's internal state points back at its z_stream, so a copy would be unusable and would free
  // the same state twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

Result<std::string> GzipBody(std::string_view data) {
  thread_local Deflater d;
  // avail_in and avail_out are uInt; stopping at half the range leaves room for an output bound
  // larger than the input.
  if (!d.ok || data.size() > UINT_MAX / 2) return utils::Gzip(data);
  if (deflateReset(&d.zs) != Z_OK) return utils::Gzip(data);
  // With deflateBound's worst-case size, one Z_FINISH call can complete the stream, so no output
  // loop is needed.
  std::string out(deflateBound(&d.zs, static_cast<uLong>(data.size())), '\0');
  d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.zs.avail_in = static_cast<uInt>(data.size());
  d.zs.next_out = reinterpret_cast<Bytef*>(out.data());
  d.zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&d.zs, Z_FINISH);
  if (rc != Z_STREAM_END) return Fail(std::string("gzip: ") + (d.zs.msg ? d.zs.msg : "deflate failed"));
  // deflateReset zeroed total_out, so it counts this body alone.
  out.resize(d.zs.total_out);
  return out;
}

}  // namespace nta::backends::nta
