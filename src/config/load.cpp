// Loading a configuration from YAML, JSON and the environment, merging and deleting
// trees, masking their secrets and writing their JSON form: all driven by the record
// tables of config.cpp.
#include "config/config.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "config/yaml_prescan.h"
#include "platform/log/log.h"

namespace nta::config {

Config BlankConfig() {
  Config cfg;
  record::FillDefaults(Config::Describe(), &cfg);
  return cfg;
}

namespace {

// Takes the events of a document and keeps nothing: it only shows where the document ends.
class SkipDocument : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The first document, and whether the stream goes on after it. Only the first is ever
// parsed: past it, yaml-cpp has been seen to yield empty documents without end.
struct FirstDocument {
  YAML::Node root;
  bool present = false;
  bool more = false;
};

FirstDocument ParseFirstDocument(const std::string& text) {
  FirstDocument out;
  std::istringstream in(text);
  YAML::Parser parser(in);
  SkipDocument skip;
  out.present = parser.HandleNextDocument(skip);
  out.more = out.present && static_cast<bool>(parser);
  if (out.present) out.root = YAML::Load(text);
  return out;
}

std::string SourceName(std::string_view source) { return source.empty() ? std::string("yaml") : std::string(source); }

}  // namespace

Result<Config> LoadYAMLFromString(const Config* base, std::string_view text, std::string_view source) {
  Config cfg = base ? *base : Config{};
  NTA_TRY_WRAP(CheckYAMLBounds(text), "{}", SourceName(source));
  FirstDocument doc;
  try {
    doc = ParseFirstDocument(std::string(text));
  } catch (const YAML::Exception& e) {
    // e.what() repeats the place as "yaml-cpp: error at line L, column C: "; the message
    // alone follows ours.
    const int line = e.mark.line + 1, column = e.mark.column + 1;
    if (source.empty()) return Fail(fmt::format("yaml: line {}, column {}: {}", line, column, e.msg));
    return Fail(fmt::format("{}:{}:{}: {}", source, line, column, e.msg));
  }
  // An empty stream (or one of comments only) holds no document at all.
  if (!doc.present) return Fail(source.empty() ? std::string("EOF") : fmt::format("{}: EOF", source));
  if (doc.more) LOG_WARN("{}: only the first YAML document is read; the documents after it are ignored", SourceName(source));
  if (doc.root.IsNull()) return cfg;
  std::vector<std::pair<int, std::string>> unknown;
  NTA_TRY(record::FromYAML(Config::Describe(), &cfg, doc.root, {.source = source, .unknown = &unknown}));
  // In the file's order, though each record's keys are checked before its members'.
  std::stable_sort(unknown.begin(), unknown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [line, path] : unknown) {
    LOG_WARN("{}unknown configuration key {} is ignored", record::YAMLAt(source, line), path);
  }
  return cfg;
}

Result<Config> LoadYAMLFromReader(const Config* base, std::istream& in, std::string_view source) {
  // One byte past the cap is enough to refuse: a huge file is never held whole.
  std::string text(kMaxConfigFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Fail(source.empty() ? std::string("failed to read configuration") : fmt::format("failed to read {}", source));
  text.resize(static_cast<size_t>(in.gcount()));
  return LoadYAMLFromString(base, text, source);
}

Result<Config> LoadJSONFromString(const Config* base, std::string_view text) {
  auto value = json::Parse(text);
  NTA_TRY(value);
  return LoadJSONFromValue(base, *value);
}

Result<Config> LoadJSONFromValue(const Config* base, const json::Value& value) {
  Config cfg = base ? *base : Config{};
  if (value.is_null()) return cfg;
  NTA_TRY(record::FromJSON(Config::Describe(), &cfg, value));
  return cfg;
}

Result<Config> LoadJSONFromReader(const Config* base, std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("failed to read configuration");
  return LoadJSONFromString(base, text);
}

Result<Config> LoadFromEnv(const Config* base, std::string_view prefix) {
  Config cfg = base ? *base : Config{};
  NTA_TRY(record::FromEnv(Config::Describe(), &cfg, prefix));
  return cfg;
}

void Merge(Config& dst, const Config& src) { record::Merge(Config::Describe(), &dst, &src, false); }
// A variable that gives a member its zero (a quota set to 0) is a setting too.
void MergeEnv(Config& dst, const Config& src) {
  record::Merge(Config::Describe(), &dst, &src, true);
  record::MergeGivenEnv(Config::Describe(), &dst, &src, kEnvPrefix);
}
void Delete(Config& dst, const Config& src) { record::Delete(Config::Describe(), &dst, &src); }
void CleanBools(Config& cfg) { record::CleanBools(Config::Describe(), &cfg); }

Status DestroySecrets(Config& cfg) { return record::DestroySecrets(Config::Describe(), &cfg); }

Config CopyWithoutSecrets(const Config& cfg) {
  Config copy = cfg;
  if (auto st = DestroySecrets(copy); !st) {
    // Cannot happen on this tree (every mask is a text); never hand out the secrets.
    LOG_ERROR("Could not mask configuration: {}", st.error().Text());
    return BlankConfig();
  }
  return copy;
}

json::Ordered ToJSON(const Config& cfg) { return record::ToJSON(Config::Describe(), &cfg); }

std::string ToJSONText(const Config& cfg) { return record::ToJSONText(Config::Describe(), &cfg); }

namespace {

// Visits every masked leaf with its mask.
template <typename F>
void ForEachMasked(const RecordDesc& desc, void* rec, F&& f) {
  for (const Member& m : desc.members) {
    if (m.record) {
      ForEachMasked(*m.record, m.Get(rec), f);
    } else if (!m.spec.mask.empty()) {
      f(m, m.Get(rec));
    }
  }
}

}  // namespace

bool HoldsMaskTexts(const Config& cfg) {
  bool found = false;
  ForEachMasked(Config::Describe(), const_cast<Config*>(&cfg), [&](const Member& m, void* v) {
    if (m.ops->is_set(v) && m.ops->to_text(v) == m.spec.mask) found = true;
  });
  return found;
}

void DropMaskTexts(Config& cfg) {
  ForEachMasked(Config::Describe(), &cfg, [&](const Member& m, void* v) {
    if (m.ops->is_set(v) && m.ops->to_text(v) == m.spec.mask) m.ops->clear(v);
  });
}

}  // namespace nta::config
