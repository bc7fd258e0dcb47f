/*
 * Turns GraphQL source text into tokens, one per call, moving a single cursor forward. Next skips
 * ignored characters, records where the token starts, then either finishes it directly or hands
 * over to the number, string or block string reader, which begins with the cursor still on the
 * token's first character. Failure is a false result with a message and location; the cursor may
 * then be in the middle of a token, so a caller should stop there. Line counters move only where a
 * terminator is consumed: in the skipping loop and in block strings.
 */
#include "platform/graphql/lexer.h"

#include <fmt/format.h>

#include "platform/text/hex.h"

namespace nta::graphql {

// The returned views refer to string literals, so they stay valid indefinitely. Leaving out a
// default label lets compilers warn when a new kind is not handled here.
std::string_view TokenKindName(Token::Kind kind) {
  switch (kind) {
    case Token::Kind::End: return "<EOF>";
    case Token::Kind::Bang: return "!";
    case Token::Kind::Dollar: return "$";
    case Token::Kind::Amp: return "&";
    case Token::Kind::ParenL: return "(";
    case Token::Kind::ParenR: return ")";
    case Token::Kind::Spread: return "...";
    case Token::Kind::Colon: return ":";
    case Token::Kind::Equals: return "=";
    case Token::Kind::At: return "@";
    case Token::Kind::BracketL: return "[";
    case Token::Kind::BracketR: return "]";
    case Token::Kind::BraceL: return "{";
    case Token::Kind::Pipe: return "|";
    case Token::Kind::BraceR: return "}";
    case Token::Kind::Name: return "Name";
    case Token::Kind::Int: return "Int";
    case Token::Kind::Float: return "Float";
    case Token::Kind::String: return "String";
    case Token::Kind::BlockString: return "BlockString";
  }
  return "?";
}

// Builds the text for messages: a name comes out as Name "foo" and a brace as "{" in quotes.
// String contents are left out, so long or multi-line values do not end up in a message.
std::string DescribeToken(const Token& t) {
  switch (t.kind) {
    case Token::Kind::End: return "<EOF>";
    case Token::Kind::Name:
    case Token::Kind::Int:
    case Token::Kind::Float: return fmt::format("{} \"{}\"", TokenKindName(t.kind), t.value);
    case Token::Kind::String:
    case Token::Kind::BlockString: return std::string(TokenKindName(t.kind));
    default: return fmt::format("\"{}\"", TokenKindName(t.kind));
  }
}

// Picks the shortest UTF-8 form for the code point. It does not check for surrogates or values
// above 0x10FFFF; ReadString rejects those before calling.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Four bytes carry 3, 6, 6 and 6 bits: U+1F600 becomes F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Printable(char c) {
  // The cast keeps bytes of 0x80 and above from turning negative where char is signed, which would
  // upset both the range test and the hex output. A line feed is shown as U+000A.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("\"{}\"", c);
  return fmt::format("U+{:04X}", u);
}

}  // namespace

// At the end of input this returns true with kind End and leaves the cursor in place, so further
// calls give End again. On failure out.kind still holds its earlier value and should not be used.
bool Lexer::Next(Token& out, SyntaxError& error) {
  // Skip ignored tokens: white space, line terminators, commas, comments and a BOM.
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == ',') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else if (c == '\r') {
      ++pos_;
      // A CR followed by LF is one line terminator, so the pair must advance line_ once only.
      if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
      ++line_;
      line_start_ = pos_;
    } else if (c == '#') {
      while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') ++pos_;
    } else if (src_.substr(pos_, 3) == "\xEF\xBB\xBF") {
      // The mark is skipped wherever it appears between tokens, not just at the start of the text.
      pos_ += 3;
    } else {
      break;
    }
  }
  // The token object may be reused between calls, and punctuators never set a value, so the
  // previous text has to be cleared here. The location is taken after skipping and before reading,
  // because a block string moves the line counters.
  out.value.clear();
  out.loc = Here();
  out.start = pos_;
  if (pos_ >= src_.size()) {
    out.kind = Token::Kind::End;
    return true;
  }
  char c = src_[pos_];
  auto punct = [&](Token::Kind k) {
    out.kind = k;
    ++pos_;
    return true;
  };
  switch (c) {
    case '!': return punct(Token::Kind::Bang);
    case '$': return punct(Token::Kind::Dollar);
    case '&': return punct(Token::Kind::Amp);
    case '(': return punct(Token::Kind::ParenL);
    case ')': return punct(Token::Kind::ParenR);
    case ':': return punct(Token::Kind::Colon);
    case '=': return punct(Token::Kind::Equals);
    case '@': return punct(Token::Kind::At);
    case '[': return punct(Token::Kind::BracketL);
    case ']': return punct(Token::Kind::BracketR);
    case '{': return punct(Token::Kind::BraceL);
    case '|': return punct(Token::Kind::Pipe);
    case '}': return punct(Token::Kind::BraceR);
    case '.':
      // substr shortens its result near the end of the text, so this comparison simply fails there
      // instead of reading past the end.
      if (src_.substr(pos_, 3) == "...") {
        out.kind = Token::Kind::Spread;
        pos_ += 3;
        return true;
      }
      error = {"Unexpected \".\".", Here()};
      return false;
    case '"':
      // Three quotes must be tested before one, otherwise a block string would be read as an empty
      // string followed by another string. An ordinary empty string has just two quotes and goes
      // to ReadString.
      if (src_.substr(pos_, 3) == "\"\"\"") return ReadBlockString(out, error);
      return ReadString(out, error);
    default: break;
  }
  if (IsNameStart(c)) {
    size_t start = pos_;
    while (pos_ < src_.size() && IsNameChar(src_[pos_])) ++pos_;
    out.kind = Token::Kind::Name;
    out.value.assign(src_.substr(start, pos_ - start));
    return true;
  }
  if (c == '-' || IsDigit(c)) return ReadNumber(out, error);
  error = {fmt::format("Unexpected character: {}.", Printable(c)), Here()};
  return false;
}

