// Every limit of the HTTP layer, with its default, in one place. A listener takes a copy
// (ServerOptions::limits); the codec, the connection and the budgets read it from there.
// A route's own cap, deadline and refusals live in its row (router.h RouteOptions).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nta::http {

struct Limits {
  // --- the header block ---
  // A request's header block, and the trailer of a chunked body, may hold this many bytes
  // (larger: 431).
  size_t max_header_bytes = 1u << 20;
  // A field's name or its value: a request's larger one is refused as an oversized header
  // (431). An answer whose fields are built in Beast's field list is held to it too: Beast
  // keeps both in 16-bit offsets and throws past them.
  size_t max_field_bytes = 65000;
  // A chunk line (size and extensions); the last chunk's line and the trailer count against
  // what the header block left of max_header_bytes.
  size_t max_chunk_line_bytes = 4096;
  // Bytes that headers not yet complete (their buffers, and the fields parsed from them so
  // far) and TLS handshakes not yet finished may hold at once across the listeners sharing
  // one budget: past it, the connections whose unfinished headers are oldest are closed
  // first. The header time-out bounds how long each holds; this bounds what all hold at once.
  size_t unfinished_header_bytes = 64u << 20;
  // What a TLS handshake in progress is counted as against that budget: OpenSSL's buffers
  // and state for one handshake.
  size_t tls_handshake_bytes = 48u << 10;

  // --- request bodies ---
  // Cap of the routes that declare none of their own.
  uint64_t default_body_bytes = 1ull << 20;
  // Request bodies buffered at once across every listener sharing one budget, compressed
  // uploads included (an upload's inflated bytes have a budget of their own). A body that
  // cannot get its room is answered 503 with Retry-After instead of growing memory.
  size_t buffered_body_bytes = 256u << 20;
  // Bodies larger than short_body_bytes may take at most this share (in eighths) of that
  // budget, so that short requests of other tenants still find room while large ones fill
  // it, and so that a large body's string growing into its room (the old and the new copy
  // for a moment) stays within the whole.
  unsigned large_body_eighths = 6;
  // Bodies up to this size are read with their header, before the handler runs, and are read
  // and dropped after an answer that did not need them; the rest waits for the handler.
  uint64_t short_body_bytes = 64u << 10;
  // A tree parsed from one body (a JSON document, the GraphQL engine's values of a request,
  // an upload's document and the backends' copies of it) may hold at most this many heap
  // bytes; past it the body is refused (413, the upload routes 406) before the rest is
  // built. Honest bodies hold a few MiB at most.
  uint64_t max_parsed_body_bytes = uint64_t{1} << 30;
  // Room made per read while a body arrives (fewer, larger reads).
  size_t read_room_bytes = 64u << 10;
  // A body is charged to the budget as it arrives, a step before each read: its first
  // step is this small, and each one after is as large as what the body brought so far, up
  // to read_room_bytes. A body announced but never sent holds no more than this.
  size_t body_step_bytes = 4u << 10;
  // A body that brings no byte for this long ends: 408 and close, whether it is read before
  // the handler, for the handler or after a 100 Continue (as nginx's client_body_timeout).
  // Zero for none.
  std::chrono::milliseconds body_idle_timeout{60000};
  // A body being read must bring at least min_body_rate bytes a second on average, counted
  // from when the server began reading it and over the time it reads it (a body the handler
  // has not asked for yet counts no time), once min_rate_grace has passed: below that it is
  // answered 408 and closed (as Kestrel's MinRequestBodyDataRate, whose defaults these are).
  // Zero for none. The client that escapes it sends 240 bytes a second: a 64 KiB body then
  // holds its room for 4.5 minutes at most. The honest client it ends is one on a link
  // slower than 240 B/s, or one that pauses for long after a fast start is not: a fast start
  // is credit.
  uint64_t min_body_rate = 240;
  std::chrono::milliseconds min_rate_grace{5000};
  // When the budget is full, bodies being read that are slow (bringing less than
  // min_body_rate over the last body_stall or two, or nothing for body_stall) are closed to
  // make room (told 503), those holding the most for what they bring first, and only as many
  // as make room; one moving faster is never closed for another's room: the newcomer is
  // refused instead. A body read for less than body_stall is not judged yet. Escaped by a
  // body keeping above the rate in every second; the honest body it picks is one that
  // pauses for a second or more while others need room.
  std::chrono::milliseconds body_stall{1000};
  // Room of a request's first read. An idle keep-alive connection of a server holding more
  // than lean_idle_from connections holds no buffer between requests: it is made when bytes
  // come. Below that it keeps it, and its next read is queued straight into it, without a
  // wait for readiness first (a system call less per request).
  size_t first_read_bytes = 4u << 10;
  size_t lean_idle_from = 256;

