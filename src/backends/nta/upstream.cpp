/*
 * Turns one queue entry and its document into a POST to the upstream and sorts the outcome for the
 * caller. SendToUpstream filters the document, builds the URL and compresses the body once, then
 * repeats the request until it succeeds, the context ends or the attempts run out. Its result
 * tells apart a delivered document, an upstream that never answered, and one that refused the
 * document with the same status each time.
 */
#include "backends/nta/upstream.h"

#include <cctype>

#include "error_utils/error_utils.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "backends/nta/compress.h"
#include "backends/shared/documents.h"
#include "platform/http/client/client.h"

namespace nta::backends::nta {
namespace {

// scheme://host[:port] of a base URL.
Result<std::string> Origin(std::string_view address) {
  auto invalid = [&](std::string_view why) {
    return Fail(fmt::format("parse {}: {}", json::Quote(address), why));
  };
  // The unsigned type matters: bytes from 0x80 up would be negative as a signed char and be
  // refused as control characters.
  for (unsigned char c : address)
    if (c < 0x21 || c == 0x7f) return invalid("invalid control character or space in URL");
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return invalid("missing protocol scheme");
  std::string_view scheme = address.substr(0, scheme_end);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return invalid("first path segment in URL cannot contain colon");
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return invalid("invalid scheme");
  std::string_view rest = address.substr(scheme_end + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return invalid("missing host");
  return fmt::format("{}://{}", scheme, host);
}

}  // namespace

bool RefusesDocument(int status) {
  return status == 400 || status == 406 || status == 413 || status == 415 || status == 422;
}

// The match is exact and case-sensitive; CommandURL turns the empty result into ErrDocType.
std::string_view CommandOf(std::string_view doc_type) {
  if (doc_type == "fact") return "replace_facts";
  if (doc_type == "report") return "store_report";
  if (doc_type == "events") return "store_event";
  if (doc_type == "catalog") return "replace_catalog";
  return {};
}

Result<std::string> CommandURL(std::string_view address, const QueueEntry& entry, std::string_view region) {
  auto command = CommandOf(entry.DocType);
  if (command.empty()) return Fail(error_utils::ErrDocType);
  auto origin = Origin(address);
  if (!origin) return origin;
  std::string url = fmt::format("{}/qmx/cmd/v1?command={}&producer-timestamp={}&certname={}&version={}", *origin,
                                command, http::EscapeQuery(entry.ProducerTimestamp.FormatMillis(), true),
                                http::EscapeQuery(entry.Certname, true), http::EscapeQuery(entry.Version, true));
  if (!region.empty()) url += "&region=" + http::EscapeQuery(region, true);
  return url;
}

Result<std::string> ApplyArchiveFilter(std::string_view doc_type, std::string bytes,
                                       const config::FilterSet& filters) {
  // Other document types, a missing filter and a null filter all return the bytes without parsing
  // them.
  if (doc_type != "fact") return bytes;
  auto it = filters.find(types::FilterConfigType::FactArchive);
  if (it == filters.end() || !it->second) return bytes;
  auto parsed = json::Parse(bytes);
  NTA_TRY_WRAP(parsed, "Failed to deserialize facts for archive filtering");
  if (!parsed->is_object()) {
    return Fail(Error("Failed to deserialize facts for archive filtering: json: cannot unmarshal " +
                      std::string(parsed->type_name()) + " into an object"));
  }
  auto values = parsed->find("values");
  if (values == parsed->end() || !values->is_object()) {
    // A fact set without an object under "values" is an error, so it is not sent unfiltered.
    return Fail(Wrap(error_utils::ErrFactsetValuesType, "Failed to extract values during archive filtering"));
  }
  *values = it->second->Filter(std::move(*values));
  // Runs over the whole document, not just the filtered "values".
  NumbersToDouble(*parsed);
  // Document bodies keep the HTML-safe escaping of the rest of the system.
  return json::Encode(*parsed, {.escape_html = true});
}

void AttachToken(const auth::ProxyToken* token, http::Request& request) {
  if (!token) return;
  // Basic credentials come first because they also carry a user and password, which are sent even
  // when there is no access token text.
  if (auto* basic = dynamic_cast<const auth::BasicAuthProxyToken*>(token)) {
    auto text = basic->AccessToken();
    if (text) request.headers.emplace_back("NTA-Access-Token", *text);
    request.basic_user = basic->Username;
    request.basic_password = basic->Password;
    return;
  }
  auto access = token->AccessToken();
  if (!access) {
    LOG_ERROR("Failed to get access token for upload to NTA: {}", access.error().Text());
    return;
  }
  request.headers.emplace_back("NTA-Access-Token", *access);
  request.bearer = *access;
}

SendResult SendToUpstream(const Context& ctx, const http::Client& client, const auth::ProxyToken* token,
                          std::string_view address, std::string_view organization, std::string_view region,
                          const QueueEntry& entry, std::string bytes, const config::FilterSet& filters,
                          const SendOptions& options) {
  // Failures before the loop leave `unreachable` false, since they say nothing about the upstream.
  auto body = ApplyArchiveFilter(entry.DocType, std::move(bytes), filters);
  if (!body) return {Fail(body.error())};
  auto url = CommandURL(address, entry, region);
  if (!url) return {Fail(url.error())};
  auto gz = GzipBody(*body);
  if (!gz) return {Fail(gz.error())};

  bool answered = false;
  std::optional<std::string> last_body;
  // The refusing status shared by every attempt so far; -1 once an attempt differs.
  int refused = 0;
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    // The pause comes only between attempts: five attempts make four pauses, 40 ms in all by
    // default.
    if (attempt > 0) ctx.SleepFor(options.pause);
    if (ctx.Done()) return {Fail("Context expired while uploading to NTA"), !answered};
    http::Request req;
    req.method = "POST";
    req.url = *url;
    // Copied, not moved, because the next attempt needs the same compressed body.
    req.body = *gz;
    req.headers.emplace_back("Content-Type", "application/octet");
    AttachToken(token, req);
    if (!organization.empty()) req.headers.emplace_back("NTA-Organization", std::string(organization));
    auto resp = client.Do(ctx, req);
    if (!resp) {
      LOG_INFO("Failed to send to NTA: {}", resp.error().Text());
      // An attempt without an answer rules out a refusal for the whole call, even if the others
      // all returned 413.
      refused = -1;
      continue;
    }
    answered = true;
    if (resp->status == 200 || resp->status == 404) return {Status{}, false};
    LOG_TRACE("Failed to upload to NTA with code {} - payload: {}", resp->status, resp->body);
    last_body = resp->body;
    // Five answers of 413 leave 413 here. A 413 followed by a 400 gives -1, and it stays -1
    // because no later status can equal it.
    if (!RefusesDocument(resp->status) || (refused != 0 && refused != resp->status)) refused = -1;
    else if (refused == 0) refused = resp->status;
  }
  if (last_body) LOG_ERROR("Giving up on uploading to NTA - due to: {}", *last_body);
  SendResult result{Fail(error_utils::CouldNotSendToBackend("nta")), !answered};
  // A positive value means that every attempt was answered, so last_body is set.
  if (refused > 0) {
    result.refused_status = refused;
    result.refused_body = std::move(*last_body);
  }
  return result;
}

}  // namespace nta::backends::nta
