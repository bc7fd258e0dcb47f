// Names of the forwarder's queue files: "0-" (being written) or "1-" (ready), then
// certname, document type, version and producer time joined by "_".
//
// "_" and "%" inside a part are written as %5F and %25 so that every name splits back
// into its four parts, and "/" as %2F so that the name stays one file in the directory;
// names of parts without them are unchanged. Parts holding NUL or other control bytes
// are refused.
//
// A name longer than the file system allows (255 bytes: certnames near that limit, long
// versions) is shortened: the certname part becomes a cut of the certname, "%#" and a
// hash of certname and version, the version part is "%#", and the file's content starts
// with a header that holds both in full. "%#" cannot occur in a name of the plain form.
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
  // Parsed from a shortened name: certname and version are still to be read from the
  // content header (ReadContentHeader).
  bool InContent = false;
};

// The longest file name the queue writes (NAME_MAX of the usual file systems).
inline constexpr size_t kMaxFileName = 255;

struct QueueName {
  std::string body;    // the name without its "0-"/"1-"
  std::string header;  // written before the document; empty for names of the plain form
};

inline constexpr std::string_view kTempPrefix = "0-";
inline constexpr std::string_view kReadyPrefix = "1-";

// The name body (without prefix) and the content header it needs; fails for a part that
// cannot be a file-name part.
Result<QueueName> MakeQueueName(const QueueEntry& entry);

// Splits a ready file name ("1-…") back into its parts; fails for any other name or a
// time not in the queue layout ("Invalid Time format: …").
Result<QueueEntry> ParseQueueName(std::string_view file_name);

// For an entry parsed from a shortened name: takes certname and version from the header
// at the start of `content` and removes the header, leaving the document. Fails when the
// header is missing or does not match the name's hash.
Status ReadContentHeader(QueueEntry& entry, std::string_view file_name, std::string& content);

}  // namespace nta::backends::nta
