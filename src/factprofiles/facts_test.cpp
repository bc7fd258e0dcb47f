/*
 * Exercises the search for the project root, the loading rules and the making of random fact sets,
 * mostly on small trees written to a temporary directory. Tests that call SetProfiles replace
 * state shared by the whole process. The last test reads the real source tree, so it needs the
 * sources at the path they were compiled from.
 */
#include "factprofiles/facts.h"

#include <gtest/gtest.h>

#include <fstream>

namespace nta::factprofiles {
namespace {

namespace fs = std::filesystem;

// A temporary directory that lives as long as the object. Write creates missing parent
// directories, so a test names only the files it needs.
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/nta-facts-test-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself and returns that buffer; the path takes a copy
    // before the array goes away.
    root_ = mkdtemp(tmpl);
  }
  ~Tree() { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const char* kProfile = R"({"certname":"t","values":{"os":{"name":"Debian"},"zr_patch":{"package_update_count":3}}})";

TEST(FactProfiles, RootSearchAndLoadingRules) {
  Tree t;
  t.Write("nta-server.module", "");
  t.Write("profiles/facts/a.json", kProfile);
  // Stored under the empty name, which makes it the second of the two profiles counted below;
  // b.txt is passed over without being parsed.
  t.Write("profiles/facts/.json", kProfile);
  t.Write("profiles/facts/b.txt", "not json");
  t.Write("profiles/facts/series/001", R"({"n":1})");
  t.Write("profiles/facts/series/002.json", R"({"n":2})");
  fs::create_directories(t.root() / "build" / "deep");

  auto root = FindProjectRoot(t.root() / "build" / "deep");
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->has_value());
  EXPECT_EQ(**root, t.root());
  // The search starts beside the tree, not in it, so this relies on no marker file lying in the
  // temporary directory itself.
  auto none = FindProjectRoot(t.root().parent_path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto loaded = LoadProfiles(t.root());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->profiles.size(), 2u);
  EXPECT_TRUE(loaded->profiles.count("a"));
  EXPECT_TRUE(loaded->profiles.count(""));
  ASSERT_EQ(loaded->series.size(), 2u);
  EXPECT_EQ(loaded->series[0]["n"], 1);
}

TEST(FactProfiles, FailuresOfTheTree) {
  Tree missing_series;
  missing_series.Write("profiles/facts/a.json", kProfile);
  // The series directory is required: one profile alone does not make a loadable tree.
  EXPECT_FALSE(LoadProfiles(missing_series.root()));

  Tree bad;
  // Valid JSON, but an array, so the check for an object is what fails.
  bad.Write("profiles/facts/a.json", "[1,2]");
  bad.Write("profiles/facts/series/x", "{}");
  EXPECT_FALSE(LoadProfiles(bad.root()));

  Tree subdir;
  subdir.Write("profiles/facts/a.json", kProfile);
  // A directory among the series is not descended into; it is read like a file and fails the load.
  subdir.Write("profiles/facts/series/inner/x", "{}");
  EXPECT_FALSE(LoadProfiles(subdir.root()));
}

TEST(FactProfiles, RandomFactSetIsAPrivateCopy) {
  Loaded l;
  l.profiles["p"] = json::Parse(kProfile).value();
  SetProfiles(l);
  auto t = time::Time::Parse("2024-05-06T07:08:09.25+02:00").value();
  auto one = RandomFactSet("node1", t);
  auto two = RandomFactSet("node2", t);
  ASSERT_TRUE(one && two);
  EXPECT_EQ((*one)["certname"], "node1");
  EXPECT_EQ((*one)["producer_timestamp"], "2024-05-06T07:08:09+02:00");
  EXPECT_EQ((*one)["values"]["certname"], "node1");
  EXPECT_EQ((*one)["values"]["creation_time"], "2024-05-06T07:08:09.25+02:00");
  EXPECT_EQ((*one)["values"]["zr_patch"]["package_update_count"], 0);
  (*one)["values"]["os"]["name"] = "changed";
  // Both sets come from the single profile "p", so a shared nested object would show the change
  // made to the first one here.
  EXPECT_EQ((*two)["values"]["os"]["name"], "Debian");
  EXPECT_EQ(Profiles()["p"]["values"]["zr_patch"]["package_update_count"], 3);

  // A "values" object without "zr_patch" is refused, and so is an empty set after it.
  l.profiles["p"] = json::Parse(R"({"values":{}})").value();
  SetProfiles(l);
  EXPECT_FALSE(RandomFactSet("n", t));
  SetProfiles({});
  EXPECT_FALSE(RandomFactSet("n", t));
}

// A file beyond 64 MiB is passed over, in either directory, instead of being read.
TEST(FactProfiles, OversizedFilesAreSkipped) {
  Tree t;
  t.Write("profiles/facts/a.json", kProfile);
  t.Write("profiles/facts/huge.json", "{");
  t.Write("profiles/facts/series/001", R"({"n":1})");
  t.Write("profiles/facts/series/002", "{");
  // Sparse: no disk is used, and a read would fail to parse.
  fs::resize_file(t.root() / "profiles/facts/huge.json", (64u << 20) + 1);
  // One byte above the limit, since a file of exactly 64 MiB would still be read.
  fs::resize_file(t.root() / "profiles/facts/series/002", (64u << 20) + 1);
  auto loaded = LoadProfiles(t.root());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->profiles.size(), 1u);
  EXPECT_TRUE(loaded->profiles.contains("a"));
  EXPECT_EQ(loaded->series.size(), 1u);
}

// The committed profiles of this tree load.
TEST(FactProfiles, CommittedProfilesLoad) {
  // __FILE__ gives the search a start inside the source tree, whatever the working directory of
  // the test run is.
  auto root = FindProjectRoot(fs::path(__FILE__).parent_path());
  ASSERT_TRUE(root && root->has_value());
  auto loaded = LoadProfiles(**root);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_GE(loaded->profiles.size(), 3u);
  for (const auto& [name, p] : loaded->profiles) {
    EXPECT_TRUE(p["values"]["zr_patch"].is_object()) << name;
  }
  EXPECT_GE(loaded->series.size(), 3u);
}

}  // namespace
}  // namespace nta::factprofiles
