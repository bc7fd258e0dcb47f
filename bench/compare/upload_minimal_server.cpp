// The reference for bench/compare/upload_load.py: the least a server can do to take a fact upload
// the way the upload route does, built from the same pieces and nothing else. One thread
// per connection with blocking sockets, a keep-alive HTTP/1.1 parse of POST with
// Content-Length, the query's certname, version and producer time, a one-call libdeflate
// gunzip, and the file backend's write: an unnamed file in root/fact/ given its name
// "<now>-<producer>_fact_<version>_<certname>.json" with linkat. It answers what the
// route answers: 404 {"message":"ok"} for an accepted document, 406 for a body that is not
// gzip.
//
//   upload_minimal_server PORT ROOT_DIR
//
// Listens on 127.0.0.1 only and serves until it is killed. Not part of the service.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The limit is tested between reads, so the buffer can pass 1 MiB by the size of one read before
// the connection is dropped.
constexpr size_t kMaxHeader = 1 << 20;
constexpr uint64_t kMaxBody = uint64_t{64} << 20;
// 128 MiB, or 134217728 bytes, compared with the size the gzip trailer claims before any output is
// allocated.
constexpr uint64_t kMaxInflated = uint64_t{128} << 20;

// Set once in main before the first connection thread starts and only read afterwards, so it needs
// no lock.
std::string root_dir;

// send may take only part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// turns a closed peer into an error return; otherwise SIGPIPE would end the whole process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The message goes into the JSON unescaped, so callers must pass text without quotes, backslashes
// or control characters. The result says whether the bytes were sent, not whether the request was
// accepted: a 406 leaves the connection usable.
bool Answer(int fd, int status, std::string_view message) {
  std::string body = "{\"message\":\"" + std::string(message) + "\"}";
  const char* reason = status == 404 ? "Not Found" : status == 406 ? "Not Acceptable" : "Bad Request";
  char head[256];
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %zu\r\n\r\n",
                        status, reason, body.size());
  return SendAll(fd, std::string(head, static_cast<size_t>(n)) + body);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: "%2F" becomes 2 * 16 + 15 = 47, a slash, and a plus becomes a space. An
// incomplete or non-hex escape such as "%4" or "%zz" is kept as written.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first pair with the name wins, and names are compared without decoding. A missing parameter
// and an empty one both give an empty string, so callers cannot tell them apart.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day at the end of the year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day within the March-based year without a table: March starts at (0 + 2) / 5 = 0 and
  // April at (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// RFC 3339 with exactly three fractional digits and Z or a numeric offset, as the route
// demands; the whole Unix second.
std::optional<int64_t> ParseMillis(std::string_view t) {
  // Reads a fixed-width decimal field, or returns -1 at a non-digit. It does not check bounds, so
  // the length of t must be tested before it is called.
  auto num = [&](size_t at, size_t len) -> int {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // 24 is the shortest valid form, 23 characters up to the milliseconds plus Z. This test also
  // makes the fixed positions below readable.
  if (t.size() < 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.')
    return std::nullopt;
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2), ms = num(20, 3);
  // A second of 60 is let through for leap seconds. The milliseconds must be digits but do not
  // enter the result.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60 ||
      ms < 0)
    return std::nullopt;
  int64_t offset = 0;
  std::string_view zone = t.substr(23);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    // Positions count from the start of t: the sign is at 23, the hours at 24, the colon at 26 and
    // the minutes at 27.
    int oh = num(24, 2), om = num(27, 2);
    if (oh < 0 || om < 0) return std::nullopt;
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC. 2024-01-02T04:04:05.678+01:00 is day 19724, so 19724 *
  // 86400 + 14645 - 3600 = 1704164645.
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s -
         offset;
}

// Inflates in one call into a buffer sized from the gzip trailer, whose last four bytes hold the
// uncompressed length, lowest byte first. 18 bytes is the smallest gzip member: a 10-byte header
// and an 8-byte trailer.
std::optional<std::string> Gunzip(std::string_view body) {
  if (body.size() < 18) return std::nullopt;
  const auto* t = reinterpret_cast<const unsigned char*>(body.data() + body.size() - 4);
  uint64_t size = uint64_t{t[0]} | uint64_t{t[1]} << 8 | uint64_t{t[2]} << 16 | uint64_t{t[3]} << 24;
  if (size > kMaxInflated) return std::nullopt;
  // One decompressor per thread: a libdeflate decompressor must not be used by two threads at
  // once, and keeping it avoids an allocation for each request. It is freed when the connection
  // thread ends.
  thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  std::string out;
  bool ok = false;
  // Skips zero-filling the buffer that is about to be overwritten. The callback's return value
  // becomes the string's length. Demanding that all input is used and exactly n bytes come out
  // refuses trailing data and a second gzip member.
  out.resize_and_overwrite(size, [&](char* buf, size_t n) {
    size_t in_used = 0, out_used = 0;
    ok = libdeflate_gzip_decompress_ex(d.get(), body.data(), body.size(), buf, n, &in_used, &out_used) ==
             LIBDEFLATE_SUCCESS &&
         in_used == body.size() && out_used == n;
    return ok ? n : 0;
  });
  if (!ok) return std::nullopt;
  return out;
}

// The stat covers the usual case where the directory exists. Otherwise each prefix is created in
// turn, so "/a/b" makes "/a" and then "/a/b". EEXIST is accepted because another connection thread
// may create the same directory at the same moment.
bool MakeDirs(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The data goes into an unnamed file first and gets its name only once complete, so a reader never
// finds a half-written document under path. If a write fails, closing the descriptor discards the
// file. dir and path must be on the same filesystem for the link to work.
bool WriteFile(const std::string& dir, const std::string& path, std::string_view data) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  // The /proc entry is a symbolic link to the open file; AT_SYMLINK_FOLLOW makes linkat link the
  // file itself instead of that entry.
  if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    // A document of the same name this second: the last one wins.
    if (errno != EEXIST || ::unlink(path.c_str()) != 0 ||
        ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      ::close(fd);
      return false;
    }
  }
  return ::close(fd) == 0;
}

