#include "platform/http/answer_writer.h"
#include "platform/http/limits.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace nta::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Whether the handler's fields can be written as they are: none that framing sets (Beast
// merges those with its own, and drops "chunked" when it sets the length), and none it
// would refuse or trim. Then the header comes out as Beast would write it, without
// building its field list. `has_type`: whether one of them is Content-Type.
bool PlainHeaders(const HeaderMap& headers, size_t max_part, bool& has_type) {
  auto ows = [](char c) { return c == ' ' || c == '\t'; };
  has_type = false;
  for (const auto& [name, value] : headers) {
    if (name.size() > max_part || value.size() > max_part) return false;
    if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding"))
      return false;
    if (!has_type && beast::iequals(name, "Content-Type")) has_type = true;
    if (!value.empty() && (ows(value.front()) || ows(value.back()))) return false;
  }
  return true;
}

// Copies pieces into room made for all of them at once.
struct Put {
  char* at;
  void operator()(std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
};

constexpr std::string_view kDefaultType = "text/plain; charset=utf-8";

}  // namespace

void AnswerWriter::Prepare(OutgoingResponse out, const AnswerShape& shape, size_t max_field_bytes) {
  const int status = out.status >= 100 && out.status <= 999 ? out.status : 500;
  const bool no_body = status / 100 == 1 || status == 204 || status == 304;
  sent_ = 0;
  body_.clear();
  if (!no_body && !shape.head) body_ = std::move(out.body);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (bool has_type; PlainHeaders(out.headers, max_field_bytes, has_type)) {
    return WriteHeadDirect(out, shape, status, std::string_view(reason.data(), reason.size()), no_body, has_type);
  }
  head_.clear();
  head_.append(shape.version == 10 ? std::string_view("HTTP/1.0 ") : std::string_view("HTTP/1.1 "));
  AppendNumber(static_cast<uint64_t>(status));
  head_ += ' ';
  head_.append(reason.data(), reason.size());
  head_.append(std::string_view("\r\n"));
  WriteHeadWithFields(out, shape, status, no_body);
  head_.append(std::string_view("\r\n"));
}

void AnswerWriter::PrepareRefusal(int status, size_t max_field_bytes) {
  OutgoingResponse out;
  out.status = status;
  out.headers.emplace("Content-Type", "text/plain; charset=utf-8");
  // A refusal for want of room passes within moments.
  if (status == 503) out.headers.emplace("Retry-After", kRetryAfterSeconds);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.body = std::to_string(status) + " " + std::string(reason.data(), reason.size());
  Prepare(std::move(out), AnswerShape{11, false, false}, max_field_bytes);
}

void AnswerWriter::AppendField(std::string_view name, std::string_view value) {
  head_.append(name.data(), name.size());
  head_.append(std::string_view(": "));
  head_.append(value.data(), value.size());
  head_.append(std::string_view("\r\n"));
}

void AnswerWriter::AppendNumber(uint64_t n) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  head_.append(digits, static_cast<size_t>(end - digits));
}

