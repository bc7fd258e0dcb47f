// The blocking hiredis connection that the command pool's connections and the
// subscriptions are dialled as, and the one-command exchange on it. Internal to
// platform/redis: only its own .cpp files include this header.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/redis/redis.h"

namespace nta::redis::detail {

struct ReplyDeleter {
  void operator()(void* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<void, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* c) const {
    if (c) redisFree(c);
  }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// The reply as our value; an error reply keeps its text as a status.
Reply Convert(const redisReply* r);
// The error of a failed exchange on `c`, worded with the address (and the context's end).
Error IOError(const Context& ctx, const std::string& address, redisContext* c);
// Runs one command on a connection. `broken` is set when the connection must be dropped.
Result<Reply> Exec(redisContext* c, const Context& ctx, const Options& options, const std::vector<std::string>& argv,
                   bool& broken);
// Dials `options.address`, then authenticates and selects the database as `options` say.
Result<ContextPtr> Dial(const Context& ctx, const Options& options);

}  // namespace nta::redis::detail
