// A guard for loops over a peer's pages.
//
// A peer decides how many pages a listing has: one that repeats its cursor, claims more
// pages behind an empty one, or never stops would hold the caller for ever. The guard
// ends such a listing with an error line and keeps what was read so far.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace nta::paging {

// More pages than any real listing has (100 objects a page: ten million objects).
inline constexpr int kMaxPages = 100000;

class Guard {
 public:
  explicit Guard(std::string listing, int max_pages = kMaxPages) : listing_(std::move(listing)), max_pages_(max_pages) {}

  // Called after each page with the number of items it held and the cursor it names for
  // the next page ("" on the last page). True when the next page is to be read; false
  // when the listing ends, by itself or cut short (then Stopped() says why, logged at
  // error level).
  bool More(size_t items, std::string_view next);

  int Pages() const { return pages_; }
  // Why the listing was cut short; empty when it ended by itself or goes on.
  const std::string& Stopped() const { return stopped_; }

 private:
  bool Stop(std::string why);

  std::string listing_;
  int max_pages_;
  int pages_ = 0;
  // Hashes, not the cursors: a peer's cursors may be large, and a collision only ends
  // that peer's own listing early.
  std::unordered_set<size_t> seen_;
  std::string stopped_;
};

}  // namespace nta::paging
