// The HTTP POST transport: a JSON body {query, operationName, variables, extensions}
// in, status and JSON body out; or the same request as the "operations" field of a
// multipart form whose "map" field puts file parts into variables. It keeps a cache of parsed and validated documents and
// the automatic persisted queries (extensions.persistedQuery {version 1, sha256Hash}).
#pragma once

#include <list>
#include <memory>
#include <mutex>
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
  std::optional<V> Get(const std::string& key) {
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
  std::list<std::pair<std::string, V>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

struct TransportOptions {
  size_t document_cache = 1000;
  size_t persisted_queries = 100;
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
  const Engine& engine() const { return *engine_; }
  size_t cached_documents() const { return documents_.size(); }

 private:
  std::shared_ptr<const Engine> engine_;
  TransportOptions options_;
  LRUCache<std::shared_ptr<const Document>> documents_;
  LRUCache<std::string> persisted_;

  Response HandleMultipart(std::string_view boundary, std::string_view body, const Context& ctx,
                           const Tenant& tenant);
  // Runs a decoded request object; variables_text is the text of variables left unread,
  // found at variables_offset in the body.
  Response Execute(Value parsed, const Context& ctx, const Tenant& tenant, std::string_view variables_text = {},
                   size_t variables_offset = 0);
};

// Lower-case hex SHA-256 of a text.
std::string SHA256Hex(std::string_view text);

}  // namespace nta::graphql
