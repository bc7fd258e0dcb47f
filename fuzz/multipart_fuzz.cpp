// multipart/form-data bodies and their boundary parameter.
//   0: [boundary length][boundary][body]: whatever the body, the parts it gives are views
//      into it that hold no delimiter, at most max_parts of them.
//   1: parts (name, filename, content type, body: NUL-separated, in groups of four) written
//      as a form the way a client writes one: read back, they are the same parts.
//   2: a Content-Type value; a boundary it names, quoted back into a Content-Type, is read
//      back the same.
// fuzz-modules: platform_graphql platform_json platform_error platform_text platform_log platform_context platform_stack
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "platform/graphql/multipart.h"

namespace {

using nta::graphql::FormPart;

struct Written {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string body;
};

// A quoted-string parameter value, backslash before '"' and '\'.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void Arbitrary(std::string_view text) {
  if (text.empty()) return;
  const size_t n = static_cast<unsigned char>(text[0]) % 71;
  if (text.size() < 1 + n) return;
  const std::string_view boundary = text.substr(1, n), body = text.substr(1 + n);
  constexpr size_t kMaxParts = 8;
  auto parts = nta::graphql::ParseMultipartForm(boundary, body, kMaxParts);
  if (!parts) return;
  NTA_FUZZ_CHECK(parts->size() <= kMaxParts, body);
  const std::string next = "\r\n--" + std::string(boundary);
  for (const FormPart& p : *parts) {
    NTA_FUZZ_CHECK(p.body.data() >= body.data() && p.body.data() + p.body.size() <= body.data() + body.size(), body);
    NTA_FUZZ_CHECK(p.body.find(next) == std::string_view::npos, body);
  }
}

void RoundTrip(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos <= text.size() && fields.size() < 4 * 6) {
    size_t nul = text.find('\0', pos);
    fields.push_back(text.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos));
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  const std::string boundary = "b0undary-Xy";
  const std::string next = "\r\n--" + boundary;
  std::vector<Written> want;
  std::string form = "--" + boundary;
  for (size_t i = 0; i + 4 <= fields.size(); i += 4) {
    Written w{std::string(fields[i]), std::nullopt, std::string(fields[i + 2]), std::string(fields[i + 3])};
    if (!fields[i + 1].empty()) w.filename = std::string(fields[i + 1]);
    // What a client cannot send: line breaks in header values, a body holding the
    // delimiter, a content type with blanks at its ends (they are not part of it).
    if (HasLineBreak(w.name) || (w.filename && HasLineBreak(*w.filename)) || HasLineBreak(w.content_type)) continue;
    if (w.body.find(next) != std::string::npos) continue;
    if (!w.content_type.empty() && (std::string_view(" \t").find(w.content_type.front()) != std::string_view::npos ||
                                    std::string_view(" \t").find(w.content_type.back()) != std::string_view::npos))
      continue;
    // The parameters in either order, header names in any case.
    std::string disposition = (i / 4) % 2 ? "Content-Disposition: form-data" : "content-disposition:form-data";
    if (w.filename && (i / 4) % 3 == 1) disposition += "; filename=" + Quoted(*w.filename);
    disposition += "; name=" + Quoted(w.name);
    if (w.filename && (i / 4) % 3 != 1) disposition += ";filename=" + Quoted(*w.filename);
    form += "\r\n" + disposition;
    if (!w.content_type.empty()) form += "\r\nCONTENT-TYPE: " + w.content_type;
    form += "\r\n\r\n" + w.body + next;
    want.push_back(std::move(w));
  }
  form += "--\r\n";
  auto parts = nta::graphql::ParseMultipartForm(boundary, form);
  NTA_FUZZ_CHECK(parts.has_value(), form);
  NTA_FUZZ_CHECK(parts->size() == want.size(), form);
  for (size_t i = 0; i < want.size(); ++i) {
    const FormPart& got = (*parts)[i];
    NTA_FUZZ_CHECK(got.name == want[i].name, form);
    NTA_FUZZ_CHECK(got.filename == want[i].filename, form);
    NTA_FUZZ_CHECK(got.content_type == want[i].content_type, form);
    NTA_FUZZ_CHECK(got.body == want[i].body, form);
  }
}

void Boundary(std::string_view text) {
  auto boundary = nta::graphql::FormBoundary(text);
  if (!boundary) return;
  NTA_FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70, text);
  auto again = nta::graphql::FormBoundary("Multipart/Form-Data; charset=utf-8; boundary=" + Quoted(*boundary));
  NTA_FUZZ_CHECK(again && *again == *boundary, text);
}

}  // namespace

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  auto [which, text] = nta::fuzz::Select(data, size);
  switch (which % 3) {
    case 0: Arbitrary(text); break;
    case 1: RoundTrip(text); break;
    default: Boundary(text);
  }
  return 0;
}
