// The one JSON encoder of the service, and a bounded parser.
//
// Encoding rules: object keys of maps (json::Value) come out in byte order, those of
// records (json::Ordered) in insertion order; integral numbers have no ".0"; other
// numbers use the shortest text that reads back to the same double, with an exponent
// only below 1e-6 or from 1e21 on; invalid UTF-8 becomes U+FFFD; U+2028 and U+2029 are
// always escaped, and <, > and & only with escape_html.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/charge.h"

namespace nta::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

struct EncodeOptions {
  // Write <, > and & as \u003c, \u003e and \u0026 (document bodies, kv.json, queue files).
  bool escape_html = false;
  // Spaces per indentation level; negative for compact output.
  int indent = -1;
};

std::string Encode(const Value& value, EncodeOptions options = {});
std::string Encode(const Ordered& value, EncodeOptions options = {});
void EncodeTo(std::string& out, const Value& value, EncodeOptions options = {});
void EncodeTo(std::string& out, const Ordered& value, EncodeOptions options = {});

// A quoted JSON string, by the same rules.
std::string Quote(std::string_view text, bool escape_html = false);
void QuoteTo(std::string& out, std::string_view text, bool escape_html = false);

// Whether eight bytes, read as one word, hold one that a JSON string cannot carry as it is
// without HTML escaping: below 0x20, at or above 0x80, '"' or '\\'. None is ever missed; a
// false alarm only sends the text the slow way.
[[gnu::always_inline]] inline bool NeedsQuoting(uint64_t eight) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint64_t quote = eight ^ (kOnes * '"'), backslash = eight ^ (kOnes * '\\');
  return ((eight | ((eight - kOnes * 0x20) & ~eight) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
          kHighs) != 0;
}

// A double as the encoder writes it.
std::string FormatNumber(double value);

// Default nesting limit for outside input.
inline constexpr int kMaxDepth = 512;

// Parses one JSON text; deeper nesting than max_depth is an error, as is trailing text.
Result<Value> Parse(std::string_view text, int max_depth = kMaxDepth);
Result<Ordered> ParseOrdered(std::string_view text, int max_depth = kMaxDepth);
// The same for request bodies whose texts are kept (tenancy rows, the configuration
// overlay): invalid UTF-8 is an error instead of being read as U+FFFD, so that what is
// stored is what was sent or nothing.
Result<Value> ParseStrict(std::string_view text, int max_depth = kMaxDepth);
// The same, the tree's heap bytes (ParsedBytes) taken from `charge` before it is built:
// a text whose tree finds no room is refused without allocating it (ErrChargeNoRoom,
// ErrChargeOverCap). What is taken stays taken; the charge's owner gives it back.
Result<Value> Parse(std::string_view text, ByteCharge* charge, int max_depth = kMaxDepth);
Result<Ordered> ParseOrdered(std::string_view text, ByteCharge* charge, int max_depth = kMaxDepth);
Result<Value> ParseStrict(std::string_view text, ByteCharge* charge, int max_depth = kMaxDepth);
// The same, asking `stop` after every kStopEvery bytes the parser reads: the first error it
// answers ends the parse with that error. For a peer's long answer that its caller may stop
// waiting for (a request whose client went away), so that what is left is not read.
inline constexpr size_t kStopEvery = 1 << 20;
using ParseStop = std::function<Status()>;
Result<Value> ParseStoppable(std::string_view text, const ParseStop& stop, int max_depth = kMaxDepth);
// The heap bytes that Parse(text) allocates at most, what it holds for a moment included,
// found without building anything.
uint64_t ParsedBytes(std::string_view text, int max_depth = kMaxDepth);

// Copies, conversions and comparisons of whole trees without a call per level: a tree read
// from outside input nests as deep as its reader allowed, and the library's own copy and
// comparison recurse once per level, past the end of a small stack.
Value Copy(const Value& value);
Ordered ToOrdered(const Value& value);
Value FromOrdered(const Ordered& value);
// Equal as the library's == is (numbers of different kinds by their values).
bool Equal(const Value& a, const Value& b);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// Writes the JSON text `text` (one value, nested at most max_depth levels) to `out` as the
// encoder writes what Parse makes of it, straight from the text: no tree is built, so
// objects keep their members in the order given (duplicates included) instead of the
// tree's order. Invalid UTF-8 inside strings is written as U+FFFD, as Parse reads it. On
// failure (the error Parse would give) `out` holds part of the value.
Status Reencode(std::string& out, std::string_view text, EncodeOptions options = {}, int max_depth = kMaxDepth);
// True when `text` is valid UTF-8 (what Reencode and Parse take as they are).
bool ValidUTF8(std::string_view text);

}  // namespace nta::json
