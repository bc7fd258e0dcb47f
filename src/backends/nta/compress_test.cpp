#include "backends/nta/compress.h"

#include <gtest/gtest.h>

#include <random>

#include "utils/gzip.h"

namespace nta::backends::nta {
namespace {

TEST(GzipBody, EachCallIsAWholeGzipStreamOfItsInput) {
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  // The kept stream must not carry anything from one body into the next.
  for (const std::string& in : {std::string(), std::string("{\"values\":{}}"), noise, std::string(100000, 'a'),
                                std::string("x")}) {
    auto gz = GzipBody(in);
    ASSERT_TRUE(gz.has_value());
    ASSERT_TRUE(utils::CheckGzipHeader(*gz).has_value());
    auto back = utils::Gunzip(*gz);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, in);
  }
}

}  // namespace
}  // namespace nta::backends::nta
