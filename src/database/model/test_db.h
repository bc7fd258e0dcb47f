// A database of its own per test, with the tenancy schema's pool on it; dropped at the end.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "clients/postgres/postgres.h"
#include "database/model/store.h"
#include "error_utils/error_utils.h"
#include "platform/postgres/postgres.h"

namespace nta::database::model::testdb {

using namespace std::chrono_literals;

inline config::DatabaseConfig Settings(std::string database) {
  config::DatabaseConfig db;
  db.Host = "127.0.0.1";
  db.Port = static_cast<uint16_t>(std::atoi(std::getenv("NTA_TEST_PG_PORT")));
  db.User = "postgres";
  db.Database = std::move(database);
  return db;
}

class TenancyDB : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("NTA_TEST_PG_PORT");
    if (!port || !*port) GTEST_SKIP() << "NTA_TEST_PG_PORT is not set; start the test services";
    static std::atomic<int> n{0};
    name_ = fmt::format("nta_model_{}_{}", ::getpid(), n++);
    auto admin = clients::postgres::NewClient(ctx_, Settings("nta_test"));
    ASSERT_TRUE(admin) << admin.error().Text();
    admin_ = *admin;
    auto conn = admin_.Inner->Acquire(ctx_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec(ctx_, "CREATE DATABASE " + name_));
    auto client = clients::postgres::NewClient(ctx_, Settings(name_));
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
  }
  void TearDown() override {
    if (client_.Inner) client_.Inner->Close();
    client_.Inner.reset();
    if (!admin_.Inner) return;
    auto conn = admin_.Inner->Acquire(ctx_);
    if (conn) (void)conn->Exec(ctx_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    admin_.Inner->Close();
  }
  // The first column of every row, NULL as "NULL".
  std::vector<std::string> Column(std::string_view sql, const postgres::Params& params = {}) {
    auto conn = client_.Inner->Acquire(ctx_);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    auto rows = conn->Query(ctx_, sql, params);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : rows->rows) out.push_back(r.Raw(0).value_or("NULL"));
    return out;
  }
  Result<int64_t> Exec(std::string_view sql, const postgres::Params& params = {}) {
    auto conn = client_.Inner->Acquire(ctx_);
    NTA_TRY(conn);
    return conn->Exec(ctx_, sql, params);
  }
  // Another pool on the test's database.
  clients::postgres::PostgresClient NewPool() {
    auto c = clients::postgres::NewClient(ctx_, Settings(name_));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : clients::postgres::PostgresClient{};
  }

  Context ctx_ = Context::Background().WithTimeout(60s);
  std::string name_;
  clients::postgres::PostgresClient admin_, client_;
};

// The same with the store opened (the schema migrated).
class OpenedTenancyDB : public TenancyDB {
 protected:
  void SetUp() override {
    TenancyDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(store_.Open(ctx_, client_));
  }
  TenancyStore store_;
};

// The status of the first HTTP error in the chain, 0 when there is none.
inline int StatusOf(const Error& err) {
  auto h = error_utils::IsHttpError(err);
  return h ? h->Code() : 0;
}

}  // namespace nta::database::model::testdb
