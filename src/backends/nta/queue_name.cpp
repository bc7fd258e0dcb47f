/*
 * Turns the four identifying parts of a queued document into one file name and back. The parts are
 * escaped and joined by underscores; when the result is too long, a shortened name with a hash is
 * used and the full certname and version go into a header before the content. A reader first calls
 * ParseQueueName() and then, with the file's content, ReadContentHeader(), which completes an
 * entry parsed from a shortened name and strips the header.
 */
#include "backends/nta/queue_name.h"

#include <openssl/evp.h>

#include <vector>

#include "platform/text/text.h"

namespace nta::backends::nta {
namespace {

// Makes a part fit for a file name: "web_01" becomes "web%5F01". Escaping '%' itself keeps the
// step reversible. Refusing control characters also keeps newlines out of the header, whose fields
// end at a newline.
Result<std::string> EscapePart(std::string_view what, std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (unsigned char c : part) {
    if (c < 0x20 || c == 0x7F) {
      return Fail(fmt::format("queue name: {} {} holds a character that cannot be part of a file name", what,
                              text::Quote(part)));
    }
    if (c == '%') out += "%25";
    else if (c == '_') out += "%5F";
    // GCP asset certnames hold the asset type after a "/".
    else if (c == '/') out += "%2F";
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

// Reverses EscapePart(): in "5%2F6" the digits 2 and 15 give 47, which is '/'. An escape cut off
// at the end, such as "%2", is an error.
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

// EscapePart() puts two hex digits after every '%', so this mark cannot appear in an escaped part.
constexpr std::string_view kLongMark = "%#";
constexpr std::string_view kHeaderMagic = "nta-queue-names 1\n";
constexpr size_t kHashHex = 32;
// How much of the certname a shortened name keeps, for the operator's eye only.
constexpr size_t kCertnameCut = 100;
// Longer types than this are no document type (the upload API knows four short ones).
constexpr size_t kMaxTypePart = 32;

// 128 bits of SHA-256 over certname and version: shortened names of distinct documents
// stay distinct, and a second document with the same four parts takes the same name.
std::string NameHash(std::string_view certname, std::string_view version) {
  std::string input(certname);
  // The zero byte keeps the boundary: "ab" with "c" and "a" with "bc" would otherwise hash alike.
  input.push_back('\0');
  input.append(version);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < kHashHex / 2; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The first `max` bytes of an escaped part, never cutting an escape sequence.
std::string_view CutEscaped(std::string_view part, size_t max) {
  if (part.size() <= max) return part;
  size_t cut = max;
  // With 33 escaped underscores, 99 bytes, before the cut at 100, the last byte kept would be a
  // lone '%', so the cut moves back to 99.
  if (cut >= 1 && part[cut - 1] == '%') cut -= 1;
  else if (cut >= 2 && part[cut - 2] == '%') cut -= 2;
  return part.substr(0, cut);
}

}  // namespace

Result<QueueName> MakeQueueName(const QueueEntry& e) {
  auto cert = EscapePart("certname", e.Certname);
  NTA_TRY(cert);
  auto type = EscapePart("document type", e.DocType);
  NTA_TRY(type);
  auto version = EscapePart("version", e.Version);
  NTA_TRY(version);
  std::string time = e.ProducerTimestamp.FormatMillis();
  QueueName out;
  out.body = *cert + "_" + *type + "_" + *version + "_" + time;
  // The body leaves out the ready prefix, but the limit applies to the whole file name, so both
  // are counted.
  if (kReadyPrefix.size() + out.body.size() <= kMaxFileName) return out;
  if (type->size() > kMaxTypePart) {
    return Fail(fmt::format("queue name: document type {} is too long", text::Quote(e.DocType)));
  }
  // For 255 letters, type "fact" and version "5" this gives 100 + 2 + 32 + 9 + 24 = 167 bytes.
  out.body = std::string(CutEscaped(*cert, kCertnameCut)) + std::string(kLongMark) + NameHash(e.Certname, e.Version) +
             "_" + *type + "_" + std::string(kLongMark) + "_" + time;
  // Holds the unescaped values. It stays empty for a name that fits.
  out.header = std::string(kHeaderMagic) + e.Certname + "\n" + e.Version + "\n";
  return out;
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
  // Underscores inside values are escaped, so a well-formed name splits into exactly four parts.
  if (parts.size() != 4) return Fail(fmt::format("queue name: {} parts instead of 4 in {}", parts.size(), name));
  QueueEntry e;
  size_t mark = parts[0].find(kLongMark);
  if (mark != std::string_view::npos) {
    // Shortened: the hash must end the certname part and the version part is the mark.
    std::string_view hash = parts[0].substr(mark + kLongMark.size());
    if (hash.size() != kHashHex || parts[2] != kLongMark) return Fail("queue name: bad shortened name " + std::string(name));
    for (char c : hash)
      if (Hex(c) < 0) return Fail("queue name: bad shortened name " + std::string(name));
    // Certname and Version stay unset until ReadContentHeader() fills them in.
    e.InContent = true;
    auto type = UnescapePart(parts[1]);
    NTA_TRY(type);
    e.DocType = std::move(*type);
  } else {
    std::string* out[3] = {&e.Certname, &e.DocType, &e.Version};
    for (int i = 0; i < 3; ++i) {
      auto p = UnescapePart(parts[i]);
      NTA_TRY(p);
      *out[i] = std::move(*p);
    }
  }
  auto t = time::Time::ParseMillis(parts[3]);
  NTA_TRY_WRAP(t, "Invalid Time format");
  e.ProducerTimestamp = *t;
  return e;
}

Status ReadContentHeader(QueueEntry& entry, std::string_view file_name, std::string& content) {
  if (!entry.InContent) return {};
  auto bad = [&] { return Fail(fmt::format("queue file {} lacks the header of its shortened name", file_name)); };
  if (!std::string_view(content).starts_with(kHeaderMagic)) return bad();
  size_t cert_end = content.find('\n', kHeaderMagic.size());
  if (cert_end == std::string::npos) return bad();
  size_t version_end = content.find('\n', cert_end + 1);
  if (version_end == std::string::npos) return bad();
  std::string certname = content.substr(kHeaderMagic.size(), cert_end - kHeaderMagic.size());
  std::string version = content.substr(cert_end + 1, version_end - cert_end - 1);
  size_t mark = file_name.find(kLongMark);
  // Ties the header to the file name by recomputing the hash. Entry and content are changed only
  // after this check, so a failure leaves both as they were.
  if (mark == std::string_view::npos || file_name.substr(mark + kLongMark.size(), kHashHex) != NameHash(certname, version))
    return bad();
  entry.Certname = std::move(certname);
  entry.Version = std::move(version);
  // Cleared so that a second call returns early and does not look for a header in the bare
  // document.
  entry.InContent = false;
  content.erase(0, version_end + 1);
  return {};
}

}  // namespace nta::backends::nta
