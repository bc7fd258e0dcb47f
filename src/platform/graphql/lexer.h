// Tokens of the GraphQL language, with line and column of each.
#pragma once

#include <string>
#include <string_view>

#include "platform/graphql/ast.h"

namespace nta::graphql {

struct Token {
  enum class Kind : uint8_t {
    End, Bang, Dollar, Amp, ParenL, ParenR, Spread, Colon, Equals, At,
    BracketL, BracketR, BraceL, Pipe, BraceR, Name, Int, Float, String, BlockString,
  };
  Kind kind = Kind::End;
  std::string value;  // Name, numbers: the text; strings: the decoded value
  Location loc;
  size_t start = 0;
};

std::string_view TokenKindName(Token::Kind kind);
// "Name \"foo\"", "\"{\"", "<EOF>" as syntax errors quote a token.
std::string DescribeToken(const Token& token);

// A syntax error at a place of the source.
struct SyntaxError {
  std::string message;  // without the "Syntax Error: " prefix
  Location loc;
};

class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}
  // Reads the next token; false with *error filled on malformed input.
  bool Next(Token& out, SyntaxError& error);

 private:
  Location Here() const { return {line_, static_cast<int>(pos_ - line_start_) + 1}; }
  Location At(size_t pos) const { return {line_, static_cast<int>(pos - line_start_) + 1}; }
  bool ReadNumber(Token& out, SyntaxError& error);
  bool ReadString(Token& out, SyntaxError& error);
  bool ReadBlockString(Token& out, SyntaxError& error);

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
};

// Appends the UTF-8 form of a code point.
void AppendUTF8(std::string& out, uint32_t cp);

}  // namespace nta::graphql
