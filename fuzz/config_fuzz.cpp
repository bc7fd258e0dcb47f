// Configuration files and records.
//   0: a YAML configuration file (the loader's pre-check, then yaml-cpp): it ends, quickly,
//      with a configuration or an error.
//   1: a JSON configuration document (the administration API's body).
//   2: a region configuration record.
// Whatever loads is written as JSON text straight from the tables, which must be byte for
// byte the encoder's text of the document.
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
      NTA_FUZZ_CHECK(nta::config::ToJSONText(*cfg) == nta::json::Encode(nta::config::ToJSON(*cfg)),
                     nta::config::ToJSONText(*cfg));
      const auto masked = nta::config::CopyWithoutSecrets(*cfg);
      NTA_FUZZ_CHECK(nta::config::ToJSONText(masked) == nta::json::Encode(nta::config::ToJSON(masked)));
      break;
    }
    default: {
      auto region = nta::config::ParseRegionConfig(text);
      if (!region) break;
      NTA_FUZZ_CHECK(region->ToJSONText() == nta::json::Encode(region->ToJSON()), region->ToJSONText());
    }
  }
  return 0;
}
