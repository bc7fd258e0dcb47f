/*
 * Builds, signs and sends S3 requests, and reads the XML answers by plain text search rather than
 * with a parser. New settles scheme, host and base path once; the object, bucket and listing
 * operations all go through Send, which has Prepare sign a fresh request per attempt and returns
 * either a 2xx response or an S3Error. The request methods are const and keep no state between
 * calls, so paging is left to the caller.
 */
#include "clients/objectstorage/s3/client.h"

#include "platform/log/log.h"

namespace nta::clients::objectstorage::s3 {
namespace {

// Works in a single pass, so decoded output is not decoded again: "&amp;lt;" becomes "&lt;", not
// "<". Anything that is not a known entity is copied through unchanged.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    // A semicolon this far off belongs to other text. The longest valid references, such as
    // "&#x10FFFF;", have it 9 places after the "&" and still pass.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    bool ok = true;
    if (ent == "amp") cp = '&';
    else if (ent == "lt") cp = '<';
    else if (ent == "gt") cp = '>';
    else if (ent == "quot") cp = '"';
    else if (ent == "apos") cp = '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      // stoul throws when there are no digits, as in "&#x;", and the reference then stays literal.
      try {
        cp = ent[1] == 'x' ? std::stoul(std::string(ent.substr(2)), nullptr, 16)
                           : std::stoul(std::string(ent.substr(1)), nullptr, 10);
      } catch (...) {
        ok = false;
      }
    } else {
      ok = false;
    }
    if (!ok || cp > 0x10FFFF) {
      // Only the "&" is emitted here; the loop goes on with the next character, so the rest of the
      // rejected entity follows as ordinary text.
      out += s[i];
      continue;
    }
    // Writes the code point as UTF-8 in one to four bytes. For example 0x20AC takes the three-byte
    // branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    // Moves to the semicolon; the loop's own increment then steps past it.
    i = semi;
  }
  return out;
}

// Listing keys come back form-encoded (encoding-type=url): "+" is a blank.
std::string UnquotePlus(std::string_view s) {
  // Blanks must be restored before unescaping: "a%2Bb+c" gives "a+b c", while the other order
  // would turn the escaped plus into a blank too.
  std::string plus(s);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return http::Unescape(plus);
}

// Other failures, such as 403, 404 or 412, make Send give up at once.
bool Retryable(int status) { return status == 500 || status == 502 || status == 503 || status == 504; }

}  // namespace

namespace {
// The returned views point into `xml`, which must outlive them. Only the exact "<tag>" form
// matches, without attributes, and an element ends at the nearest closing tag. Entities stay
// encoded so that a nested element can still be searched for.
std::vector<std::string_view> XMLRaw(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    size_t start = pos + open.size();
    size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(start, end - start));
    pos = end + close.size();
  }
  return out;
}
}  // namespace

std::vector<std::string> XMLTexts(std::string_view xml, std::string_view tag) {
  std::vector<std::string> out;
  // Decoding comes after the cut, so an escaped "&lt;" in the text cannot be mistaken for markup.
  for (auto raw : XMLRaw(xml, tag)) out.push_back(DecodeEntities(raw));
  return out;
}

std::string XMLText(std::string_view xml, std::string_view tag) {
  auto all = XMLTexts(xml, tag);
  return all.empty() ? std::string() : all.front();
}

Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  std::string endpoint = config.endpoint;
  std::string scheme = config.disable_ssl ? "http" : "https";
  if (endpoint.empty()) {
    endpoint = "s3." + (config.region.empty() ? std::string("us-east-1") : config.region) + ".amazonaws.com";
  }
  // A scheme written in the endpoint wins over disable_ssl.
  if (auto p = endpoint.find("://"); p != std::string::npos) {
    scheme = endpoint.substr(0, p);
    endpoint = endpoint.substr(p + 3);
  }
  if (scheme != "http" && scheme != "https") return Fail("unsupported S3 endpoint scheme " + scheme);
  std::string base_path;
  if (auto slash = endpoint.find('/'); slash != std::string::npos) {
    base_path = endpoint.substr(slash);
    endpoint = endpoint.substr(0, slash);
    while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  }
  if (endpoint.empty()) return Fail("S3 endpoint has no host");
  // The default port is left out of Host, as every HTTP client sends it.
  if ((scheme == "http" && endpoint.ends_with(":80")) || (scheme == "https" && endpoint.ends_with(":443"))) {
    endpoint = endpoint.substr(0, endpoint.rfind(':'));
  }
  // Needed even with an explicit endpoint, because the region is part of every signature.
  if (config.region.empty()) config.region = "us-east-1";
  // Plain new, because the constructor is private and out of make_unique's reach.
  auto c = std::unique_ptr<Client>(new Client(std::move(config), scheme, endpoint));
  c->base_path_ = base_path;
  return c;
}

Client::Client(ClientConfig config, std::string scheme, std::string host)
    : config_(std::move(config)), scheme_(std::move(scheme)), host_(std::move(host)), http_(http::ClientOptions{}) {}

