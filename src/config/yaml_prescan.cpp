#include "config/yaml_prescan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "config/config.h"

namespace nta::config {

namespace {

// The first byte offset that does not start or continue a well-formed UTF-8 sequence,
// or npos.
size_t InvalidUTF8At(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
    else return i;
    if (i + n > text.size()) return i;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += n;
  }
  return std::string_view::npos;
}

// How deep flow collections ("[", "{") nest, the widest indentation, and whether a flow
// indicator stands where yaml-cpp never returns from it. yaml-cpp recurses on nesting and
// indentation and loops on such indicators, so all three are checked before it parses.
//
// The text is cut into tokens as YAML does: a quote opens a quoted scalar only where a node
// starts ("-\"" and "a\"b" are plain scalars); plain scalars may hold quotes and go on over
// the lines indented past their parent; "#" after a blank starts a comment; a block
// scalar ("|", ">") holds its indented lines as text; a node property ("!tag", "&anchor",
// "*alias") runs to the next blank. Otherwise a quote that YAML reads as text would hide
// the rest of the file from the check, and a bracket inside a block scalar would count.
struct Shape {
  size_t flow_depth = 0;
  size_t indent = 0;
  bool stray_indicator = false;
};

namespace yaml_scan {

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool Flow(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

enum class State {
  node,        // where a node or an indicator may start
  after_node,  // right after a quoted scalar or a flow collection, only blanks since
  plain,
  quoted,
  property,
  verbatim,    // the <...> of a verbatim tag, which may hold flow indicators
};

class Scanner {
 public:
  Shape Run(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
      // Lines end at "\n" or "\r\n"; a lone "\r" is text to yaml-cpp (part of an anchor,
      // say), neither a blank nor a line break.
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
      Line(line);
      start = end + 1;
    }
    return out_;
  }

 private:
  void Line(std::string_view line) {
    long indent = 0;
    while (static_cast<size_t>(indent) < line.size() && line[indent] == ' ') ++indent;
    out_.indent = std::max(out_.indent, static_cast<size_t>(indent));
    std::string_view rest = line.substr(static_cast<size_t>(indent));
    const bool blank_line = rest.find_first_not_of(" \t") == std::string_view::npos;
    if (in_block_) {
      if (blank_line || indent > block_past_) return;  // text of the block scalar
      in_block_ = false;
    }
    if (state_ == State::quoted || state_ == State::verbatim) {
      Chars(line, 0);
      return;
    }
    if (state_ == State::property) state_ = State::node;  // a line break is a blank
    if (depth_ == 0) {
      // A plain scalar goes on over the lines indented past its parent.
      const bool goes_on = state_ == State::plain && !blank_line && indent > continue_past_;
      if (!goes_on && !(state_ == State::plain && blank_line)) {
        state_ = State::node;
        entry_col_ = -1;
      }
      if (indent == 0 && (rest.starts_with("---") || rest.starts_with("...")) &&
          (rest.size() == 3 || Blank(rest[3]))) {
        state_ = State::node;  // a document marker
        Chars(line, 3);
        return;
      }
      if (indent == 0 && state_ == State::node && rest.starts_with("%")) return;  // a directive
    }
    Chars(line, static_cast<size_t>(indent));
  }

  // Scans line[from..]; columns are offsets in the line.
  void Chars(std::string_view line, size_t from) {
    for (size_t i = from; i < line.size(); ++i) {
      const char c = line[i];
      const char next = i + 1 < line.size() ? line[i + 1] : ' ';  // the line end is a blank
      const bool after_blank = i == 0 || Blank(line[i - 1]);
      const long col = static_cast<long>(i);
      switch (state_) {
        case State::quoted:
          if (quote_ == '"' && c == '\\') {
            ++i;
          } else if (c == quote_) {
            if (quote_ == '\'' && next == '\'') ++i;  // '' is a quote inside
            else state_ = State::after_node;
          }
          continue;
        case State::verbatim:
          if (c == '>') state_ = State::property;
          continue;
        case State::property:
          if (Blank(c)) {
            state_ = State::node;
            continue;
          }
          if (!Flow(c)) continue;
          // A flow indicator ends the property; outside flow collections yaml-cpp loops on it.
          if (depth_ == 0) out_.stray_indicator = true;
          state_ = State::node;
          break;  // the indicator itself is read as at a node's start
        case State::plain:
          if (c == ':' && (Blank(next) || (depth_ > 0 && Flow(next)))) {
            Value();
            continue;
          }
          if (c == '#' && after_blank) {  // a comment, which ends the scalar
            state_ = State::node;
            return;
          }
          if (depth_ > 0 && Flow(c)) {
            state_ = State::node;
            break;
          }
          continue;
        case State::after_node:
          if (Blank(c)) continue;
          if (c == ':') {  // also right after a quoted key ("a":1)
            Value();
            continue;
          }
          if (c == '#' && after_blank) return;
          if (depth_ == 0 && (c == ',' || c == ']' || c == '}')) out_.stray_indicator = true;
          state_ = State::node;
          break;
        case State::node:
          break;
      }
      // At a node's start.
      if (Blank(c)) continue;
      if (c == '#' && after_blank) return;
      if (c != '!' && c != '&' && c != '*' && c != '|' && c != '>') property_col_ = -1;
      if (c == '"' || c == '\'') {
        quote_ = c;
        state_ = State::quoted;
        scalar_col_ = col;
      } else if (c == '[' || c == '{') {
        if (depth_ == 0) scalar_col_ = col;
        out_.flow_depth = std::max(out_.flow_depth, ++depth_);
      } else if (c == ']' || c == '}' || c == ',') {
        // Where a block node starts, a flow indicator sends yaml-cpp into an endless loop.
        if (depth_ == 0) {
          out_.stray_indicator = true;
        } else if (c != ',') {
          --depth_;
          state_ = State::after_node;
        }
      } else if ((c == '-' || c == '?' || c == ':') && (Blank(next) || (depth_ > 0 && Flow(next)))) {
        if (depth_ == 0) entry_col_ = col;  // a sequence entry, a key or an empty key's value
      } else if (depth_ == 0 && (c == '|' || c == '>')) {
        // A block scalar: the rest of the line is its header; its text is every following
        // line indented past its parent.
        in_block_ = true;
        // yaml-cpp wants even a top-level scalar's further lines indented; the node
        // begins at its properties ("&a |"), if any.
        const long node_col = property_col_ >= 0 ? std::min(property_col_, col) : col;
        block_past_ = entry_col_ >= 0 ? entry_col_ : std::max(node_col - 1, 0L);
        return;
      } else if (c == '!' || c == '&' || c == '*') {
        if (property_col_ < 0) property_col_ = col;
        state_ = c == '!' && next == '<' ? State::verbatim : State::property;
        if (state_ == State::verbatim) ++i;
      } else {
        state_ = State::plain;
        scalar_col_ = col;
        continue_past_ = entry_col_ >= 0 ? entry_col_ : std::max(col - 1, 0L);
      }
    }
  }

  // A mapping value indicator after a key that began at scalar_col_.
  void Value() {
    state_ = State::node;
    if (depth_ == 0) entry_col_ = scalar_col_;
  }

  Shape out_;
  State state_ = State::node;
  char quote_ = 0;
  size_t depth_ = 0;
  long entry_col_ = -1;     // the line's innermost block entry: a key's or a "- "'s column
  long scalar_col_ = 0;     // where the last scalar or outermost flow collection began
  long continue_past_ = 0;  // a plain scalar's lines are indented past this column
  bool in_block_ = false;
  long block_past_ = 0;     // a block scalar's lines are indented past this column
  long property_col_ = -1;  // where the node properties before the next node began
};

}  // namespace yaml_scan

Shape ShapeOf(std::string_view text) { return yaml_scan::Scanner().Run(text); }

}  // namespace

