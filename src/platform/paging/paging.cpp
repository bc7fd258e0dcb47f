/*
 * Decides after each page whether a listing goes on, remembering cursor hashes and a page count
 * between calls, so one Guard serves one listing.
 */
#include "platform/paging/paging.h"

#include <fmt/format.h>

#include <functional>

#include "platform/log/log.h"

namespace nta::paging {

bool Guard::Stop(std::string why) {
  stopped_ = std::move(why);
  LOG_ERROR("{}: {}; the listing ends here", listing_, stopped_);
  return false;
}

bool Guard::More(size_t items, std::string_view next) {
  ++pages_;
  // Tested first, so an empty last page is a normal end and Stopped() stays empty.
  if (next.empty()) return false;
  if (items == 0) return Stop(fmt::format("page {} is empty but names a next page", pages_));
  if (!seen_.insert(std::hash<std::string_view>{}(next)).second)
    return Stop(fmt::format("page {} names the cursor of an earlier page again", pages_));
  // With a limit of 3, a third page that names another ends the listing.
  if (pages_ >= max_pages_) return Stop(fmt::format("{} pages read, the most one listing may take", pages_));
  return true;
}

}  // namespace nta::paging
