#include "utils/gzip.h"

#include <algorithm>
#include <libdeflate.h>
#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace nta::utils {

namespace {

constexpr int kGzipWindow = 15 + 16;  // gzip wrapper only, as the peers write
constexpr size_t kChunk = 32 * 1024;
constexpr size_t kMinMember = 18;           // a header of 10 bytes and a trailer of 8
constexpr uint64_t kMaxDeflateRatio = 1032;  // the most deflate can expand its input

// The process's plain standard-error log (not the levelled logger).
void PlainLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}\n", stamp, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("gzip: could not initialise the compressor");
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(fmt::format("gzip: compression failed ({})", rc));
  out.resize(produced);
  return out;
}

Status CheckGzipHeader(std::string_view data) {
  if (data.empty()) return Fail("EOF");
  if (data.size() < 10) {
    if (static_cast<unsigned char>(data[0]) != 0x1f) return Fail("gzip: invalid header");
    return Fail("unexpected EOF");
  }
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b || data[2] != 8)
    return Fail("gzip: invalid header");
  return {};
}

struct GzipInflater::State {
  z_stream zs{};
  bool initialised = false;
  bool in_member = false;   // inside a member, its end not yet seen
  bool any_member = false;  // at least one member has started
  std::string header;       // bytes of a member header not yet checked
};

GzipInflater::GzipInflater(size_t max_output, Sink sink)
    : state_(std::make_unique<State>()), max_output_(max_output), sink_(std::move(sink)) {}

GzipInflater::~GzipInflater() {
  if (state_->initialised) inflateEnd(&state_->zs);
}

Status GzipInflater::Write(std::string_view chunk) {
  State& s = *state_;
  while (!chunk.empty()) {
    if (!s.in_member) {
      // Check the header of the next member ourselves so that a body that is not gzip
      // fails with the same text as opening a gzip stream does.
      size_t take = std::min(10 - s.header.size(), chunk.size());
      s.header.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      const auto* h = reinterpret_cast<const unsigned char*>(s.header.data());
      if (h[0] != 0x1f || (s.header.size() > 1 && h[1] != 0x8b) || (s.header.size() > 2 && h[2] != 8))
        return Fail("gzip: invalid header");
      if (s.header.size() < 10) return {};
      if (!s.initialised) {
        if (inflateInit2(&s.zs, kGzipWindow) != Z_OK) return Fail("gzip: could not initialise the decompressor");
        s.initialised = true;
      } else {
        inflateReset(&s.zs);
      }
      s.in_member = true;
      s.any_member = true;
      std::string head = std::move(s.header);
      s.header.clear();
      std::string_view hv = head;
      if (auto st = Feed(hv); !st) return st;
      continue;
    }
    if (auto st = Feed(chunk); !st) return st;
  }
  return {};
}

Status GzipInflater::Feed(std::string_view& in) {
  State& s = *state_;
  char out[kChunk];
  while (true) {
    s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), 1u << 30));
    size_t offered = s.zs.avail_in;
    s.zs.next_out = reinterpret_cast<Bytef*>(out);
    s.zs.avail_out = sizeof out;
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    size_t produced = sizeof out - s.zs.avail_out;
    in.remove_prefix(offered - s.zs.avail_in);
    if (produced) {
      total_out_ += produced;
      if (total_out_ > max_output_) return Fail(ErrInflatedTooLarge);
      if (auto w = sink_(std::string_view(out, produced)); !w) return w;
    }
    if (rc == Z_STREAM_END) {
      s.in_member = false;
      return {};
    }
    if (rc == Z_DATA_ERROR) {
      std::string msg = s.zs.msg ? s.zs.msg : "corrupt input";
      if (msg == "incorrect data check" || msg == "incorrect length check") return Fail("gzip: invalid checksum");
      return Fail("flate: corrupt input: " + msg);
    }
    if (rc == Z_MEM_ERROR) return Fail("gzip: out of memory");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(fmt::format("gzip: inflate failed ({})", rc));
    if (in.empty() && s.zs.avail_out != 0) return {};
  }
}

Status GzipInflater::Finish() {
  State& s = *state_;
  if (!s.any_member && s.header.empty()) return Fail("EOF");
  if (s.in_member || !s.header.empty()) return Fail("unexpected EOF");
  return {};
}

namespace {

// The trailer's length field of the last member: the whole output of a one-member body,
// modulo 2^32.
uint64_t TrailerSize(std::string_view data) {
  const auto* t = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
  return uint64_t{t[0]} | uint64_t{t[1]} << 8 | uint64_t{t[2]} << 16 | uint64_t{t[3]} << 24;
}

}  // namespace

std::optional<size_t> GzipWholeSize(std::string_view data, size_t max_output) {
  if (data.size() < kMinMember) return std::nullopt;
  uint64_t size = TrailerSize(data);
  if (size > max_output || size > data.size() * kMaxDeflateRatio) return std::nullopt;  // too big or a lie
  return static_cast<size_t>(size);
}

