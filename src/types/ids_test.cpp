/*
 * Pins down the identifier rules and the JSON forms of the tenant records, mostly with tables of
 * input and expected text. The identifier tests follow a text from parsing through slugs to
 * namespaced keys, and check which error a refused text gives: ErrInvalidIdentifier from slugs and
 * keys, HTTP 400 from the parsers. Compile-time assertions cover what must not build at all. The
 * record test compares encoded bytes and then decodes some of them again.
 */
#include "types/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

#include "error_utils/error_utils.h"
#include "types/records.h"

namespace nta::types {
namespace {

TEST(ID, UrlSafe) {
  // ORG_X loses its prefix because lowering comes first. orgX has no underscore and xorg_a does
  // not begin with the prefix, so both keep all their characters.
  const std::pair<std::string, std::string> cases[] = {
      {"org_AbC1", "abc1"}, {"Region-X", "region-x"}, {"ORG_X", "x"}, {"orgX", "orgx"}, {"", ""},
      {"org_", ""},         {"xorg_a", "xorg_a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ID(in).UrlSafe(), want) << in;
}

TEST(UUID, Slug) {
  // The zero UUID gives 26 times 'a', the character for the value 0. The other rows spell one UUID
  // in different ways and must share a slug, because it is made from the bytes and not from the
  // text.
  const std::pair<std::string, std::string> cases[] = {
      {"00000000-0000-0000-0000-000000000000", std::string(26, 'a')},
      {"{123E4567-E89B-12D3-A456-426614174000}", "ci7ekz7itmjnhjcwijtbif2aaa"},
      {"123e4567-e89b-12d3-a456-426614174000", "ci7ekz7itmjnhjcwijtbif2aaa"},
      {"123E4567-E89B-12D3-A456-426614174000", "ci7ekz7itmjnhjcwijtbif2aaa"},
      {"URN:uuid:123e4567-e89b-12d3-a456-426614174000", "ci7ekz7itmjnhjcwijtbif2aaa"},
      {"123e4567e89b12d3a456426614174000", "ci7ekz7itmjnhjcwijtbif2aaa"},
  };
  for (const auto& [in, want] : cases) {
    auto slug = UUID(in).Slug();
    ASSERT_TRUE(slug.has_value()) << in;
    EXPECT_EQ(*slug, want) << in;
  }
}

TEST(UUID, SlugRefusesNonUUIDs) {
  // In order: two texts of no accepted length, a last digit that is not hex, an underscore where
  // the fourth hyphen belongs, an opening brace without its partner (37 characters, not 38), and
  // one digit too many.
  for (const char* bad : {"", "my-region", "123e4567-e89b-12d3-a456-42661417400g", "123e4567-e89b-12d3-a456_426614174000",
                          "{123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-4266141740001"}) {
    auto slug = UUID(bad).Slug();
    ASSERT_FALSE(slug.has_value()) << bad;
    EXPECT_TRUE(Is(slug.error(), ErrInvalidIdentifier)) << bad;
  }
}

TEST(UUID, NewIsCanonicalV4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    UUID u = NewUUID();
    ASSERT_EQ(u.String().size(), 36u);
    // Two groups and their hyphens take 8 + 1 + 4 + 1 = 14 characters, so index 14 is the first
    // digit of the third group, which holds the version.
    EXPECT_EQ(u.String()[14], '4');
    EXPECT_TRUE(u.Slug().has_value());
    for (char c : u.String()) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    seen.insert(u.String());
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(GetNamespacedKey, Table) {
  const std::string region = "123e4567-e89b-12d3-a456-426614174000";
  struct Case {
    std::string org, region, key, want;
  };
  // The two rows with the same region and key but different organizations expect one result, since
  // a region decides the name alone. The last row shows that an inner hyphen and underscore
  // survive lowering.
  const Case cases[] = {
      {"org_ACME", "", "nta-stored-config", "acme-nta-stored-config"},
      {"", "", "nta-stored-config", "nta-stored-config"},
      {"org_ACME", region, "fact", "ci7ekz7itmjnhjcwijtbif2aaa-fact"},
      {"org_other", region, "fact", "ci7ekz7itmjnhjcwijtbif2aaa-fact"},
      {"", region, "report", "ci7ekz7itmjnhjcwijtbif2aaa-report"},
      {"Org-2_b", "", "k", "org-2_b-k"},
  };
  for (const auto& c : cases) {
    auto got = GetNamespacedKey(ID(c.org), ID(c.region), c.key);
    ASSERT_TRUE(got.has_value()) << c.org << "/" << c.region;
    EXPECT_EQ(*got, c.want);
  }
  auto doc = GetNamespacedDocType(ID("org_A"), ID(), "events");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, "a-events");
}

TEST(GetNamespacedKey, RefusesBadIdentifiers) {
  auto bad_region = GetNamespacedKey(ID("org_a"), ID("my-region"), "k");
  ASSERT_FALSE(bad_region.has_value());
  EXPECT_TRUE(Is(bad_region.error(), ErrInvalidIdentifier));
  // Covers path separators, a space, a dot, a trailing line end and a letter outside ASCII, whose
  // bytes fall in none of the accepted ranges.
  for (const char* org : {"org_a/../b", "org a", "org_a.b", "org_a\n", "org_ä"}) {
    auto got = GetNamespacedKey(ID(org), ID(), "k");
    ASSERT_FALSE(got.has_value()) << org;
    EXPECT_TRUE(Is(got.error(), ErrInvalidIdentifier));
  }
}

// Only the parsers make the checked kinds: no identifier text or unchecked ID becomes
// one, and the key they hand over cannot be made elsewhere.
static_assert(!std::is_constructible_v<OrganizationID, ID>);
// ParsedID's constructor from an ID also demands a ParsedIDKey, so a text or an ID alone does not
// match it.
static_assert(!std::is_constructible_v<OrganizationID, std::string>);
static_assert(!std::is_constructible_v<RegionID, ID>);
// An OrganizationID reads as an ID, but that conversion opens no way into the other kind.
static_assert(!std::is_constructible_v<RegionID, OrganizationID>);
// The key's constructor is private and open to the two parsers as friends; making it public would
// let code elsewhere build checked identifiers from unchecked text.
static_assert(!std::is_default_constructible_v<ParsedIDKey>);
static_assert(!std::is_assignable_v<OrganizationID&, ID>);

TEST(ParseIdentifiers, CheckedKindsKeepTheTextAndReadAsIDs) {
  auto org = ParseOrganizationID("org_A-1");
  auto region = ParseRegionID("123E4567-e89b-12d3-a456-426614174000");
  ASSERT_TRUE(org && region);
  // Binds through the implicit conversion, which returns a reference to the ID inside org, so
  // as_id is valid while org lives.
  const ID& as_id = *org;
  EXPECT_EQ(as_id, ID("org_A-1"));
  EXPECT_EQ(region->Id(), ID("123E4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(OrganizationID().empty());
  // Empty text parses to the same value as a default RegionID, both meaning "none".
  EXPECT_EQ(*ParseRegionID(""), RegionID());
}

TEST(ParseIdentifiers, OrganizationAndRegion) {
  for (const char* ok : {"org_ACME", "org_0123456789abcdef", "a-b_C", ""}) {
    auto id = ParseOrganizationID(ok);
    ASSERT_TRUE(id.has_value()) << ok;
    EXPECT_EQ(id->String(), ok);
  }
  // The percent sign is refused as it stands: org%2F is not decoded to a slash first.
  for (const char* bad : {"org/x", "org_a.b", "org a", "org%2F", "org_a?x=1", "x\r\n"}) {
    auto id = ParseOrganizationID(bad);
    ASSERT_FALSE(id.has_value()) << bad;
    auto http = error_utils::IsHttpError(id.error());
    ASSERT_TRUE(http.has_value());
    EXPECT_EQ(http->Code(), 400);
    EXPECT_EQ(error_utils::ReplyFor(id.error()).status, 400);
  }
  EXPECT_TRUE(ParseRegionID("123e4567-e89b-12d3-a456-426614174000").has_value());
  EXPECT_TRUE(ParseRegionID("").has_value());
  auto bad = ParseRegionID("my-region");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_utils::ReplyFor(bad.error()).status, 400);
}

TEST(Records, JSONForms) {
  auto t = time::Time::Parse("2024-01-02T03:04:05.5Z");
  ASSERT_TRUE(t.has_value());
  Region region{ID("r"), *t, std::nullopt, std::string("n")};
  EXPECT_EQ(json::Encode(ToJSON(region)),
            R"({"id":"r","created":"2024-01-02T03:04:05.5Z","description":null,"name":"n"})");
  Proxy proxy{ID("p"), *t, std::nullopt, std::nullopt, true, std::nullopt};
  EXPECT_EQ(json::Encode(ToJSON(proxy)),
            R"({"id":"p","created":"2024-01-02T03:04:05.5Z","token_created_at":null,"name":null,"active":true,"description":null})");
  // The metadata is set here on purpose and must be missing from the output, while the unfilled
  // roles appear as null.
  User user{"n", "e@x", ID("u"), std::nullopt, json::Value{{"secret", 1}}};
  EXPECT_EQ(json::Encode(ToJSON(user)), R"({"name":"n","email":"e@x","id":"u","roles":null})");
  Organization org{ID("org_a"), "A", "d", *t};
  EXPECT_EQ(json::Encode(ToJSON(org)), R"({"ID":"org_a","Name":"A","Description":"d","Created":"2024-01-02T03:04:05.5Z"})");
  // Built with "b" first, yet "a" is expected first, because the map sorts its names.
  AutogroupingOutput out{std::map<std::string, Grouping>{{"b", Grouping{{{"k"}}, std::nullopt}}, {"a", Grouping{}}}};
  EXPECT_EQ(json::Encode(ToJSON(out)),
            R"({"groups":{"a":{"keywords":null,"certnames":null},"b":{"keywords":["k"],"certnames":null}}})");

  // The listing's writer gives the document's bytes, escapes, invalid UTF-8 and zones included.
  auto offset = time::Time::Parse("2024-01-02T03:04:05.123+02:00");
  ASSERT_TRUE(offset.has_value());
  // \xe2\x80\xa8 is the line separator U+2028, \xff can occur in no UTF-8 text, and \xed\xa0\x80
  // is a lone surrogate half, which UTF-8 forbids.
  const Region regions[] = {
      region,
      Region{ID(""), time::Time(), std::string(""), std::nullopt},
      Region{ID("a\"b\\c"), *offset, std::string("tab\tnl\n\x01<&>"), std::string("caf\xc3\xa9 \xe2\x80\xa8 \xff")},
      Region{ID("123e4567-e89b-12d3-a456-426614174000"), *t, std::string("\xed\xa0\x80 half"), std::string("r")},
      // Longer than the room the text has: the writer grows it, before and after an escape.
      Region{ID(std::string(90, 'i')), *offset, std::string(300, 'd') + "\"", std::string(70, 'n') + "<"},
  };
  for (const auto& r : regions) {
    // Starting with a bracket proves that EncodeTo appends and keeps what the string already
    // holds.
    std::string direct = "[";
    EncodeTo(direct, r);
    EXPECT_EQ(direct, "[" + json::Encode(ToJSON(r))) << json::Encode(ToJSON(r));
  }

  // A full round trip: the members written as null must come back as empty optionals for the
  // records to compare equal.
  auto back = ProxyFromJSON(json::Value::parse(json::Encode(ToJSON(proxy))));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, proxy);
  auto groups = AutogroupingOutputFromJSON(json::Value::parse(json::Encode(ToJSON(out))));
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(*groups, out);
  EXPECT_FALSE(RegionFromJSON(json::Value::parse(R"({"id":5})")).has_value());
}

}  // namespace
}  // namespace nta::types
