#include "backends/nta/queue_name.h"

#include <vector>
#include "platform/text/text.h"

namespace nta::backends::nta {
namespace {

Result<std::string> EscapePart(std::string_view what, std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (unsigned char c : part) {
    if (c == '/' || c < 0x20 || c == 0x7F) {
      return Fail(fmt::format("queue name: {} {} holds a character that cannot be part of a file name", what,
                              text::Quote(part)));
    }
    if (c == '%') out += "%25";
    else if (c == '_') out += "%5F";
    else out += static_cast<char>(c);
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> UnescapePart(std::string_view part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      out += part[i];
      continue;
    }
    int hi = i + 1 < part.size() ? Hex(part[i + 1]) : -1;
    int lo = i + 2 < part.size() ? Hex(part[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail("queue name: bad escape in " + std::string(part));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

Result<std::string> QueueNameBody(const QueueEntry& e) {
  auto cert = EscapePart("certname", e.Certname);
  if (!cert) return cert;
  auto type = EscapePart("document type", e.DocType);
  if (!type) return type;
  auto version = EscapePart("version", e.Version);
  if (!version) return version;
  return *cert + "_" + *type + "_" + *version + "_" + e.ProducerTimestamp.FormatMillis();
}

Result<QueueEntry> ParseQueueName(std::string_view name) {
  if (!name.starts_with(kReadyPrefix)) return Fail("queue name: not a ready file: " + std::string(name));
  name.remove_prefix(kReadyPrefix.size());
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t us = name.find('_', pos);
    parts.push_back(name.substr(pos, us == std::string_view::npos ? std::string_view::npos : us - pos));
    if (us == std::string_view::npos) break;
    pos = us + 1;
  }
  if (parts.size() != 4) return Fail(fmt::format("queue name: {} parts instead of 4 in {}", parts.size(), name));
  QueueEntry e;
  std::string* out[3] = {&e.Certname, &e.DocType, &e.Version};
  for (int i = 0; i < 3; ++i) {
    auto p = UnescapePart(parts[i]);
    if (!p) return std::unexpected(p.error());
    *out[i] = std::move(*p);
  }
  auto t = time::Time::ParseMillis(parts[3]);
  if (!t) return Fail(Wrap(t.error(), "Invalid Time format"));
  e.ProducerTimestamp = *t;
  return e;
}

}  // namespace nta::backends::nta
