#include "platform/http/client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/task/core_tokens.h"
#include "platform/task/task_group.h"

namespace nta::http {

const Error ErrResponseTooLarge = Error::Sentinel("response body too large");

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  size_t limit;
  bool overflow = false;
  // Where the body's room is counted before it is made (Request::charge), and how much.
  json::ByteCharge* charge = nullptr;
  uint64_t charged = 0;
  std::optional<Error> refused;
};

// Gives the body room for `need` bytes, counted first where a charge counts it; false
// when the charge refused it.
bool Room(Sink& sink, size_t need) {
  std::string& body = *sink.body;
  if (need <= body.capacity()) return true;
  const size_t want = std::min(sink.limit, std::max(need, 2 * body.capacity()));
  if (sink.charge) {
    const uint64_t heap = json::HeapBytes(want);
    if (heap > sink.charged) {
      if (auto st = json::TakeCharge(sink.charge, heap - sink.charged); !st) {
        sink.refused = st.error();
        return false;
      }
      sink.charged = heap;
    }
  }
  body.reserve(want);
  return true;
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body->size() + len > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  if (!Room(*sink, sink->body->size() + len)) return 0;
  sink->body->append(data, len);
  return len;
}

// Answers announce their length: the body is given its room once instead of growing
// chunk by chunk, up to this much (larger ones grow from there).
constexpr size_t kMaxBodyReserve = 16u << 20;

struct HeaderSink {
  Headers* headers;
  Sink* body;
  bool expect_body;
  // The blank line that ends the last response's header block has come. libcurl takes
  // a connection closed inside the header block for a complete answer.
  bool ended = false;
};

// The value of a Content-Length field, when it is plain digits.
std::optional<size_t> ContentLength(std::string_view value) {
  if (value.empty() || value.size() > 18) return std::nullopt;
  size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  auto* headers = sink->headers;
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after 100-continue or a redirect)
    sink->ended = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    sink->ended = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  if (sink->expect_body && name == "content-length") {
    auto length = ContentLength(value);
    // An answer announced past the cap is refused before its body is read.
    if (length && *length > sink->body->limit) {
      sink->body->overflow = true;
      return 0;
    }
    if (length && !Room(*sink->body, std::min(*length, kMaxBodyReserve))) return 0;
  }
  headers->emplace_back(std::move(name), std::string(value));
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

using Clock = std::chrono::steady_clock;

// One easy handle and one multi handle per thread: the multi handle holds the connection
// cache, so connections stay alive between calls. A cache whose thread has made no call
// for its idle time-out is closed by the sweeper (below), so that connections opened while
// a peer was slow do not stay open after it recovered on threads that make no more calls.
struct ThreadHandles {
  // Held for a call; the sweeper only tries it.
  std::mutex mu;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // When the cache's connections may be closed: the last call's end plus its idle time-out.
  Clock::time_point expires = Clock::time_point::max();
  ThreadHandles();
  ~ThreadHandles();
};

// Every thread's handles, for the sweeper. Never destroyed: threads end after static
// destruction has begun.
struct Registry {
  std::mutex mu;
  std::list<ThreadHandles*> handles;
};
Registry& Handles() {
  static auto* registry = new Registry;
  return *registry;
}

// How often the sweeper looks for caches past their idle time-out.
constexpr std::chrono::milliseconds kSweepEvery{500};

void Sweep() {
  auto now = Clock::now();
  Registry& r = Handles();
  std::lock_guard g(r.mu);
  for (ThreadHandles* h : r.handles) {
    std::unique_lock in_use(h->mu, std::try_to_lock);
    if (!in_use || !h->multi || now < h->expires) continue;
    // Closes the idle connections the cache holds; the thread's next call makes a new one.
    curl_multi_cleanup(std::exchange(h->multi, nullptr));
    h->expires = Clock::time_point::max();
  }
}

void StartSweeper() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The sweeper lives as long as the process.
    static auto* group = new task::TaskGroup;
    group->Spawn("http-idle-sweep", [](std::stop_token stop, const Context& ctx) {
      while (!stop.stop_requested() && ctx.SleepFor(kSweepEvery)) Sweep();
    });
  });
}

ThreadHandles::ThreadHandles() {
  Registry& r = Handles();
  std::lock_guard g(r.mu);
  r.handles.push_back(this);
}

