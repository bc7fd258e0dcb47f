// Configuration files and records.
//   0: a YAML configuration file (the loader's pre-check, then yaml-cpp): it ends, quickly,
//      with a configuration or an error.
//   1: a JSON configuration document (the administration API's body).
//   2: a region configuration record.
// Whatever loads is written as JSON text straight from the tables, which must be byte for
// byte the encoder's text of the document; that text loads back to the same record.
#include <string>

#include "config/config.h"
#include "config/region.h"
#include "fuzz.h"
#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [which, text] = nta::fuzz::Select(data, size);
  static const nta::config::Config blank = nta::config::BlankConfig();
  switch (which % 3) {
    case 0:
    case 1: {
      auto cfg = which % 3 == 0 ? nta::config::LoadYAMLFromString(&blank, text)
                                : nta::config::LoadJSONFromString(&blank, text);
      if (!cfg) break;
      const std::string text = nta::config::ToJSONText(*cfg);
      NTA_FUZZ_CHECK(text == nta::json::Encode(nta::config::ToJSON(*cfg)), text);
      auto again = nta::config::LoadJSONFromString(&blank, text);
      NTA_FUZZ_CHECK(again.has_value(), text);
      NTA_FUZZ_CHECK(nta::config::ToJSONText(*again) == text, text);
      const auto masked = nta::config::CopyWithoutSecrets(*cfg);
      NTA_FUZZ_CHECK(nta::config::ToJSONText(masked) == nta::json::Encode(nta::config::ToJSON(masked)));
      break;
    }
    default: {
      auto region = nta::config::ParseRegionConfig(text);
      if (!region) break;
      const std::string text = region->ToJSONText();
      NTA_FUZZ_CHECK(text == nta::json::Encode(region->ToJSON()), text);
      auto again = nta::config::ParseRegionConfig(text);
      NTA_FUZZ_CHECK(again.has_value(), text);
      NTA_FUZZ_CHECK(again->ToJSONText() == text, text);
    }
  }
  return 0;
}