// Checks the form of the number and keeps its source text, sign included; no numeric conversion
// happens, so range is not checked here.
bool Lexer::ReadNumber(Token& out, SyntaxError& error) {
  size_t start = pos_;
  bool is_float = false;
  if (src_[pos_] == '-') ++pos_;
  // Requires at least one digit and then takes the whole run. It is shared by the integer part,
  // the fraction and the exponent, so "-", "1." and "1e+" all fail here.
  auto digits = [&]() -> bool {
    if (pos_ >= src_.size() || !IsDigit(src_[pos_])) {
      std::string found = pos_ >= src_.size() ? "<EOF>" : Printable(src_[pos_]);
      error = {fmt::format("Invalid number, expected digit but got: {}.", found), Here()};
      return false;
    }
    while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
    return true;
  };
  if (pos_ < src_.size() && src_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: 0, -0 and 0.5 pass, 01 does not.
    if (pos_ < src_.size() && IsDigit(src_[pos_])) {
      error = {fmt::format("Invalid number, unexpected digit after 0: {}.", Printable(src_[pos_])), Here()};
      return false;
    }
  } else if (!digits()) {
    return false;
  }
  if (pos_ < src_.size() && src_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digits()) return false;
  }
  if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
    // An exponent alone makes the number a Float, so 1e5 is not an Int.
    is_float = true;
    ++pos_;
    if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }
  // A number may not run straight into a name or another dot. Without this test 12abc would split
  // into 12 and abc, and 0x1F into 0 and x1F.
  if (pos_ < src_.size() && (src_[pos_] == '.' || IsNameStart(src_[pos_]))) {
    error = {fmt::format("Invalid number, expected digit but got: {}.", Printable(src_[pos_])), Here()};
    return false;
  }
  out.kind = is_float ? Token::Kind::Float : Token::Kind::Int;
  out.value.assign(src_.substr(start, pos_ - start));
  return true;
}

// Decodes escapes into a local buffer that is moved into the token only at the closing quote, so a
// failed read leaves out.value empty.
bool Lexer::ReadString(Token& out, SyntaxError& error) {
  ++pos_;  // opening quote
  std::string value;
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == '"') {
      ++pos_;
      out.kind = Token::Kind::String;
      out.value = std::move(value);
      return true;
    }
    // A raw line terminator ends the loop and is reported as an unterminated string; line breaks
    // need an escape or a block string.
    if (c == '\n' || c == '\r') break;
    if (c == '\\') {
      // Remembers the backslash, so that errors point to the start of the escape and not to where
      // decoding gave up.
      Location at = Here();
      ++pos_;
      if (pos_ >= src_.size()) break;
      char e = src_[pos_++];
      switch (e) {
        case '"': value.push_back('"'); break;
        case '\\': value.push_back('\\'); break;
        case '/': value.push_back('/'); break;
        case 'b': value.push_back('\b'); break;
        case 'f': value.push_back('\f'); break;
        case 'n': value.push_back('\n'); break;
        case 'r': value.push_back('\r'); break;
        case 't': value.push_back('\t'); break;
        case 'u': {
          // Reads exactly four hex digits and moves the cursor only on success.
          auto read_hex4 = [&](uint32_t& cp) -> bool {
            if (pos_ + 4 > src_.size()) return false;
            cp = 0;
            for (int i = 0; i < 4; ++i) {
              int h = text::HexDigit(src_[pos_ + i]);
              if (h < 0) return false;
              cp = cp * 16 + static_cast<uint32_t>(h);
            }
            pos_ += 4;
            return true;
          };
          uint32_t cp = 0;
          if (pos_ < src_.size() && src_[pos_] == '{') {
            // Variable-width form \u{1F600}.
            size_t p = pos_ + 1;
            while (p < src_.size() && text::HexDigit(src_[p]) >= 0 && p - pos_ <= 7) cp = cp * 16 + text::HexDigit(src_[p++]);
            if (p >= src_.size() || src_[p] != '}' || p == pos_ + 1 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
              error = {"Invalid Unicode escape sequence.", at};
              return false;
            }
            pos_ = p + 1;
            AppendUTF8(value, cp);
            break;
          }
          if (!read_hex4(cp)) {
            error = {"Invalid Unicode escape sequence.", at};
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A leading surrogate must be followed by an escaped trailing one.
            uint32_t lo = 0;
            size_t save = pos_;
            if (src_.substr(pos_, 2) == "\\u" && (pos_ += 2, read_hex4(lo)) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              error = {"Invalid Unicode escape sequence.", at};
              return false;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A trailing surrogate with no leading one before it.
            error = {"Invalid Unicode escape sequence.", at};
            return false;
          }
          AppendUTF8(value, cp);
          break;
        }
        default:
          error = {fmt::format("Invalid character escape sequence: '\\{}'.", e), at};
          return false;
      }
      continue;
    }
    // Tab is the one control character below 0x20 accepted unescaped. The cast keeps UTF-8 bytes
    // of 0x80 and above from comparing as negative, so they are copied as they are.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      error = {fmt::format("Invalid character within String: {}.", Printable(c)), Here()};
      return false;
    }
    value.push_back(c);
    ++pos_;
  }
  error = {"Unterminated string.", Here()};
  return false;
}

