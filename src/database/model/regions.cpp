#include "database/model/regions.h"

namespace nta::database::model {

using namespace std::chrono_literals;
using postgres::Text;

Result<bool> CheckRegionInOrg(const Context& parent, const clients::postgres::PostgresClient& client,
                              const types::ID& org, const types::ID& region) {
  auto ctx = parent.WithTimeout(60s);
  if (!client.Inner) return Fail("Failed to fetch connection from pool in region in org check: PostgreSQL pool is not open");
  auto tx = client.Inner->Begin(ctx);
  if (!tx)
    return Fail(Wrap(tx.error(), "Failed to fetch connection from pool in region in org check"));
  auto row = tx->QueryRow(ctx, "SELECT count(id) FROM regions WHERE id = $1 AND org = $2",
                          {Text(region.String()), Text(org.String())});
  int64_t count = 0;
  Status scanned = row ? row->Scan(&count) : Status(std::unexpected(row.error()));
  (void)tx->Rollback(ctx);
  if (!scanned)
    return Fail(Wrap(scanned.error(), "Failed to check if org owns region region"));
  return count > 0;
}

}  // namespace nta::database::model