Status CheckYAMLBounds(std::string_view text) {
  if (text.size() > kMaxConfigFileBytes) {
    return Fail(fmt::format("configuration is {} bytes long; at most {} bytes are accepted", text.size(),
                            kMaxConfigFileBytes));
  }
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (size_t at = InvalidUTF8At(body); at != std::string_view::npos) {
    return Fail(fmt::format("configuration is not valid UTF-8 (byte {} at offset {})",
                            static_cast<unsigned>(static_cast<unsigned char>(body[at])), at + (text.size() - body.size())));
  }
  // YAML holds printable characters only; yaml-cpp loops on a NUL where a node starts.
  for (size_t i = 0; i < body.size(); ++i) {
    const auto b = static_cast<unsigned char>(body[i]);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
      return Fail(fmt::format("configuration holds a control character (byte {} at offset {})", static_cast<unsigned>(b),
                              i + (text.size() - body.size())));
    }
  }
  auto shape = ShapeOf(body);
  if (shape.flow_depth > kMaxConfigNesting) {
    return Fail(fmt::format("configuration nests more than {} levels deep", kMaxConfigNesting));
  }
  if (shape.stray_indicator) return Fail("configuration holds a flow indicator (\",\", \"]\" or \"}\") outside a flow collection");
  if (shape.indent > kMaxConfigIndent) {
    return Fail(fmt::format("configuration is indented more than {} columns", kMaxConfigIndent));
  }
  return {};
}

}  // namespace nta::config
