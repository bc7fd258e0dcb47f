// An answer's wire form and its sending: the status line and fields as Beast would write
// them (without building its field list where the handler's fields allow), the body, and
// one non-blocking send of what the socket takes at once. Internal to the server.
#pragma once

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace nta::http {

// What of the request shapes its answer's framing.
struct AnswerShape {
  unsigned version = 11;  // 10 or 11: the status line's, and how keep-alive is said
  bool head = false;      // a HEAD request: the length is said, the body not sent
  bool keep_alive = false;  // the connection stays open after the answer
};

class AnswerWriter {
 public:
  // Builds the wire form of `out` for `shape`; fields or values over `max_field_bytes`
  // go through Beast's checks. A status outside 100-999 is written as 500.
  void Prepare(OutgoingResponse out, const AnswerShape& shape, size_t max_field_bytes);

  // A plain-text answer of the connection's own (a refusal before any handler ran): the
  // status and its reason as the body, HTTP/1.1, the connection closed after it.
  void PrepareRefusal(int status, size_t max_field_bytes);

  enum class SendResult { kAll, kPart, kFailed };
  // One non-blocking sendmsg of what is left from byte Sent() on.
  SendResult SendNow(int fd);
  // Bytes already sent of the prepared answer.
  size_t Sent() const { return sent_; }
  // Counts `n` more bytes sent, by an asynchronous write of the rest.
  void Advance(size_t n) { sent_ += n; }
  // Bytes of the prepared answer not yet sent.
  size_t Left() const { return head_.size() + body_.size() - sent_; }
  // Memory the prepared answer holds until it is recycled.
  size_t HeldBytes() const { return head_.capacity() + body_.capacity(); }

  // What is left to send, for an asynchronous write.
  struct Rest {
    std::array<boost::asio::const_buffer, 2> parts;
  };
  Rest Unsent() const;

  // Ready for another answer: the body goes, the head's room stays unless it grew large
  // (an Exchange is kept for the next request, never by an idle connection).
  void Recycle();

 private:
  void AppendField(std::string_view name, std::string_view value);
  void AppendNumber(uint64_t n);
  void WriteHeadDirect(const OutgoingResponse& out, const AnswerShape& shape, int status, std::string_view reason,
                       bool no_body, bool has_type);
  void WriteHeadWithFields(const OutgoingResponse& out, const AnswerShape& shape, int status, bool no_body);

  std::string head_;
  std::string body_;
  size_t sent_ = 0;
};

}  // namespace nta::http
