// Parsers of executable documents and of schema sources.
#pragma once

#include <expected>
#include <string_view>

#include "platform/graphql/ast.h"
#include "platform/graphql/lexer.h"

namespace nta {
class Context;
}

namespace nta::graphql {

// Nesting (selection sets, list and object values, list types) deeper than this is a
// syntax error, so that hostile documents cannot exhaust the stack.
inline constexpr int kMaxParseDepth = 256;

// `stop`, when given, is looked at every kStopTokens tokens: once it is done (the client
// went away) the parse ends with kStoppedMessage.
std::expected<Document, SyntaxError> ParseDocument(std::string_view source, const Context* stop = nullptr);
inline constexpr unsigned kStopTokens = 1u << 16;
inline constexpr std::string_view kStoppedMessage = "the request ended";
std::expected<TypeSystemDocument, SyntaxError> ParseSchemaSource(std::string_view source);
// A single value literal without variables (default values in schema sources).
std::expected<Value, SyntaxError> ParseValueLiteral(std::string_view source);

}  // namespace nta::graphql
