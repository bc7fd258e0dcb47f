#include "clients/postgres/postgres.h"

#include <fmt/format.h>

namespace nta::clients::postgres {
namespace {

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string ConnectionURI(const config::DatabaseConfig& db) {
  // An IPv6 address needs brackets to be told apart from the port.
  std::string host = db.Host;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return fmt::format("postgresql://{}:{}@{}:{}/{}", PercentEncode(db.User), PercentEncode(db.Password), host,
                     db.Port, PercentEncode(db.Database));
}

Status PostgresClient::Ping(const Context& ctx) const {
  if (!Inner) return Fail("PostgreSQL pool is not open");
  auto conn = Inner->Acquire(ctx);
  NTA_TRY(conn);
  auto r = conn->Query(ctx, "SELECT count(datname) FROM pg_database where datname = $1",
                       {nta::postgres::Text(Inner->Database())});
  NTA_TRY(r);
  return {};
}

Result<PostgresClient> NewClient(const Context& ctx, const config::DatabaseConfig& db) {
  nta::postgres::PoolOptions options;
  options.conninfo = ConnectionURI(db);
  auto pool = nta::postgres::Pool::Open(ctx, std::move(options));
  NTA_TRY(pool);
  return PostgresClient{std::move(*pool)};
}

}  // namespace nta::clients::postgres
