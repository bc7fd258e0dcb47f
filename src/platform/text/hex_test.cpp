#include "platform/text/hex.h"

#include <gtest/gtest.h>

#include <string_view>

namespace nta::text {
namespace {

TEST(HexDigit, DigitsOfEitherCaseAndNothingElse) {
  constexpr std::string_view kLower = "0123456789abcdef", kUpper = "0123456789ABCDEF";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigit(kLower[v]), v) << kLower[v];
    EXPECT_EQ(HexDigit(kUpper[v]), v) << kUpper[v];
  }
  // The neighbours of each range, letters past 'f', space, NUL and bytes from 0x80.
  using namespace std::string_view_literals;
  for (char c : "/:@G`gxX -\0\x80\xff\xc6\xe6"sv) EXPECT_EQ(HexDigit(c), -1) << static_cast<int>(static_cast<unsigned char>(c));
}

}  // namespace
}  // namespace nta::text