// One-member bodies whose trailer is honest are inflated in one call into a buffer of
// exactly their size: about twice as fast as zlib, and without the chunk copies. Anything
// else (several members, a lying trailer, corrupt data) returns nothing and goes through
// the streaming inflater, which enforces the cap as it goes and words the errors.
std::optional<std::string> GunzipWhole(std::string_view data, size_t size) {
  thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!decompressor || data.size() < kMinMember) return std::nullopt;
  std::string out;
  bool whole = false;
  out.resize_and_overwrite(size, [&](char* buf, size_t n) {
    size_t in_used = 0, out_used = 0;
    libdeflate_result rc =
        libdeflate_gzip_decompress_ex(decompressor.get(), data.data(), data.size(), buf, n, &in_used, &out_used);
    whole = rc == LIBDEFLATE_SUCCESS && in_used == data.size() && out_used == n;
    return whole ? n : 0;
  });
  if (!whole) return std::nullopt;
  return out;
}

Result<std::string> Gunzip(std::string_view data, size_t max_output) {
  NTA_TRY(CheckGzipHeader(data));
  if (auto size = GzipWholeSize(data, max_output)) {
    if (auto whole = GunzipWhole(data, *size)) return std::move(*whole);
  }
  std::string out;
  // The trailer's length sizes the buffer once instead of growing it by doubling. It is
  // only a hint, bounded by the cap and by what deflate can expand the input to.
  if (data.size() >= kMinMember) {
    out.reserve(static_cast<size_t>(std::min({TrailerSize(data), uint64_t{max_output}, data.size() * kMaxDeflateRatio})));
  }
  GzipInflater inflater(max_output, [&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  NTA_TRY(inflater.Write(data));
  NTA_TRY(inflater.Finish());
  return out;
}

namespace {

const char* const kClosedPipe = "io: read/write on closed pipe";

// An unbuffered pipe: each write waits until the reader has taken all of it.
class CompressedReader final : public ByteStream {
 public:
  explicit CompressedReader(std::string bytes) : bytes_(std::move(bytes)) {
    worker_ = std::thread([this] { Run(); });
  }
  ~CompressedReader() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_len_ > 0 || writer_done_ || reader_closed_; });
    if (reader_closed_) return Fail(kClosedPipe);
    if (pending_len_ == 0) return size_t{0};  // writer finished: end of stream
    size_t k = std::min(n, pending_len_);
    std::memcpy(buf, pending_, k);
    pending_ += k;
    pending_len_ -= k;
    if (pending_len_ == 0) cv_.notify_all();
    return k;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      reader_closed_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  Status WritePipe(const char* data, size_t n) {
    std::unique_lock lock(mu_);
    if (reader_closed_) return Fail(kClosedPipe);
    pending_ = data;
    pending_len_ = n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_len_ == 0 || reader_closed_; });
    if (pending_len_ > 0) {
      pending_len_ = 0;
      return Fail(kClosedPipe);
    }
    return {};
  }

  // Runs deflate with `flush` until it has taken all input (and, for Z_FINISH, ended
  // the stream), writing every piece of output to the pipe as it is produced.
  Status Pump(z_stream& zs, int flush) {
    char out[kChunk];
    while (true) {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: compressor state error");
      size_t produced = sizeof out - zs.avail_out;
      if (produced)
        if (auto st = WritePipe(out, produced); !st) return st;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return {};
    }
  }

  void Run() {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      PlainLog("gzip: could not initialise the compressor");
    } else {
      Status copied;
      std::string_view rest = bytes_;
      do {
        size_t take = std::min<size_t>(rest.size(), kChunk);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
        zs.avail_in = static_cast<uInt>(take);
        copied = Pump(zs, Z_NO_FLUSH);
        rest.remove_prefix(take);
      } while (copied && !rest.empty());
      if (!copied) {
        PlainLog(fmt::format("Failed to compress payload: {}", copied.error().Text()));
      } else if (auto finished = Pump(zs, Z_FINISH); !finished) {
        PlainLog(finished.error().Text());
      }
      deflateEnd(&zs);
    }
    {
      std::lock_guard lock(mu_);
      writer_done_ = true;
    }
    cv_.notify_all();
  }

  std::string bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  const char* pending_ = nullptr;
  size_t pending_len_ = 0;
  bool writer_done_ = false;
  bool reader_closed_ = false;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<ByteStream> GetCompressedReader(std::string bytes) {
  return std::make_unique<CompressedReader>(std::move(bytes));
}

Result<std::string> ReadAll(ByteStream& stream) {
  std::string out;
  char buf[kChunk];
  while (true) {
    auto n = stream.Read(buf, sizeof buf);
    NTA_TRY(n);
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace nta::utils
