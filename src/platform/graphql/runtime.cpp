#include "platform/graphql/runtime.h"

#include <optional>

#include "platform/graphql/root_run.h"

namespace nta::graphql {

std::shared_ptr<Runtime> NewRuntime(RuntimeOptions options) { return std::make_shared<Runtime>(std::move(options)); }

const std::shared_ptr<Runtime>& DefaultRuntime() {
  static const auto* runtime = new std::shared_ptr<Runtime>(NewRuntime());
  return *runtime;
}

task::ElasticPool& PoolOf(Runtime& runtime) { return *runtime.pool; }

task::PoolShare* HelpersOf(Runtime& runtime) { return runtime.helpers.get(); }

namespace {
// The engine's token on this thread: what a wait gives back and takes again.
struct HeldToken {
  task::CoreTokens* cores = nullptr;
  std::optional<task::CoreTokens::Token>* token = nullptr;
};
thread_local HeldToken held_token;
}  // namespace

CpuSection::CpuSection(Runtime& runtime, const Context& ctx) {
  if (!runtime.cores || held_token.token) return;
  auto token = runtime.cores->Acquire(ctx);
  if (!token) {
    failure_ = std::move(token.error());
    return;
  }
  token_ = std::move(*token);
  held_token = {runtime.cores.get(), &token_};
}

CpuSection::~CpuSection() {
  if (held_token.token == &token_) held_token = {};
}

WaitSection::WaitSection(const Context& ctx) : ctx_(ctx) {
  // The others of its run need not wait behind a field that waits.
  HelpCurrentRootRun();
  if (held_token.token && *held_token.token) {
    held_token.token->reset();
    released_ = true;
  }
}

WaitSection::~WaitSection() {
  if (!released_ || !held_token.token) return;
  // A context that ended meanwhile leaves the rest of the work without a token: it only
  // writes what the resolvers answered.
  if (auto token = held_token.cores->Acquire(ctx_)) *held_token.token = std::move(*token);
}

}  // namespace nta::graphql
