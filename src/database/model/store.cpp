#include "database/model/store.h"

#include "database/model/migrations.h"

namespace nta::database::model {

Status TenancyStore::Open(const Context& ctx, const clients::postgres::PostgresClient& client) {
  std::lock_guard g(mu_);
  if (open_) return {};
  if (auto st = Init(ctx, client); !st) return st;
  open_ = true;
  return {};
}

bool TenancyStore::IsOpen() const {
  std::lock_guard g(mu_);
  return open_;
}

}  // namespace nta::database::model
