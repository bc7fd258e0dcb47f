// The local file key-value store: every value in memory, the whole content mirrored to
// "kv.json" in one directory.
//
// kv.json is one compact JSON object, members in byte order of their keys, with <, > and
// & escaped; {} when empty. It is replaced atomically on every change (a temporary file
// in the same directory, synced, renamed over kv.json, then the directory synced), so a
// crash leaves either the old or the new content, never a torn file.
//
// One store per file within a process: every InitLocalKVStore of the same path returns
// the same store.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "kv/kv.h"

namespace nta::kv {

class LocalKVStore final : public LockingKVStore {
 public:
  struct State;
  explicit LocalKVStore(std::shared_ptr<State> state);
  ~LocalKVStore() override;

  // Never fails for an absent key ("").
  Result<std::string> Get(const Context& ctx, const ID& org, const ID& region, std::string_view key) override;
  // Changes the map, then waits for the file to be rewritten or for ctx to end (then
  // ErrContextCanceled; the change stays and reaches the file all the same).
  Status Set(const Context& ctx, const ID& org, const ID& region, std::string_view key,
             std::string_view value) override;
  // Always 0 as the count, beside the rewrite's result.
  Result<int64_t> Del(const Context& ctx, const ID& org, const ID& region, std::string_view key) override;
  // Stores the value under the channel's key; nothing is delivered.
  Status Publish(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                 std::string_view value) override;
  KVKind Kind() const override { return KVKind::Local; }
  // The in-process lock of the name.
  Result<std::shared_ptr<FailLocker>> LockContext(const Context& ctx, std::string_view name) override;

  // Stops writing the file; a second Close fails. A later InitLocalKVStore of the same
  // directory reads the file anew.
  Status Close();

  const std::filesystem::path& Path() const;

 private:
  std::shared_ptr<State> state_;
};

// Creates the directory (0700, with missing parents) and kv.json (0600) when absent and
// reads the file: empty means an empty store; anything but a JSON object of strings fails.
Result<std::shared_ptr<LocalKVStore>> InitLocalKVStore(const std::string& directory);

// The bytes of kv.json for the given content.
std::string EncodeLocalKV(const std::map<std::string, std::string>& content);

}  // namespace nta::kv
