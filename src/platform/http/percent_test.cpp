#include "platform/http/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace nta::http {
namespace {

std::optional<std::string> Decode(std::string_view in, PercentMode mode) {
  std::string out = "left over";
  if (!PercentDecode(in, mode, out)) return std::nullopt;
  return out;
}

// The path keeps a bad escape as it is and '+' as itself; the query reads '+' as a
// space and fails on a bad escape (its pair is then dropped).
TEST(PercentDecode, PathAndQueryModes) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain/text", "plain/text", "plain/text"},
      {"a%20b", "a b", "a b"},
      {"a+b", "a+b", "a b"},
      {"%2B+", "++", "+ "},
      {"%2f%2F", "//", "//"},
      {"%09%99", "\t\x99", "\t\x99"},
      {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%00", "\0"s, "\0"s},
      {"a%00b", "a\0b"s, "a\0b"s},
      // Decoded once: an escaped '%' does not start another escape.
      {"%2541", "%41", "%41"},
      // Bad escapes: at the end, one digit, not hex digits, a second '%'.
      {"%", "%", std::nullopt},
      {"a%", "a%", std::nullopt},
      {"%2", "%2", std::nullopt},
      {"a%4", "a%4", std::nullopt},
      {"%zz", "%zz", std::nullopt},
      {"%4g", "%4g", std::nullopt},
      {"%g4", "%g4", std::nullopt},
      {"%+1", "%+1", std::nullopt},
      // The characters on either side of the digits and letters.
      {"%/1", "%/1", std::nullopt},
      {"%1:", "%1:", std::nullopt},
      {"%@1", "%@1", std::nullopt},
      {"%1G", "%1G", std::nullopt},
      {"%`1", "%`1", std::nullopt},
      {"%%41", "%A", std::nullopt},
      {"%41%", "A%", std::nullopt},
      {"x%41%2", "xA%2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.in, PercentMode::kPath), c.path) << "path mode: " << c.in;
    EXPECT_EQ(Decode(c.in, PercentMode::kQuery), c.query) << "query mode: " << c.in;
  }
}

}  // namespace
}  // namespace nta::http