namespace {

// The block string value: common indentation removed, blank first and last lines dropped.
std::string DedentBlockString(std::string_view raw) {
  std::vector<std::string_view> lines;
  size_t i = 0, start = 0;
  // Running up to and including raw.size() pushes the last line, which has no terminator; empty
  // input therefore gives one empty line.
  while (i <= raw.size()) {
    if (i == raw.size() || raw[i] == '\n' || raw[i] == '\r') {
      lines.push_back(raw.substr(start, i - start));
      if (i < raw.size() && raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  size_t common = std::string_view::npos;
  // Starts at 1 because the first line follows the opening quotes directly and its indentation
  // says nothing about the rest.
  for (size_t n = 1; n < lines.size(); ++n) {
    size_t indent = 0;
    while (indent < lines[n].size() && (lines[n][indent] == ' ' || lines[n][indent] == '\t')) ++indent;
    // Lines of only spaces and tabs do not count, or a short blank line would reduce the common
    // indentation.
    if (indent == lines[n].size()) continue;
    common = std::min(common, indent);
  }
  std::vector<std::string_view> out;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view l = lines[n];
    // npos means that no later line had content, so nothing is stripped. A blank line shorter than
    // the common indentation becomes empty, as substr would throw beyond its end.
    if (n > 0 && common != std::string_view::npos) l = l.size() >= common ? l.substr(common) : std::string_view{};
    out.push_back(l);
  }
  auto blank = [](std::string_view l) { return l.find_first_not_of(" \t") == std::string_view::npos; };
  // Trimming follows dedenting. The lines "", "    a", "      b", "  " have a common indentation
  // of 4 and give "a\n  b"; blank lines between content are kept.
  size_t first = 0, last = out.size();
  while (first < last && blank(out[first])) ++first;
  while (last > first && blank(out[last - 1])) --last;
  std::string result;
  for (size_t n = first; n < last; ++n) {
    if (n > first) result.push_back('\n');
    result.append(out[n]);
  }
  return result;
}

}  // namespace

// Collects the raw text first and dedents it once the closing quotes are found, since the common
// indentation depends on all the lines.
bool Lexer::ReadBlockString(Token& out, SyntaxError& error) {
  pos_ += 3;
  std::string raw;
  while (pos_ < src_.size()) {
    if (src_.substr(pos_, 3) == "\"\"\"") {
      pos_ += 3;
      out.kind = Token::Kind::BlockString;
      out.value = DedentBlockString(raw);
      return true;
    }
    // The only escape in a block string: a backslash before three quotes adds the quotes without
    // ending the string. Other backslashes are kept literally.
    if (src_.substr(pos_, 4) == "\\\"\"\"") {
      raw.append("\"\"\"");
      pos_ += 4;
      continue;
    }
    char c = src_[pos_];
    if (c == '\n' || c == '\r') {
      raw.push_back(c);
      ++pos_;
      // Takes the LF of a CRLF pair in the same step, so the pair counts as one line.
      if (c == '\r' && pos_ < src_.size() && src_[pos_] == '\n') raw.push_back(src_[pos_++]);
      ++line_;
      line_start_ = pos_;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      error = {fmt::format("Invalid character within String: {}.", Printable(c)), Here()};
      return false;
    }
    raw.push_back(c);
    ++pos_;
  }
  error = {"Unterminated string.", Here()};
  return false;
}

}  // namespace nta::graphql
