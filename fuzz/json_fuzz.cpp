// JSON readers of outside input.
//   Parse: what it reads encodes and reads back to the same value.
//   ParseStrict: reads a subset of what Parse reads, to the same value.
//   The GraphQL request reader and its variables skipper: the skipper accepts what the
//   full reader accepts, and the text it skipped reads as the member's value; the skipper
//   only delimits that member, so it also accepts a body whose fault lies within it, and
//   then the skipped text does not read. The POST body's reading, which leaves the query
//   text unread too: the same, and a body it refuses is refused in the same words.
// fuzz-modules: platform_json platform_error platform_graphql platform_text platform_log platform_context platform_task platform_stack
#include <string>
#include <string_view>

#include "fuzz.h"
#include "platform/graphql/values.h"
#include "platform/json/json.h"

namespace {

// The encoded text with each "-0" number written "0".
std::string WithoutNegativeZero(const std::string& encoded) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (in_string) {
      if (c == '\\') {
        out += c;
        c = encoded[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < encoded.size() && encoded[i + 1] == '0' &&
               (i + 2 == encoded.size() || std::string_view(",]}").find(encoded[i + 2]) != std::string_view::npos)) {
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  const std::string_view text = nta::fuzz::Text(data, size);
  auto loose = nta::json::Parse(text);
  if (loose) {
    const std::string encoded = nta::json::Encode(*loose);
    auto back = nta::json::Parse(encoded);
    NTA_FUZZ_CHECK(back && *back == *loose, encoded);
    // Negative zero is written "-0", as the peers' encoder writes it, and reads back as the
    // integer zero: the one change a second round may make.
    NTA_FUZZ_CHECK(nta::json::Encode(*back) == WithoutNegativeZero(encoded), encoded);
  }
  auto strict = nta::json::ParseStrict(text);
  if (strict) NTA_FUZZ_CHECK(loose && *strict == *loose);

  auto full = nta::graphql::ParseJSON(text);
  std::string_view skipped;
  auto skipping = nta::graphql::ParseJSONSkipping(text, "variables", skipped);
  NTA_FUZZ_CHECK(!full || skipping, text);
  if (skipping && !full) NTA_FUZZ_CHECK(!nta::graphql::ParseJSON(skipped).has_value(), skipped);
  if (full && full->kind == nta::graphql::Value::Kind::Object) {
    const nta::graphql::Value* variables = full->Field("variables");
    if (variables != nullptr) {
      auto again = nta::graphql::ParseJSON(skipped);
      NTA_FUZZ_CHECK(again.has_value(), skipped);
      NTA_FUZZ_CHECK(nta::graphql::ToJSON(*again) == nta::graphql::ToJSON(*variables), skipped);
    }
    std::string a, b;
    nta::graphql::Value rest = *full;
    if (nta::graphql::Value* v = rest.Field("variables")) *v = nta::graphql::Value::Null();
    nta::graphql::WriteJSON(a, rest);
    nta::graphql::WriteJSON(b, *skipping);
    NTA_FUZZ_CHECK(a == b, a);
  }

  // The POST body's reading: variables and the query text left unread. What the whole
  // reading takes, it takes, each member's text reading as the whole reading's member; what
  // it refuses for a fault outside the variables, it refuses in the same words.
  nta::graphql::SkippedMember members[] = {{"variables"}, {"query", {}, true}};
  auto body = nta::graphql::ParseJSONSkipping(text, members);
  NTA_FUZZ_CHECK(!full || body, text);
  if (full && full->kind == nta::graphql::Value::Kind::Object) {
    for (const auto& m : members) {
      const nta::graphql::Value* member = full->Field(m.name);
      NTA_FUZZ_CHECK((member != nullptr) == !m.text.empty(), m.name);
      if (!member) continue;
      auto again = nta::graphql::ParseJSON(m.text);
      NTA_FUZZ_CHECK(again && nta::graphql::ToJSON(*again) == nta::graphql::ToJSON(*member), m.text);
    }
  }
  // Where the stack refused, each reading stopped where its own stack ran short: the same
  // refusal, perhaps at another offset.
  auto stack_refusal = [](const nta::Error& e) { return e.Text().ends_with(": nesting too deep"); };
  if (!body && !skipping)
    NTA_FUZZ_CHECK(body.error().Text() == skipping.error().Text() ||
                       (stack_refusal(body.error()) && stack_refusal(skipping.error())),
                   text);
  return 0;
}