// The status line, then the fields in the order Beast gives them: the handler's (already
// sorted by name, duplicates together), then what keep_alive() and content_length() add,
// in the order the Beast path below calls them. Its size is counted first and the head
// written in one pass.
void AnswerWriter::WriteHeadDirect(const OutgoingResponse& out, const AnswerShape& shape, int status,
                                   std::string_view reason, bool no_body, bool has_type) {
  // Without a Connection field of the handler's, keep_alive() adds "close" to an HTTP/1.1
  // answer that ends the connection and "keep-alive" to an HTTP/1.0 one that keeps it.
  std::string_view connection;
  if (shape.version >= 11 && !shape.keep_alive) connection = "close";
  if (shape.version < 11 && shape.keep_alive) connection = "keep-alive";
  const bool with_length = !no_body;
  char digits[20];
  const size_t length_digits =
      with_length
          ? static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, shape.head ? out.body.size() : body_.size()).ptr -
                                digits)
          : 0;
  const bool with_type = !no_body && !shape.head && !body_.empty() && !has_type;
  constexpr std::string_view kCRLF = "\r\n";
  size_t size = 9 + 3 + 1 + reason.size() + 2;
  for (const auto& [name, value] : out.headers) size += name.size() + 2 + value.size() + 2;
  if (with_type) size += 14 + kDefaultType.size() + 2;
  if (!connection.empty()) size += 12 + connection.size() + 2;
  if (with_length) size += 16 + length_digits + 2;
  size += 2;
  head_.resize_and_overwrite(size, [&](char* p, size_t) {
    Put put{p};
    put(shape.version == 10 ? std::string_view("HTTP/1.0 ") : std::string_view("HTTP/1.1 "));
    const char code[3] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10)};
    put(std::string_view(code, 3));
    put(" ");
    put(reason);
    put(kCRLF);
    auto field = [&put, kCRLF](std::string_view name, std::string_view value) {
      put(name);
      put(": ");
      put(value);
      put(kCRLF);
    };
    for (const auto& [name, value] : out.headers) field(name, value);
    auto length = [&] {
      if (with_length) field("Content-Length", std::string_view(digits, length_digits));
    };
    auto keep = [&] {
      if (!connection.empty()) field("Connection", connection);
    };
    if (no_body) {
      keep();
    } else if (shape.head) {
      length();
      keep();
    } else {
      if (with_type) field("Content-Type", kDefaultType);
      keep();
      length();
    }
    put(kCRLF);
    return static_cast<size_t>(put.at - p);
  });
}

// The header built in Beast's fields (its checks, merges and field order).
void AnswerWriter::WriteHeadWithFields(const OutgoingResponse& out, const AnswerShape& shape, int status,
                                       bool no_body) {
  bhttp::response<bhttp::empty_body> res;
  res.version(shape.version);
  res.result(static_cast<unsigned>(status));
  for (auto& [name, value] : out.headers) res.insert(name, value);
  if (no_body) {
    res.keep_alive(shape.keep_alive);
    res.erase(bhttp::field::content_length);
  } else if (shape.head) {
    res.content_length(out.body.size());
    res.keep_alive(shape.keep_alive);
  } else {
    if (!body_.empty() && res.find(bhttp::field::content_type) == res.end()) {
      res.set(bhttp::field::content_type, kDefaultType);
    }
    res.keep_alive(shape.keep_alive);
    res.content_length(body_.size());
  }
  for (const auto& field : res) AppendField(field.name_string(), field.value());
}

AnswerWriter::SendResult AnswerWriter::SendNow(int fd) {
  iovec iov[2];
  int parts = 0;
  size_t at = sent_;
  if (at < head_.size()) {
    iov[parts++] = {head_.data() + at, head_.size() - at};
    at = 0;
  } else {
    at -= head_.size();
  }
  if (at < body_.size()) iov[parts++] = {body_.data() + at, body_.size() - at};
  if (parts == 0) return SendResult::kAll;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(parts);
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SendResult::kFailed;
  if (n > 0) sent_ += static_cast<size_t>(n);
  return sent_ < head_.size() + body_.size() ? SendResult::kPart : SendResult::kAll;
}

AnswerWriter::Rest AnswerWriter::Unsent() const {
  Rest rest;
  size_t at = sent_;
  const size_t in_head = std::min(at, head_.size());
  rest.parts[0] = boost::asio::buffer(head_.data() + in_head, head_.size() - in_head);
  at -= in_head;
  const size_t in_body = std::min(at, body_.size());
  rest.parts[1] = boost::asio::buffer(body_.data() + in_body, body_.size() - in_body);
  return rest;
}

void AnswerWriter::Recycle() {
  constexpr size_t kKeepHead = 4096;
  if (head_.capacity() > kKeepHead) {
    std::string().swap(head_);
  } else {
    head_.clear();
  }
  std::string().swap(body_);
  sent_ = 0;
}

}  // namespace nta::http
