// Shared by the fuzz targets: how a target reports a broken promise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/stack/stack.h"

// A broken invariant is a finding: say which and abort, which both libFuzzer and the
// replay test take as a failure of the input.
#define NTA_FUZZ_CHECK(cond, ...)                                                         \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      ::nta::fuzz::Detail(__VA_ARGS__);                                                   \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// Defines the target's entry so that its body runs on a stack of `bytes`, the size the
// server gives that work (stack::kPoolThreadBytes for a request's handler), rather than on
// libFuzzer's 8 MiB main stack, which would hide every overflow a deep input causes:
//   NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) { ...data, size... return 0; }
#define NTA_FUZZ_TARGET(bytes)                                                              \
  static int NtaFuzzOne(const uint8_t* data, size_t size);                                  \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                 \
    int rc = 0;                                                                             \
    if (!::nta::stack::RunOnStack((bytes), [&] { rc = NtaFuzzOne(data, size); })) std::abort(); \
    return rc;                                                                              \
  }                                                                                         \
  static int NtaFuzzOne(const uint8_t* data, size_t size)

namespace nta::fuzz {

inline void Detail() {}
inline void Detail(std::string_view what) {
  std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<size_t>(what.size(), 4096)), what.data());
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits an input into a leading selector byte and the rest (0 and the whole text when
// empty): lets one target cover several entry points of a parser.
struct Selected {
  uint8_t which = 0;
  std::string_view rest;
};
inline Selected Select(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  return {data[0], Text(data + 1, size - 1)};
}

}  // namespace nta::fuzz
