// Names of the forwarder's queue files: "0-" (being written) or "1-" (ready), then
// certname, document type, version and producer time joined by "_".
//
// "_" and "%" inside a part are written as %5F and %25 so that every name splits back
// into its four parts; names of parts without them are unchanged. Parts holding "/",
// NUL or other control bytes are refused: the name must stay one file in the directory.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/time/time.h"

namespace nta::backends::nta {

struct QueueEntry {
  std::string Certname;
  std::string DocType;
  std::string Version;
  time::Time ProducerTimestamp;
};

inline constexpr std::string_view kTempPrefix = "0-";
inline constexpr std::string_view kReadyPrefix = "1-";

// The name body (without prefix); fails for a part that cannot be a file-name part.
Result<std::string> QueueNameBody(const QueueEntry& entry);

// Splits a ready file name ("1-…") back into its parts; fails for any other name or a
// time not in the queue layout ("Invalid Time format: …").
Result<QueueEntry> ParseQueueName(std::string_view file_name);

}  // namespace nta::backends::nta
