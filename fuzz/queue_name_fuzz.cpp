// Names of the forwarder's queue files, which are read back from the directory.
//   0: any file name through the parser; a name it takes is made again from its parts and
//      parses back to the same parts.
//   1: parts (certname, document type, version, producer time: NUL-separated) made into a
//      name, which parses back to them (through the content header for shortened names).
// fuzz-modules: backends_nta platform_time platform_error platform_text platform_stack
#include <string>
#include <vector>

#include "backends/nta/queue_name.h"
#include "fuzz.h"

namespace {

using nta::backends::nta::QueueEntry;

void SameParts(const QueueEntry& a, const QueueEntry& b, std::string_view name) {
  NTA_FUZZ_CHECK(a.Certname == b.Certname && a.DocType == b.DocType && a.Version == b.Version, name);
  // Names hold the time to the millisecond.
  NTA_FUZZ_CHECK(a.ProducerTimestamp.UnixMilli() == b.ProducerTimestamp.UnixMilli(), name);
}

// Makes the entry's name, parses it back and compares.
void RoundTrip(const QueueEntry& entry) {
  auto made = nta::backends::nta::MakeQueueName(entry);
  if (!made) return;
  const std::string name = std::string(nta::backends::nta::kReadyPrefix) + made->body;
  NTA_FUZZ_CHECK(name.size() <= nta::backends::nta::kMaxFileName, name);
  NTA_FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\0') == std::string::npos, name);
  auto back = nta::backends::nta::ParseQueueName(name);
  NTA_FUZZ_CHECK(back.has_value(), name);
  NTA_FUZZ_CHECK(back->InContent == !made->header.empty(), name);
  if (back->InContent) {
    std::string content = made->header + "{}";
    NTA_FUZZ_CHECK(nta::backends::nta::ReadContentHeader(*back, name, content).has_value(), name);
    NTA_FUZZ_CHECK(content == "{}", name);
  }
  SameParts(*back, entry, name);
}

}  // namespace

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  auto [which, text] = nta::fuzz::Select(data, size);
  if (which % 2 == 0) {
    auto entry = nta::backends::nta::ParseQueueName(text);
    if (entry && !entry->InContent) RoundTrip(*entry);
    return 0;
  }
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (parts.size() < 3) {
    size_t nul = text.find('\0', pos);
    if (nul == std::string_view::npos) return 0;
    parts.push_back(text.substr(pos, nul - pos));
    pos = nul + 1;
  }
  auto when = nta::time::Time::Parse(text.substr(pos));
  if (!when) return 0;
  QueueEntry entry{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), *when};
  RoundTrip(entry);
  return 0;
}
