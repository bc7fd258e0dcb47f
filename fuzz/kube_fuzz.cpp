// Kubeconfig files and the cluster's list answers.
//   0: the text as a kubeconfig file, named explicitly and through KUBECONFIG: the two
//      resolve alike; a resolved configuration has a server without a trailing '/', file
//      names made absolute, and a token or a token file, not both.
//   1: [flags][bytes]: the bytes as a cluster's certificate-authority-data and the user's
//      client-key-data in Base64 (padding and blanks as the flags say): they come back.
//   2: [status][body]: a list answer; a page holds the answer's items, and each named
//      item's fact document reads back to the item.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "clients/kube/kube.h"
#include "frontends/kube/kube.h"
#include "fuzz.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace {

namespace kube = nta::clients::kube;

// The file the inputs are written to, in a directory of this process's own.
const std::string& ConfigPath() {
  static const std::string* path = [] {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a mutable string, and
    // dir holds the real directory only after the call.
    std::string dir = (std::filesystem::temp_directory_path() / "nta-fuzz-kube-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    // Static so that the captureless exit handler can name it. It is built before atexit registers
    // the handler, so the handler runs before its destruction.
    static const std::string kept = dir;
    std::atexit([] { std::filesystem::remove_all(kept); });
    return new std::string(dir + "/kubeconfig");
  }();
  return *path;
}

// Every mode that needs a file rewrites this one path. Truncation drops the tail of a longer
// previous input, and the stream closes on return, so the text is on file before ResolveConfig
// opens it.
void WriteConfig(std::string_view text) {
  std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Flattens a result into one string, so that two configurations compare in a single check and a
// failure prints both.
std::string Describe(const nta::Result<kube::ClientConfig>& r) {
  if (!r) return "error: " + r.error().Text();
  return r->server + "|" + r->ca_file + "|" + r->ca_pem + "|" + r->cert_file + "|" + r->cert_pem + "|" + r->key_file +
         "|" + r->key_pem + "|" + r->token + "|" + r->token_file + "|" + (r->insecure ? "1" : "0") + "|" + r->context;
}

void Kubeconfig(std::string_view text) {
  WriteConfig(text);
  kube::LoadingRules named;  // no in-cluster environment
  named.explicit_path = ConfigPath();
  kube::LoadingRules listed;
  // The first entry names a missing file, so the two results agree only if the list passes over it
  // and goes on to the second.
  listed.kubeconfig_env = "/nonexistent/kubeconfig:" + ConfigPath();
  auto a = kube::ResolveConfig(named, "");
  auto b = kube::ResolveConfig(listed, "");
  // Only success or failure has to match; the error texts may differ and are just printed.
  NTA_FUZZ_CHECK(a.has_value() == b.has_value(), Describe(a) + "\n" + Describe(b));
  if (!a) return;
  NTA_FUZZ_CHECK(Describe(a) == Describe(b), Describe(a) + "\n" + Describe(b));
  NTA_FUZZ_CHECK(!a->server.empty() && !a->server.ends_with('/'), a->server);
  for (const std::string* f : {&a->ca_file, &a->cert_file, &a->key_file, &a->token_file})
    NTA_FUZZ_CHECK(f->empty() || f->front() == '/', *f);
  NTA_FUZZ_CHECK(a->token.empty() || a->token_file.empty(), Describe(a));
}

// Encodes three bytes to four digits; one or two left over give two or three digits, then '=' up
// to four if pad is set. "Ma" is 0x4D6100 in v, whose top three sextets 19, 22 and 4 give "TWE",
// or "TWE=" padded.
std::string Base64(std::string_view in, bool pad) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The cast through uint8_t keeps a byte above 0x7F from sign-extending into the other bytes'
    // bits.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kDigits[(v >> s) & 63]);
  }
  if (size_t left = in.size() - i) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (left == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    if (left == 2) out.push_back(kDigits[(v >> 6) & 63]);
    if (pad) out.append(3 - left, '=');
  }
  return out;
}