// The signature covers host, path, query and body hash, so the request below is built from the
// same local values; changing one side alone makes the service reject the signature.
Prepared Client::Prepare(const std::string& method, const std::string& bucket, const std::string& key,
                         std::vector<std::pair<std::string, std::string>> query, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers,
                         std::chrono::system_clock::time_point now) const {
  Prepared p;
  std::string host = host_;
  std::string path = base_path_;
  // For bucket "b" and key "k", path style gives "/b/k" on the endpoint's host, the other style
  // "/k" on "b.<host>". Without a bucket the host stays bare.
  if (config_.force_path_style || bucket.empty()) {
    if (!bucket.empty()) path += "/" + UriEncode(bucket, true);
  } else {
    host = bucket + "." + host_;
  }
  // Every byte of the key outside the unreserved set is escaped; "/" stays a separator
  // and dot segments stay literal because the path is sent as is.
  // Bucket operations address the bucket itself: no trailing "/" (botocore sends none).
  if (!key.empty()) path += "/" + UriEncode(key, false);
  if (path.empty()) path = "/";

  p.sign_input.method = method;
  p.sign_input.host = host;
  p.sign_input.canonical_path = path;
  p.sign_input.query = query;
  p.sign_input.headers = headers;
  // Must run before the body is moved into the request further down.
  p.sign_input.payload_hash = HexSHA256(body);
  p.signature = Sign(config_.credentials, config_.region, "s3", now, p.sign_input);

  std::string url = scheme_ + "://" + host + path;
  std::string qs = CanonicalQuery(query);
  if (!qs.empty()) url += "?" + qs;
  p.request.method = method;
  p.request.url = url;
  p.request.path_as_is = true;
  p.request.body = std::move(body);
  p.request.headers = std::move(headers);
  p.request.headers.emplace_back("Host", host);
  p.request.headers.emplace_back("X-Amz-Date", p.signature.amz_date);
  p.request.headers.emplace_back("X-Amz-Content-SHA256", p.sign_input.payload_hash);
  p.request.headers.emplace_back("Authorization", p.signature.authorization);
  return p;
}

// Tries up to max_attempts times and returns the failure of the last attempt made. Query, body and
// headers are copied into each Prepare call, since a later attempt needs them again.
S3Result<http::Response> Client::Send(const Context& ctx, const std::string& method, const std::string& bucket,
                                      const std::string& key, std::vector<std::pair<std::string, std::string>> query,
                                      std::string body, std::vector<std::pair<std::string, std::string>> headers) const {
  S3Error last;
  // At least one attempt, so a setting of zero or less cannot skip the loop and return an empty
  // error.
  const int attempts = std::max(1, config_.max_attempts);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Signed afresh per attempt: the signature carries the time.
    Prepared p = Prepare(method, bucket, key, query, body, headers, std::chrono::system_clock::now());
    auto resp = http_.Do(ctx, p.request);
    if (!resp) {
      // Status 0 marks a transport failure. It is retried unless the context has ended.
      last = S3Error{0, "", resp.error().Text(), resp.error()};
      if (ctx.Done()) break;
    } else if (resp->status >= 200 && resp->status < 300) {
      return std::move(*resp);
    } else {
      last.status = resp->status;
      last.code = XMLText(resp->body, "Code");
      last.message = XMLText(resp->body, "Message");
      // An answer without an XML code, such as one to HEAD, still gets a usable code: "NotFound"
      // for 404, else the number itself.
      if (last.code.empty()) last.code = resp->status == 404 ? "NotFound" : std::to_string(resp->status);
      std::string text = last.code + ": " + (last.message.empty() ? std::string("status code") : last.message) +
                         " (status code: " + std::to_string(resp->status) + ")";
      last.error = Error(text);
      if (!Retryable(resp->status)) break;
    }
    // The pause doubles: 100 ms after the first attempt, 200 ms after the second. None follows the
    // last attempt, and an interrupted sleep ends the loop.
    if (attempt < attempts && !ctx.SleepFor(std::chrono::milliseconds(50 << attempt))) break;
  }
  return std::unexpected(last);
}

S3Result<void> Client::PutObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                 std::string body, bool only_if_absent) const {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/octet-stream"}};
  // The server refuses the write with 412 when the key already exists.
  if (only_if_absent) headers.emplace_back("If-None-Match", "*");
  auto r = Send(ctx, "PUT", bucket, key, {}, std::move(body), std::move(headers));
  NTA_TRY(r);
  return {};
}

S3Result<std::string> Client::GetObject(const Context& ctx, const std::string& bucket, const std::string& key) const {
  auto r = Send(ctx, "GET", bucket, key, {}, "");
  NTA_TRY(r);
  return std::move(r->body);
}

S3Result<void> Client::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key) const {
  auto r = Send(ctx, "DELETE", bucket, key, {}, "");
  NTA_TRY(r);
  return {};
}

S3Result<void> Client::CreateBucket(const Context& ctx, const std::string& bucket) const {
  // No location constraint: the client's region applies.
  auto r = Send(ctx, "PUT", bucket, "", {}, "");
  NTA_TRY(r);
  return {};
}

S3Result<void> Client::HeadBucket(const Context& ctx, const std::string& bucket) const {
  auto r = Send(ctx, "HEAD", bucket, "", {}, "");
  NTA_TRY(r);
  return {};
}

S3Result<ListPage> Client::ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& start_after,
                                         int max_keys) const {
  // encoding-type=url keeps keys with control characters representable in the XML answer.
  std::vector<std::pair<std::string, std::string>> query{{"encoding-type", "url"}, {"list-type", "2"}};
  if (!start_after.empty()) query.emplace_back("start-after", start_after);
  // Zero or less leaves the page size to the server.
  if (max_keys > 0) query.emplace_back("max-keys", std::to_string(max_keys));
  auto r = Send(ctx, "GET", bucket, "", std::move(query), "");
  NTA_TRY(r);
  ListPage page;
  // Searching inside each Contents element keeps any other Key in the answer out of the list. XML
  // entities are decoded first, then the URL encoding, the reverse of how the server applied them.
  for (auto contents : XMLRaw(r->body, "Contents")) page.keys.push_back(UnquotePlus(XMLText(contents, "Key")));
  // A missing element reads as false. To go on after a truncated page, pass its last key as
  // `start_after`.
  page.truncated = XMLText(r->body, "IsTruncated") == "true";
  return page;
}

}  // namespace nta::clients::objectstorage::s3
