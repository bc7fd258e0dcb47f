/*
 * Recognises a multipart/form-data content type and cuts such a body into parts in one forward
 * pass. FormBoundary yields the boundary that ParseMultipartForm then searches for, and both read
 * header parameters through Param. Part bodies are views into the caller's buffer, which must
 * outlive the result, while names, filenames and content types are copies.
 */
#include "platform/graphql/multipart.h"

#include <fmt/format.h>

#include <cctype>

namespace nta::graphql {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameter `key` of a header value such as `form-data; name="x"; filename="y"`.
std::optional<std::string> Param(std::string_view value, std::string_view key) {
  // Names are lowered before the comparison, so `key` must be lower case. The first match wins,
  // and `name=""` gives an empty string, not nullopt.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = Lower(Trim(rest.substr(0, eq)));
    rest = Trim(rest.substr(eq + 1));
    std::string out;
    size_t end = 0;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash is dropped and the character after it kept, so an escaped quote does not end
        // the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        out.push_back(rest[i]);
      }
      // Searching from the closing quote keeps a semicolon inside the quotes from ending the
      // parameter.
      end = rest.find(';', i);
    } else {
      end = rest.find(';');
      out = std::string(Trim(rest.substr(0, end)));
    }
    if (name == key) return out;
    if (end == std::string_view::npos) return std::nullopt;
    // `rest` still points into `value`, so the difference is an index there: in `a; b=1; c=2` the
    // value of b starts at 5 and its semicolon is 1 further, giving 6.
    pos = static_cast<size_t>(rest.data() + end - value.data());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FormBoundary(std::string_view content_type) {
  std::string_view media = Trim(content_type.substr(0, content_type.find(';')));
  if (Lower(media) != "multipart/form-data") return std::nullopt;
  auto boundary = Param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

Result<std::vector<FormPart>> ParseMultipartForm(std::string_view boundary, std::string_view body,
                                                 size_t max_parts) {
  const std::string delimiter = "--" + std::string(boundary);
  // The line break before a delimiter belongs to it, so it is not part of the body. For boundary
  // `ab`, `delimiter` has 4 characters and `next` 6.
  const std::string next = "\r\n" + delimiter;
  if (!body.starts_with(delimiter)) return Fail("multipart: body does not start with the boundary");
  size_t pos = delimiter.size();
  std::vector<FormPart> parts;
  while (true) {
    std::string_view after = body.substr(pos);
    if (after.starts_with("--")) return parts;  // the final delimiter
    if (!after.starts_with("\r\n")) return Fail("multipart: malformed boundary line");
    pos += 2;
    // Tested after the final delimiter, so a form of exactly `max_parts` parts passes.
    if (parts.size() == max_parts) return Fail(fmt::format("multipart: more than {} parts", max_parts));
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return Fail("multipart: part without a header end");
    FormPart part;
    std::string_view headers = body.substr(pos, head_end - pos);
    bool named = false;
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      // The last header line has no line break within `headers`; emptying the view ends the loop.
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Fail("multipart: malformed part header");
      std::string key = Lower(Trim(line.substr(0, colon)));
      std::string_view value = Trim(line.substr(colon + 1));
      if (key == "content-disposition") {
        if (Lower(Trim(value.substr(0, value.find(';')))) != "form-data") return Fail("multipart: part is not form-data");
        auto name = Param(value, "name");
        if (!name) return Fail("multipart: part without a name");
        part.name = std::move(*name);
        part.filename = Param(value, "filename");
        named = true;
      } else if (key == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!named) return Fail("multipart: part without a content disposition");
    size_t start = head_end + 4;
    size_t end = body.find(next, start);
    if (end == std::string_view::npos) return Fail("multipart: missing closing boundary");
    part.body = body.substr(start, end - start);
    parts.push_back(std::move(part));
    // Lands just past the boundary text, where the loop expects `--` or a line break.
    pos = end + next.size();
  }
}

}  // namespace nta::graphql