// One request; false when the connection is to be closed.
bool Handle(int fd, std::string_view target, std::string_view body) {
  size_t q = target.find('?');
  if (target.substr(0, q) != "/qmx/cmd/v1") return Answer(fd, 404, "not found");
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (QueryValue(query, "command") != "replace_facts") return Answer(fd, 404, "ok");
  std::string certname = QueryValue(query, "certname"), version = QueryValue(query, "version");
  // Checked after decoding, because "%2F" has become a slash by now and both values go into the
  // file name.
  if (certname.find('/') != std::string::npos || version.find('/') != std::string::npos)
    return Answer(fd, 406, "name holds /");
  // The body is checked before the producer time, so a request with both wrong is told about the
  // payload.
  auto raw = Gunzip(body);
  if (!raw) return Answer(fd, 406, "Payload must be non-transparently GZipped");
  auto producer = ParseMillis(QueryValue(query, "producer-timestamp"));
  if (!producer) return Answer(fd, 406, "Invalid Time format");
  std::string dir = root_dir + "/fact";
  if (MakeDirs(dir)) {
    // The producer time is in whole seconds, so uploads of one certname and version can get the
    // same name within a second; WriteFile then replaces the earlier document.
    std::string path = dir + "/" + std::to_string(std::time(nullptr)) + "-" + std::to_string(*producer) + "_fact_" +
                       version + "_" + certname + ".json";
    if (!WriteFile(dir, path, *raw)) std::fprintf(stderr, "could not write %s: %s\n", path.c_str(), std::strerror(errno));
  }
  return Answer(fd, 404, "ok");
}

// name must be given in lower case, since only the line's characters are lowered. The colon must
// follow the name directly. value is a view into line and is left untouched when the result is
// false.
bool HeaderIs(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  *value = v;
  return true;
}

// Runs one connection from start to end and owns fd, closing it on each way out. Requests are
// handled strictly one after another; bytes of a following request that arrived early stay in buf
// for the next round.
void Serve(int fd) {
  std::string buf;
  size_t used = 0;  // bytes of `buf` that belong to requests already answered
  auto fill = [&](size_t want) {
    // Reads until `buf` holds at least `want` bytes past `used`.
    while (buf.size() - used < want) {
      size_t old = buf.size();
      // Asks for at least 64 KiB, so a small request usually arrives with its head, and for all
      // missing bytes when more are needed: with want 200000 and 50000 held, chunk is 150000.
      size_t chunk = std::max<size_t>(want - (old - used), 64 * 1024);
      // Room for the read without zero-filling it first: recv writes what it reads.
      buf.resize_and_overwrite(old + chunk, [](char*, size_t n) { return n; });
      ssize_t n = ::recv(fd, buf.data() + old, chunk, 0);
      if (n <= 0) {
        // Cuts off the unused room before retrying or giving up, so buf.size() again counts
        // received bytes only. A return of 0 means the peer has closed.
        buf.resize(old);
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      buf.resize(old + static_cast<size_t>(n));
    }
    return true;
  };
  for (;;) {
    // Moves leftover bytes to the front, so the offsets computed below can count from the start of
    // buf.
    if (used > 0) {
      buf.erase(0, used);
      used = 0;
    }
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // used is 0 here, so this asks for at least one more byte and then searches again for the
      // blank line.
      if (buf.size() > kMaxHeader || !fill(buf.size() + 1)) {
        ::close(fd);
        return;
      }
    }
    std::string_view head(buf.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    // Without two separate spaces there is no target to take; the connection is closed without an
    // answer.
    if (sp1 == std::string_view::npos || sp2 <= sp1) break;
    std::string_view method = request_line.substr(0, sp1);
    std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    bool keep_alive = request_line.substr(sp2 + 1) == "HTTP/1.1";
    uint64_t length = 0;
    // A head with only a request line starts at its end and skips the loop. After the last header,
    // pos passes head.size() and ends it.
    for (size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2; pos < head.size();) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view line = head.substr(pos, next - pos), value;
      if (HeaderIs(line, "content-length", &value)) {
        length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      } else if (HeaderIs(line, "connection", &value)) {
        keep_alive = value != "close" && value != "Close";
      }
      pos = next + 2;
    }
    // Tested before the body is read, because fill sizes its buffer from this length.
    if (length > kMaxBody) break;
    size_t body_at = end + 4;
    // The body is read in full even when the method is not POST, so that the next request starts
    // at the right byte.
    if (!fill(body_at + length)) break;
    std::string_view body(buf.data() + body_at, length);
    bool ok = method == "POST" ? Handle(fd, target, body) : Answer(fd, 404, "not found");
    // With the blank line found at 200 and a length of 1000, the body starts at 204 and the next
    // request at 1204.
    used = body_at + length;
    if (!ok || !keep_alive) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT ROOT_DIR\n", argv[0]);
    return 2;
  }
  root_dir = argv[2];
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket call leaves ls at -1, which makes bind fail too, so this one check covers all
  // three calls.
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  // Threads live as long as their connection; the process ends when it is killed.
  std::vector<std::thread> threads;
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("accept");
      // _Exit runs no destructors and flushes no streams. Returning from main instead would
      // destroy joinable threads, which calls std::terminate.
      std::fflush(stderr);
      std::_Exit(1);  // the connection threads are never joined
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    threads.emplace_back(Serve, fd);
  }
}