ThreadHandles::~ThreadHandles() {
  {
    Registry& r = Handles();
    std::lock_guard g(r.mu);
    r.handles.remove(this);
  }
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

// The thread's handles, locked for one call.
ThreadHandles* TakeThreadHandles(std::unique_lock<std::mutex>& lock) {
  thread_local ThreadHandles handles;
  lock = std::unique_lock(handles.mu);
  if (!handles.multi) handles.multi = curl_multi_init();
  if (!handles.easy) {
    handles.easy = curl_easy_init();
  } else {
    curl_easy_reset(handles.easy);
  }
  return handles.easy && handles.multi ? &handles : nullptr;
}

// How often a transfer that waits looks at its context: libcurl's own progress calls come
// only about once a second while nothing moves, and a request whose client left should
// give its peer up at once.
constexpr int kContextPollMs = 50;

// Runs the transfer and gives it up soon after ctx is done, even while the peer is silent.
CURLcode PerformWatching(const ThreadHandles& t, const Context& ctx) {
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (running == 0) {
      // Ended without its result: never read as a success.
      rc = CURLE_GOT_NOTHING;
      break;
    }
    if (ctx.Done()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(t.multi, nullptr, 0, kContextPollMs, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(t.multi, t.easy);
  return rc;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return {};
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  StartSweeper();
}
Client::~Client() = default;

// A task granted a core token it has not taken up (an upload whose checks call a peer)
// gives it back before it waits: the others compute meanwhile.
Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  task::CoreTokens::GiveBackAnyGranted();
  return Perform(ctx, request, false);
}

Result<Response> Client::DoWithPeerCertificates(const Context& ctx, const Request& request) const {
  return Perform(ctx, request, true);
}

Result<Response> Client::Perform(const Context& ctx, const Request& req, bool want_certs) const {
  NTA_TRY_WRAP(ctx.Err(), "{} {}", req.method, req.url);
  std::unique_lock<std::mutex> in_use;
  ThreadHandles* handles = TakeThreadHandles(in_use);
  if (!handles) return Fail("curl: cannot create handle");
  CURL* h = handles->easy;

  Response resp;
  size_t limit = options_.max_response_bytes;
  if (req.max_response_bytes != 0) limit = std::min(limit, req.max_response_bytes);
  Sink sink{&resp.body, limit};
  sink.charge = req.charge;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;

  auto timeout = std::min(options_.timeout, ctx.Remaining());
  if (timeout.count() <= 0) timeout = std::chrono::milliseconds(1);

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // A connection idle longer than this is not used again (the sweeper closes it).
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<int64_t>(
                                               1, std::chrono::ceil<std::chrono::seconds>(options_.idle_timeout).count())));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options_.verify_peer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options_.verify_host ? 2L : 0L);
  if (!options_.ca_file.empty()) {
    // Trust exactly the configured pool, not the system directory besides it.
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (options_.ca_file.empty() && !options_.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!options_.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, options_.cert_file.c_str());
  if (!options_.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, options_.key_file.c_str());
  if (options_.cert_file.empty() && !options_.cert_pem.empty()) {
    curl_blob blob{const_cast<char*>(options_.cert_pem.data()), options_.cert_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (options_.key_file.empty() && !options_.key_pem.empty()) {
    curl_blob blob{const_cast<char*>(options_.key_pem.data()), options_.key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (want_certs) curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  if (req.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  HeaderSink header_sink{&resp.headers, &sink, req.method != "HEAD"};
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &header_sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (!req.basic_user.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, req.basic_user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.basic_password.c_str());
  } else if (!req.bearer.empty()) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + req.bearer).c_str());
  }
  bool has_expect = false;
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    if (v.empty()) line = k + ";";  // curl's way to send an empty header
    headers = curl_slist_append(headers, line.c_str());
    if (k == "Expect") has_expect = true;
  }
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = PerformWatching(*handles, ctx);
  if (rc == CURLE_OK && want_certs) {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) == CURLE_OK && info) {
      for (int i = 0; i < info->num_of_certs; ++i) {
        for (curl_slist* s = info->certinfo[i]; s; s = s->next) {
          std::string_view item(s->data);
          if (item.starts_with("Cert:")) resp.peer_certificates.emplace_back(item.substr(5));
        }
      }
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // Drop the per-request pointers so a reused handle never sees stale ones.
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  handles->expires = Clock::now() + options_.idle_timeout;
  in_use.unlock();

  if (rc != CURLE_OK) {
    if (sink.charge && sink.charged > 0) sink.charge->Give(sink.charged);
    if (sink.refused) return Fail(Wrap(*sink.refused, "{} {}: response body", req.method, req.url));
    if (sink.overflow) {
      return Fail(Error(fmt::format("{} {}: response body too large (more than {} bytes)", req.method, req.url, limit),
                        ErrResponseTooLarge));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      auto err = ctx.Err();
      return Fail(Wrap(err ? ErrCanceled : err.error(), "{} {}", req.method, req.url));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Wrap(ErrDeadlineExceeded, "{} {}", req.method, req.url));
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Fail(req.method + " " + req.url + ": " + detail);
  }
  if (!header_sink.ended) return Fail(req.method + " " + req.url + ": transfer closed inside the response headers");
  resp.status = static_cast<int>(status);
  resp.charged = sink.charged;
  return resp;
}

namespace {

// Everything but unreserved characters as %XX; space as '+' when asked (form style).
std::string PercentEncode(std::string_view s, bool space_as_plus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string EscapePathSegment(std::string_view s) { return PercentEncode(s, false); }

std::string EscapeQuery(std::string_view s, bool space_as_plus) { return PercentEncode(s, space_as_plus); }

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QuoteBody(std::string_view body, size_t max) {
  if (body.size() <= max) return std::string(body);
  std::string out(body.data(), max);
  out += "...";
  return out;
}

}  // namespace nta::http
