// Request values: the JSON reader that keeps number text, coercion of variables to
// their declared types, the raw argument map of a field, and the standard scalars'
// coercions that decoders build on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error/error.h"
#include "platform/graphql/ast.h"
#include "platform/graphql/schema.h"
#include "platform/json/json.h"

namespace nta::graphql {

// JSON nesting deeper than this is refused (the variables reader and the transport).
inline constexpr int kMaxJSONDepth = 512;

// Reads one JSON text into a Value: numbers become Kind::Number with their text kept,
// object members keep their order (a repeated key keeps its first place, last value).
// `offset` and `depth` are where the text starts in a larger one (a member of a body: its
// byte offset, and 1 for the nesting of the body itself), so that errors name the offset
// in the larger text and the nesting is counted, and refused, as in it.
Result<Value> ParseJSON(std::string_view text, int max_depth = kMaxJSONDepth, size_t offset = 0, int depth = 0);
// The same, except that the value of the top-level object's member of this name is not
// read: it reads as null and `skipped` gets its text (the last one of a repeated key;
// empty when the member is absent). An object there is only delimited, and its errors
// come when it is read; any other value is checked here. For the POST body, whose
// variables need reading only when they differ from the last ones.
Result<Value> ParseJSONSkipping(std::string_view text, std::string_view member, std::string_view& skipped,
                                int max_depth = kMaxJSONDepth);
// A top-level member that ParseJSONSkipping leaves unread, and its text once read past:
// an object there is only delimited, or for a member of strings a string; any other value
// is checked in place.
struct SkippedMember {
  std::string_view name;
  std::string_view text;  // empty when the member is absent
  bool strings = false;
};
// The same for several members. Where a string only delimited held the first fault of a
// text that fails, the error is the one the checking reading gives.
Result<Value> ParseJSONSkipping(std::string_view text, std::span<SkippedMember> members,
                                int max_depth = kMaxJSONDepth);
// Bytes the reader has read on this thread so far (delimited ones not counted): a seam for
// tests of how often a request's text is read.
uint64_t JSONBytesReadOnThisThread();

// The heap bytes a copy of `v` holds.
uint64_t ValueBytes(const Value& v);
// The heap bytes at most of the JSON DOM made from `v` (ToJSON and the like).
uint64_t JSONBytesOf(const Value& v);

// Whether two values are the same, their places in the document included.
bool SameValue(const Value& a, const Value& b);

// The value as a JSON DOM (numbers as integers when integral, else doubles).
json::Value ToJSON(const Value& v);
// The value as JSON text (number text kept as sent).
void WriteJSON(std::string& out, const Value& v);

using VariableMap = std::unordered_map<std::string, Value>;

// Coerces the request's variables (an object, or null when absent) to the operation's
// variable definitions: defaults applied, null and missing values checked against
// non-null types, single values wrapped as lists, input objects checked for unknown and
// missing fields. Scalars are checked as leniently as the decoders expect: String, ID,
// Int and Float take a text or a number (number text kept), Boolean a boolean, custom
// scalars anything; an enum takes a text that names a value regardless of case, the
// decoder then compares it exactly. A variable that is absent without a default is
// left out of the map. The copies are charged to the thread's charge first (a refusal is
// the charge's error).
Result<VariableMap> CoerceVariables(const Schema& schema, const OperationDefinition& op, const Value& variables);

// The raw argument map of a field or directive: one entry per declared argument that the
// request gives (variables substituted; an argument naming an absent variable has no
// entry) or that has a default. Enum literals become texts. Returned as an object value
// in declaration order.
Value BuildArguments(const std::vector<InputValueDef>& defs, std::span<const Argument> given,
                     const VariableMap& variables);

// A literal with its variables substituted (inside lists an absent variable is null,
// inside objects the member is left out). A variable's value is copied after its bytes
// are taken from the thread's charge (json::ChargeRefused when refused); so are those of
// BuildArguments.
Value Substitute(const Value& literal, const VariableMap& variables);

// The name of a raw value's type as coercion errors quote it.
std::string_view ValueTypeName(const Value& v);

// The standard scalars' coercions of raw values.
//   string: a text; a boolean as "true"/"false"; an integer literal as its digits; a
//           floating-point literal with six decimals; null as "null"; otherwise
//           "<type> is not a string" (also for the number text of a variable).
//   integer: an integer literal; a text or a variable's number text parsed as a decimal
//           integer; otherwise "<type> is not an int".
//   boolean: a boolean; a text is true when it reads "true" in any case; an integer
//           literal is true when not 0; otherwise "<type> is not a bool".
Result<std::string> CoerceString(const Value& v);
Result<int64_t> CoerceInt(const Value& v);
Result<bool> CoerceBool(const Value& v);

}  // namespace nta::graphql