// Bit 0 of the first byte asks for padding and the upper seven bits give the blank spacing. With
// flags 7 and the bytes "Ma", "TWE=" gets a blank every 3 characters and becomes "TWE =".
void Base64Members(std::string_view input) {
  if (input.empty()) return;
  const uint8_t flags = static_cast<uint8_t>(input[0]);
  const std::string_view bytes = input.substr(1);
  std::string encoded = Base64(bytes, flags & 1);
  // Blanks inside the value, every (flags >> 1) characters.
  if (size_t every = flags >> 1; every > 0) {
    std::string spaced;
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (i > 0 && i % every == 0) spaced.push_back(' ');
      spaced.push_back(encoded[i]);
    }
    encoded = std::move(spaced);
  }
  // Base64 digits, '=' and blanks need no escaping inside a double-quoted YAML string.
  const std::string quoted = "\"" + encoded + "\"";
  WriteConfig("apiVersion: v1\ncurrent-context: c\nclusters:\n- name: k\n  cluster:\n    server: https://k:6443/\n"
              "    certificate-authority-data: " + quoted + "\nusers:\n- name: u\n  user:\n    client-key-data: " +
              quoted + "\ncontexts:\n- name: c\n  context:\n    cluster: k\n    user: u\n");
  kube::LoadingRules rules;
  rules.explicit_path = ConfigPath();
  auto cfg = kube::ResolveConfig(rules, "");
  // The macro evaluates its detail only when the condition fails, so error() is not called on a
  // configuration that resolved.
  NTA_FUZZ_CHECK(cfg.has_value(), cfg.error().Text());
  NTA_FUZZ_CHECK(cfg->server == "https://k:6443", cfg->server);
  NTA_FUZZ_CHECK(cfg->ca_pem == bytes, encoded);
  NTA_FUZZ_CHECK(cfg->key_pem == bytes, encoded);
}

void ListAnswer(std::string_view input) {
  if (input.empty()) return;
  // Three of the eight slots are 200, so that more inputs reach the checks on the body.
  static const int kStatuses[] = {200, 200, 200, 404, 403, 500, 410, 0};
  nta::http::Response resp;
  resp.status = kStatuses[static_cast<uint8_t>(input[0]) % 8];
  resp.body = std::string(input.substr(1));
  auto page = kube::ReadListAnswer("/api/v1/nodes", resp);
  auto doc = nta::json::Parse(resp.body);
  if (resp.status != 200) {
    NTA_FUZZ_CHECK(!page.has_value());
    NTA_FUZZ_CHECK(page.error().Text().find("status " + std::to_string(resp.status)) != std::string::npos,
                   page.error().Text());
    return;
  }
  // Items may be absent, null or an array; any other type must be refused. The contains test comes
  // first, so the member is looked up only when present.
  const bool list = doc && doc->is_object() &&
                    (!doc->contains("items") || (*doc)["items"].is_null() || (*doc)["items"].is_array());
  NTA_FUZZ_CHECK(page.has_value() == list, resp.body);
  if (!page) return;
  // Holds for absent or null items too: the page then still carries an array.
  NTA_FUZZ_CHECK(page->items.is_array(), resp.body);
  if (doc->contains("items") && (*doc)["items"].is_array()) NTA_FUZZ_CHECK(page->items == (*doc)["items"], resp.body);
  // A fixed instant keeps a failing input repeatable, and its 123 ms would show a loss of the
  // milliseconds.
  const auto producer = nta::time::Time::FromUnixMilli(1700000000123);
  for (const auto& object : page->items) {
    const std::string certname = nta::frontends::kube::GenerateResourceName("t", "node", "n");
    const std::string text = nta::frontends::kube::Document(certname, producer, object);
    auto back = nta::json::ParseStrict(text);
    NTA_FUZZ_CHECK(back.has_value(), text);
    NTA_FUZZ_CHECK((*back)["certname"] == certname && (*back)["values"] == object, text);
    NTA_FUZZ_CHECK((*back)["producer_timestamp"] == producer.FormatMillis(), text);
  }
}

}  // namespace

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  // An empty input selects 0 with empty text, so it is tried as an empty kubeconfig file.
  auto [which, text] = nta::fuzz::Select(data, size);
  switch (which % 3) {
    case 0: Kubeconfig(text); break;
    case 1: Base64Members(text); break;
    default: ListAnswer(text);
  }
  return 0;
}