  // --- after an answer that did not need its body ---
  // A request answered without its body (refused from its head: 401, 406, 413) has its
  // answer written at once; a rest of at most short_body_bytes is then read and dropped for
  // at most this long, so that the connection can serve the next request, and past it the
  // connection is closed. The rest holds the read's room in the body budget meanwhile. Zero:
  // the rest is never read, the connection ends after the answer. Escaped by a client that
  // sends its rest within the time (it then holds nothing more than an honest one); the
  // honest client it ends is one whose rest takes longer than this to arrive, which loses
  // its keep-alive connection, never its answer.
  std::chrono::milliseconds drain_timeout{2000};

  // --- after a refusal whose body was left unread ---
  // The sending side is closed and what still comes is dropped for this long, up to this many
  // bytes, so that clients that send the whole body before reading still see the answer.
  std::chrono::milliseconds linger{5000};
  size_t linger_bytes = size_t{128} << 20;

  // --- time ---
  // From accept (TLS handshake included), or from a keep-alive connection's first byte of
  // its next request, to the end of the header block; zero for none (as Go's
  // ReadHeaderTimeout, nginx's client_header_timeout). TLS listeners take
  // kTLSReadHeaderTimeout where it is shorter. Escaped by a client that finishes each
  // header within it: it then holds a connection slot for this long per header, and the
  // unfinished-header budget and the connection limit's sharing by flow bound what many
  // such hold. The honest client it ends is one on a link too slow to send a header block
  // (a few hundred bytes, at most max_header_bytes) in this time.
  std::chrono::milliseconds read_header_timeout{20000};
  // Idle time between requests on a keep-alive connection, until the next request's first
  // byte; zero: the header time-out. The honest client it ends is one that keeps a
  // connection open and silent for longer: it reconnects.
  std::chrono::milliseconds idle_timeout{30000};
  // How long Stop() waits for requests in flight before closing their connections.
  std::chrono::milliseconds stop_grace{5000};
  // A TLS close_notify exchange may take this long.
  std::chrono::milliseconds tls_shutdown{1000};

  // --- connections ---
  // Connections a listener holds at once. At the limit, a newcomer whose flow (its client's
  // address: no request has told who the caller is yet) holds fewer connections than the
  // flow holding most, less one, is let in by closing one of that flow's connections that
  // is idle or whose header is unfinished (the oldest first); otherwise it is closed at
  // once. One flow's connections thus never keep out another's: the client escaping it
  // holds connections that are all busy with requests, each bounded by its own time-outs
  // and budgets. The honest client it picks is one of the flow holding most: an idle
  // keep-alive connection of it, which reconnects; a request already read is never closed.
  size_t max_connections = 10000;
  // Stack of a handler that runs on a fiber of its own (one whose body was still on the wire).
  size_t fiber_stack_bytes = 1u << 20;

  // --- answers waiting for their readers ---
  // Bytes of answers that the socket did not take at once, held at once across the listeners
  // sharing one budget: past it, the connections whose answers made progress longest ago
  // are closed first, and what they held goes back.
  size_t held_answer_bytes = 128u << 20;
  // A connection whose answer makes no progress for this long is closed (as nginx's
  // send_timeout); zero for none.
  std::chrono::milliseconds write_idle_timeout{60000};
  // An answer waiting for its reader must be taken at min_answer_rate bytes a second on
  // average from its first wait, after min_rate_grace, counted from what the reader's side
  // acknowledged (not what the kernel took): below it the connection is reset (as Kestrel's
  // MinResponseDataRate). Zero for none. Escaped by a reader taking 240 B/s (a 2.4 MB
  // answer then holds its room for under three hours, within the answer budget); an honest
  // reader it resets is one slower than that on average.
  uint64_t min_answer_rate = 240;
};

// The defaults, for the parts of the codec that take them at compile time.
inline constexpr Limits kDefaultLimits{};

inline constexpr std::chrono::milliseconds kTLSReadHeaderTimeout{2000};
// Retry-After of a 503 answered for want of room for a body or of a thread: both pass
// within moments.
inline constexpr std::string_view kRetryAfterSeconds = "1";

}  // namespace nta::http
