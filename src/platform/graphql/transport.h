// The HTTP POST transport: a JSON body {query, operationName, variables, extensions}
// in, status and JSON body out; or the same request as the "operations" field of a
// multipart form whose "map" field puts file parts into variables. It keeps a cache of parsed and validated documents and
// the automatic persisted queries (extensions.persistedQuery {version 1, sha256Hash}).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/context/context.h"
#include "platform/graphql/execution.h"

namespace nta::graphql {

// A bounded map that forgets the least recently used entry; safe for concurrent use.
template <typename V>
class LRUCache {
 public:
  explicit LRUCache(size_t capacity) : capacity_(capacity) {}
  std::optional<V> Get(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void Put(const std::string& key, V value) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  // Looked up by string_view without building a key.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::list<std::pair<std::string, V>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator, Hash, std::equal_to<>>
      index_;
};

// A map that keeps what it is given until it is full, then takes nothing more: an entry
// found once is there for good. Safe for concurrent use; lookups share the lock.
template <typename V>
class KeepingMap {
 public:
  explicit KeepingMap(size_t capacity) : capacity_(capacity) {}
  std::optional<V> Get(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Put(std::string_view key, V value) {
    std::unique_lock lock(mu_);
    if (map_.size() < capacity_) map_.emplace(std::string(key), std::move(value));
  }
  // Whether Put would keep a value under this key: it has room and no value there yet.
  // Lets a caller skip making a costly value that would be dropped.
  bool Takes(std::string_view key) const {
    std::shared_lock lock(mu_);
    return map_.size() < capacity_ && map_.find(key) == map_.end();
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  size_t capacity_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, V, Hash, std::equal_to<>> map_;
};

struct TransportOptions {
  size_t document_cache = 1000;
  size_t persisted_queries = 100;
  // Answers kept by their JSON body's bytes, for documents that ask for meta fields alone.
  size_t known_answers = 100;
  // Larger bodies are refused with 413 before they are read as JSON.
  size_t max_body_bytes = 8 << 20;
};

class Transport {
 public:
  explicit Transport(std::shared_ptr<const Engine> engine, TransportOptions options = {});
  // Answers one POST body: a multipart form when the content type says so, else JSON.
  // The tenant reaches every field call.
  Response Handle(std::string_view content_type, std::string_view body, const Context& ctx,
                  const Tenant& tenant = {});
  // Answers one JSON POST body.
  Response HandlePost(std::string_view body, const Context& ctx, const Tenant& tenant = {});
  // The answer kept for this very body, if any: a JSON body of at most kKnownBodyBytes
  // whose operations ask for meta fields alone at their root (__typename, __schema,
  // __type), no persisted query among them, answered 200 before. Such an answer depends
  // on the body's bytes alone, and giving it again costs a look-up: no parse, no
  // execution. Once found, an answer is found for good (the map only grows, bounded).
  std::shared_ptr<const std::string> KnownAnswer(std::string_view content_type, std::string_view body) const;
  static constexpr size_t kKnownBodyBytes = 4096;
  static constexpr size_t kKnownAnswerBytes = 256 * 1024;
  const Engine& engine() const { return *engine_; }
  size_t cached_documents() const { return documents_.size(); }

 private:
  std::shared_ptr<const Engine> engine_;
  TransportOptions options_;
  LRUCache<std::shared_ptr<const Document>> documents_;
  LRUCache<std::string> persisted_;
  KeepingMap<std::shared_ptr<const std::string>> known_;

  // The answer kept for a body already known not to be a form.
  std::shared_ptr<const std::string> KeptFor(std::string_view body) const;
  Response HandleMultipart(std::string_view boundary, std::string_view body, const Context& ctx,
                           const Tenant& tenant);
  // Runs a decoded request object; variables_text is the text of variables left unread,
  // found at variables_offset in the body.
  // `meta_only`, when given, tells whether the request's answer depends on its bytes
  // alone (see KnownAnswer).
  // query_json is the query member's text left unread (a JSON string, or another value),
  // found at query_offset.
  Response Execute(Value parsed, const Context& ctx, const Tenant& tenant, std::string_view variables_text = {},
                   size_t variables_offset = 0, bool* meta_only = nullptr, std::string_view query_json = {},
                   size_t query_offset = 0);
};

// The answer to a body over `cap` bytes: 413 with the error "request body exceeds <cap>
// bytes". The transport's, and the route's that caps the body while it is read.
Response BodyTooLarge(size_t cap);

// Lower-case hex SHA-256 of a text.
std::string SHA256Hex(std::string_view text);

}  // namespace nta::graphql
