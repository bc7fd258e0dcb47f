#include "platform/postgres/postgres.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace nta::postgres {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Pool> TestPool(size_t max_conns = 0) {
  const char* url = std::getenv("NTA_TEST_PG_URL");
  if (!url || !*url) return nullptr;
  PoolOptions o;
  o.conninfo = url;
  o.max_conns = max_conns;
  auto pool = Pool::Open(Context::Background().WithTimeout(30s), o);
  EXPECT_TRUE(pool) << pool.error().Text();
  return pool ? *pool : nullptr;
}

#define REQUIRE_PG(pool) \
  if (!(pool)) GTEST_SKIP() << "NTA_TEST_PG_URL is not set; start the test services"

// Each test works in a schema of its own, on one connection, counted against a share of
// its own so that the test's other sessions may take the rest of a small pool.
struct Scratch {
  explicit Scratch(Pool& pool, std::string_view name) : ctx(Context::Background().WithTimeout(30s)) {
    schema = fmt::format("pgtest_{}_{}", name, ::getpid());
    auto c = pool.Acquire(WithShare(ctx, "scratch"));
    EXPECT_TRUE(c);
    conn = std::move(*c);
    EXPECT_TRUE(conn.Exec(ctx, fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE; CREATE SCHEMA {0}; SET search_path TO {0}",
                                           schema)));
  }
  ~Scratch() {
    (void)conn.Exec(ctx, fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema));
    conn.Discard();  // its search_path is the test's own
  }
  Context ctx;
  std::string schema;
  Conn conn;
};

// Rows of one result share one text: each reads its own values, ends where its values end
// (a number is not read on into the next value), and tells NULL from the empty text.
TEST(PostgresRow, RowsSharingOneTextReadTheirOwnValues) {
  auto values = std::make_shared<RowValues>();
  for (std::optional<std::string_view> v : {std::optional<std::string_view>("12"), std::optional<std::string_view>("1.5"),
                                            std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                            std::optional<std::string_view>("34"), std::optional<std::string_view>("t")})
    values->Add(v);
  const Row first(values, 0, 3), second(values, 3, 3);
  const Row made({std::string("12"), std::string("1.5"), std::nullopt});
  for (const Row* row : {&first, &made}) {
    int64_t n = 0;
    double d = 0;
    std::optional<std::string> note = "unset";
    ASSERT_TRUE(row->Scan(&n, &d, &note));
    EXPECT_EQ(n, 12);
    EXPECT_EQ(d, 1.5);
    EXPECT_FALSE(note.has_value());
    EXPECT_TRUE(row->IsNull(2));
    EXPECT_EQ(row->Raw(1), "1.5");
    EXPECT_EQ(row->Raw(2), std::nullopt);
    EXPECT_THROW((void)row->Raw(3), std::out_of_range);
    std::string text;
    auto refused = row->Scan(&n, &n, &text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), R"(can't scan into dest[1]: "1.5" is not an integer)");
  }
  std::string empty = "unset";
  int32_t n = 0;
  bool flag = false;
  ASSERT_TRUE(second.Scan(&empty, &n, &flag));
  EXPECT_EQ(empty, "");
  EXPECT_EQ(n, 34);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(second.IsNull(0));
  EXPECT_TRUE(second.IsNull(3));
  EXPECT_EQ(second.Size(), 3u);
  EXPECT_FALSE(second.Scan(&empty, &n));
  EXPECT_EQ(Row().Size(), 0u);
  EXPECT_TRUE(Row().Scan());
}

TEST(PostgresPool, ParametersScanningAndNulls) {
  auto pool = TestPool();
  REQUIRE_PG(pool);
  Scratch s(*pool, "scan");
  ASSERT_TRUE(s.conn.Exec(s.ctx, "CREATE TABLE t (id TEXT PRIMARY KEY, n BIGINT, b BOOLEAN, note TEXT)"));
  const std::string hostile = "x'); DROP TABLE t; --";
  auto n = s.conn.Exec(s.ctx, "INSERT INTO t VALUES ($1, $2, $3, $4)", {Text(hostile), Int(-42), Bool(true), Null});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);

  auto row = s.conn.QueryRow(s.ctx, "SELECT id, n, b, note FROM t WHERE id = $1", {Text(hostile)});
  ASSERT_TRUE(row) << row.error().Text();
  std::string id;
  int64_t num = 0;
  bool flag = false;
  std::optional<std::string> note = "unset";
  ASSERT_TRUE(row->Scan(&id, &num, &flag, &note));
  EXPECT_EQ(id, hostile);
  EXPECT_EQ(num, -42);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(note.has_value());

  std::string plain;
  EXPECT_FALSE(row->Scan(&id, &num, &flag, &plain));  // NULL into plain text
  EXPECT_FALSE(row->Scan(&id, &num));                 // column count

  auto none = s.conn.QueryRow(s.ctx, "SELECT id FROM t WHERE id = $1", {Text("absent")});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
}

// Rows are read where libpq keeps the result: copies of them outlive their Rows, their
// connection and the statements run on it after, and each row reads its own values (a
// number ends where its value ends; NULL is not the empty text).
TEST(PostgresPool, RowsOutliveTheirResultAndConnection) {
  auto pool = TestPool(1);
  REQUIRE_PG(pool);
  auto ctx = Context::Background().WithTimeout(30s);
  std::vector<Row> kept;
  {
    auto conn = pool->Acquire(ctx);
    ASSERT_TRUE(conn);
    auto rows = conn->Query(ctx, "SELECT * FROM (VALUES ('12', 1.5::float8, NULL::text), ('', 34, 'ñandú \\ \"')) v",
                            {});
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(rows->columns, (std::vector<std::string>{"column1", "column2", "column3"}));
    EXPECT_EQ(rows->affected, 2);
    kept = rows->rows;
  }
  // The pool's one connection, used again: its next results do not touch the kept rows.
  auto conn = pool->Acquire(ctx);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Query(ctx, "SELECT repeat('x', 100000), 99::float8"));
  ASSERT_EQ(kept.size(), 2u);
  std::string a;
  double d = 0;
  std::optional<std::string> c = "unset";
  ASSERT_TRUE(kept[0].Scan(&a, &d, &c));
  EXPECT_EQ(a, "12");
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(c.has_value());
  EXPECT_TRUE(kept[0].IsNull(2));
  int64_t n = 0;
  ASSERT_TRUE(kept[1].Scan(&a, &n, &c));
  EXPECT_EQ(a, "");
  EXPECT_FALSE(kept[1].IsNull(0));
  EXPECT_EQ(n, 34);
  EXPECT_EQ(c, "ñandú \\ \"");
  EXPECT_THROW((void)kept[1].Raw(3), std::out_of_range);
}

TEST(PostgresPool, ParameterWithANulByteIsRefusedBeforeSending) {
  auto pool = TestPool();
  REQUIRE_PG(pool);
  Scratch s(*pool, "nul");
  ASSERT_TRUE(s.conn.Exec(s.ctx, "CREATE TABLE t (a TEXT, b TEXT)"));
  const std::string nul("ab\0cd", 5);
  auto r = s.conn.Exec(s.ctx, "INSERT INTO t VALUES ($1, $2)", {Text("ok"), Text(nul)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "statement parameter $2 holds a NUL byte");
  EXPECT_FALSE(IsServerError(r.error()));
  // Nothing reached the server, and the session goes on working.
  auto count = s.conn.QueryRow(s.ctx, "SELECT count(*) FROM t");
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count->Raw(0), "0");
  // A transaction with a refused statement never reports its commit as success.
  auto tx = pool->Begin(s.ctx);
  ASSERT_TRUE(tx);
  EXPECT_FALSE(tx->Exec(s.ctx, "INSERT INTO " + s.schema + ".t VALUES ($1, NULL)", {Text(nul)}));
  EXPECT_FALSE(tx->Commit(s.ctx));
}

TEST(PostgresPool, ServerErrorsKeepTheirCodeThroughWrapping) {
  auto pool = TestPool();
  REQUIRE_PG(pool);
  Scratch s(*pool, "codes");
  ASSERT_TRUE(s.conn.Exec(s.ctx, "CREATE TABLE t (id TEXT, CONSTRAINT t_unique UNIQUE (id))"));
  ASSERT_TRUE(s.conn.Exec(s.ctx, "INSERT INTO t VALUES ($1)", {Text("a")}));
  auto dup = s.conn.Exec(s.ctx, "INSERT INTO t VALUES ($1)", {Text("a")});
  ASSERT_FALSE(dup);
  Error wrapped = Error("Region fields already in use: " + dup.error().Text(), dup.error());
  EXPECT_EQ(SQLState(wrapped), std::string(kUniqueViolation));
  EXPECT_TRUE(IsServerError(wrapped));
  EXPECT_NE(dup.error().Text().find("t_unique"), std::string::npos) << dup.error().Text();
  EXPECT_TRUE(dup.error().Text().ends_with("(SQLSTATE 23505)")) << dup.error().Text();

  auto syntax = s.conn.Exec(s.ctx, "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(SQLState(syntax.error()), "42601");
  EXPECT_FALSE(SQLState(Error("plain")));
}

TEST(PostgresPool, DeadlineCancelsAStatementAndTheConnectionStaysUsable) {
  auto pool = TestPool(1);
  REQUIRE_PG(pool);
  auto start = std::chrono::steady_clock::now();
  {
    auto conn = pool->Acquire(Context::Background().WithTimeout(10s));
    ASSERT_TRUE(conn);
    // A statement with a far deadline first: the watchdog then sleeps past the short
    // deadline below and must be woken for it.
    ASSERT_TRUE(conn->QueryRow(Context::Background().WithTimeout(60s), "SELECT 1"));
    auto r = conn->Exec(Context::Background().WithTimeout(300ms), "SELECT pg_sleep(10)");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto conn = pool->Acquire(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(conn);
  auto ok = conn->QueryRow(Context::Background().WithTimeout(10s), "SELECT 1");
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST(PostgresPool, CancellingTheContextCancelsAStatementInATransaction) {
  // A request whose client has gone: its statement ends when its context is cancelled,
  // not at its deadline, and what the transaction did is rolled back.
  auto pool = TestPool(2);
  REQUIRE_PG(pool);
  const std::string table = fmt::format("pgtest_cancel_{}", ::getpid());
  auto run = [&](const std::string& sql) {
    auto c = pool->Acquire(Context::Background().WithTimeout(10s));
    ASSERT_TRUE(c);
    auto r = c->Exec(Context::Background().WithTimeout(10s), sql);
    EXPECT_TRUE(r) << r.error().Text();
  };
  run(fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (v int)", table));
  Context ctx = Context::Background().WithTimeout(60s).WithCancel();
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  {
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, fmt::format("INSERT INTO {} VALUES (1)", table)));
    auto r = tx->Exec(ctx, "SELECT pg_sleep(20)");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto conn = pool->Acquire(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(conn);
  auto count = conn->QueryRow(Context::Background().WithTimeout(10s), fmt::format("SELECT count(*) FROM {}", table));
  ASSERT_TRUE(count) << count.error().Text();
  int64_t n = -1;
  ASSERT_TRUE(count->Scan(&n));
  EXPECT_EQ(n, 0);
  conn->Release();
  run(fmt::format("DROP TABLE {}", table));
}

TEST(PostgresPool, TransactionsRollBackUnlessCommitted) {
  auto pool = TestPool();
  REQUIRE_PG(pool);
  Scratch s(*pool, "tx");
  ASSERT_TRUE(s.conn.Exec(s.ctx, "CREATE TABLE t (id TEXT PRIMARY KEY)"));
  const std::string table = s.schema + ".t";
  {
    auto tx = pool->Begin(s.ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(s.ctx, "INSERT INTO " + table + " VALUES ($1)", {Text("dropped")}));
  }  // rolled back
  {
    auto tx = pool->Begin(s.ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(s.ctx, "INSERT INTO " + table + " VALUES ($1)", {Text("kept")}));
    ASSERT_TRUE(tx->Commit(s.ctx));
    EXPECT_FALSE(tx->Commit(s.ctx));
  }
  {
    // After a failed statement the commit must not be reported as success.
    auto tx = pool->Begin(s.ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(s.ctx, "INSERT INTO " + table + " VALUES ($1)", {Text("lost")}));
    EXPECT_FALSE(tx->Exec(s.ctx, "INSERT INTO " + table + " VALUES ($1)", {Text("kept")}));
    auto commit = tx->Commit(s.ctx);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().Text(), "commit unexpectedly resulted in rollback");
  }
  auto rows = s.conn.Query(s.ctx, "SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(*rows->rows[0].Raw(0), "kept");
}

// Statements sent together in a transaction: answered in order and inside it. Once one
// fails the server skips the rest, the commit is refused and nothing stays; a parameter
// holding a NUL byte fails them all before anything is sent.
TEST(PostgresPool, StatementsOfOnePipelineRunInTheirTransaction) {
  auto pool = TestPool();
  REQUIRE_PG(pool);
  Scratch s(*pool, "pipe");
  ASSERT_TRUE(s.conn.Exec(s.ctx, "CREATE TABLE t (id TEXT PRIMARY KEY)"));
  const std::string table = s.schema + ".t";
  const std::string insert = "INSERT INTO " + table + " VALUES ($1)";
  const std::string count = "SELECT count(*) FROM " + table + " WHERE id <> $1";
  auto ids = [&] {
    auto rows = s.conn.Query(s.ctx, "SELECT id FROM t ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : rows->rows) out.push_back(*r.Raw(0));
    return out;
  };
  {
    auto tx = pool->Begin(s.ctx);
    ASSERT_TRUE(tx);
    auto r = tx->QueryAll(s.ctx, {{insert, {Text("a")}}, {insert, {Text("b")}}, {count, {Text("")}}});
    ASSERT_EQ(r.size(), 3u);
    for (const auto& one : r) ASSERT_TRUE(one) << one.error().Text();
    EXPECT_EQ(r[0]->affected, 1);
    EXPECT_EQ(*r[2]->rows.at(0).Raw(0), "2");  // the count sees both inserts of its transaction
    // The transaction goes on after the pipeline.
    auto more = tx->QueryAll(s.ctx, {{insert, {Text("c")}}});
    ASSERT_EQ(more.size(), 1u);
    ASSERT_TRUE(more[0]) << more[0].error().Text();
    ASSERT_TRUE(tx->Commit(s.ctx));
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  {
    auto tx = pool->Begin(s.ctx);
    ASSERT_TRUE(tx);
    // "a" exists: the second statement fails, the third is skipped.
    auto r = tx->QueryAll(s.ctx, {{insert, {Text("d")}}, {insert, {Text("a")}}, {insert, {Text("e")}}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[0]) << r[0].error().Text();
    ASSERT_FALSE(r[1]);
    EXPECT_EQ(SQLState(r[1].error()), std::string(kUniqueViolation)) << r[1].error().Text();
    ASSERT_FALSE(r[2]);
    EXPECT_FALSE(IsServerError(r[2].error())) << r[2].error().Text();
    EXPECT_NE(r[2].error().Text().find("skipped"), std::string::npos) << r[2].error().Text();
    auto commit = tx->Commit(s.ctx);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().Text(), "commit unexpectedly resulted in rollback");
  }
  {
    auto tx = pool->Begin(s.ctx);
    ASSERT_TRUE(tx);
    auto r = tx->QueryAll(s.ctx, {{insert, {Text("f")}}, {insert, {std::string("g\0h", 3)}}});
    ASSERT_EQ(r.size(), 2u);
    for (const auto& one : r) {
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().Text(), "statement parameter $1 holds a NUL byte");
    }
    EXPECT_FALSE(tx->Commit(s.ctx));
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  // The connections used serve the next user.
  auto conn = pool->Acquire(s.ctx);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->QueryRow(s.ctx, "SELECT 1"));
}

// A pipeline's statement still running at the deadline is cancelled and reports the
// deadline, the one after it is skipped, and the connection serves the next user.
TEST(PostgresPool, DeadlineCancelsAPipeline) {
  auto pool = TestPool(1);
  REQUIRE_PG(pool);
  auto start = std::chrono::steady_clock::now();
  {
    auto ctx = Context::Background().WithTimeout(300ms);
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx);
    auto r = tx->QueryAll(ctx, {{"SELECT 1", {}}, {"SELECT pg_sleep($1)", {Int(10)}}, {"SELECT 2", {}}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[0]) << r[0].error().Text();
    ASSERT_FALSE(r[1]);
    EXPECT_TRUE(Is(r[1].error(), ErrDeadlineExceeded)) << r[1].error().Text();
    EXPECT_FALSE(r[2]);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(pool->OpenConns(), 1u);
  auto conn = pool->Acquire(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(conn);
  auto ok = conn->QueryRow(Context::Background().WithTimeout(10s), "SELECT 1");
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST(PostgresPool, BoundedPoolSharesItsConnections) {
  auto pool = TestPool(2);
  REQUIRE_PG(pool);
  std::atomic<int> failures{0};
  std::atomic<size_t> max_open{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      auto ctx = Context::Background().WithTimeout(30s);
      for (int i = 0; i < 3; ++i) {
        auto conn = pool->Acquire(ctx);
        if (!conn) {
          ++failures;
          continue;
        }
        size_t open = pool->OpenConns();
        size_t seen = max_open.load();
        while (open > seen && !max_open.compare_exchange_weak(seen, open)) {
        }
        if (!conn->Exec(ctx, "SELECT pg_sleep(0.02)")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(max_open.load(), 2u);

  // A waiter whose context ends while every connection is taken gives up (a share takes
  // one of the two, the other is the reserve, taken by another share).
  auto a = pool->Acquire(WithShare(Context::Background().WithTimeout(5s), "a"));
  auto b = pool->Acquire(WithShare(Context::Background().WithTimeout(5s), "b"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  auto c = pool->Acquire(Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded)) << c.error().Text();
}

// An organization alone takes every connection but the reserve; the reserve goes to
// another one, and comes back to whoever holds none, not to the organization that fills
// the pool; that one waits for its own connections to come back.
TEST(PostgresPool, AShareFillingThePoolLeavesTheReserveToOthers) {
  auto pool = TestPool(4);
  REQUIRE_PG(pool);
  ASSERT_EQ(pool->ShareReserve(), 1u);
  auto ctx = Context::Background().WithTimeout(30s);
  // What is served at once is served well within this.
  auto soon = [] { return Context::Background().WithTimeout(5s); };
  auto of = [&](const char* share, Context c) { return pool->Acquire(WithShare(c, share)); };
  std::vector<Conn> a;
  for (int i = 0; i < 3; ++i) {
    auto c = of("a", soon());
    ASSERT_TRUE(c) << i << ": " << c.error().Text();
    ASSERT_TRUE(c->Exec(ctx, "SELECT 1"));
    a.push_back(std::move(*c));
  }
  auto a4 = of("a", Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(a4) << "the last connection is the reserve";
  EXPECT_TRUE(Is(a4.error(), ErrDeadlineExceeded)) << a4.error().Text();
  auto b = of("b", soon());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(pool->HeldBy("a"), 3u);
  EXPECT_EQ(pool->HeldBy("b"), 1u);

  // The pool is full: a and c wait. b's connection coming back goes to c, which holds
  // none; a's own goes to a once c's is back too (one beyond the reserve).
  std::atomic<bool> a_served{false}, c_served{false};
  std::thread a_waiter([&] {
    auto c = of("a", ctx);
    a_served = c.has_value();
  });
  std::thread c_waiter([&] {
    auto c = of("c", ctx);
    c_served = c.has_value();
    if (c) std::this_thread::sleep_for(300ms);  // held while a's turn is checked
  });
  auto wait_for = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 200 && !flag; ++i) std::this_thread::sleep_for(10ms);
    return flag.load();
  };
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(a_served || c_served);
  b->Release();
  EXPECT_TRUE(wait_for(c_served));
  EXPECT_FALSE(a_served);
  a.pop_back();
  EXPECT_TRUE(wait_for(a_served));
  a_waiter.join();
  c_waiter.join();
}

// Calls that wait on a lock hold their connections; whoever arrives meanwhile is served at
// once while a connection beyond the reserve is free, or, holding none, from the reserve.
TEST(PostgresPool, ACallIsServedAtOnceWhileOthersWaitOnALock) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> blocked;  // calls per share waiting on the lock
    std::string arriving;
    bool served;
  };
  const Case cases[] = {
      {"the same organization, five of its calls waiting", {{"a", 5}}, "a", true},
      {"a fourth organization, three filling the pool", {{"a", 4}, {"b", 4}, {"c", 4}}, "d", true},
      {"the same organization, filling the pool", {{"a", 8}}, "a", false},
      {"another organization, one filling the pool", {{"a", 8}}, "b", true},
  };
  auto locker = TestPool(2);
  REQUIRE_PG(locker);
  Scratch s(*locker, "lockwait");
  ASSERT_TRUE(s.conn.Exec(s.ctx, "CREATE TABLE t (id int)"));
  const std::string read = "SELECT count(*) FROM " + s.schema + ".t";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = TestPool(8);
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->ShareReserve(), 1u);
    auto lock = locker->Begin(s.ctx);
    ASSERT_TRUE(lock) << lock.error().Text();
    ASSERT_TRUE(lock->Exec(s.ctx, "LOCK TABLE " + s.schema + ".t IN ACCESS EXCLUSIVE MODE"));

    std::atomic<int> answered{0};
    int calls = 0;
    std::vector<std::thread> threads;
    auto call = [&](const std::string& share) {
      ++calls;
      threads.emplace_back([&, share] {
        auto ctx = WithShare(Context::Background().WithTimeout(30s), share);
        auto conn = pool->Acquire(ctx);
        if (conn && conn->Exec(ctx, read)) ++answered;
      });
    };
    auto held = [&] {
      size_t n = 0;
      for (const auto& [share, _] : c.blocked) n += pool->HeldBy(share);
      return n;
    };
    auto wait_held = [&](size_t n) {
      for (int i = 0; i < 500 && held() < n; ++i) std::this_thread::sleep_for(10ms);
      return held();
    };
    // Each organization holds a connection before their calls fill the pool: one that
    // came only once the others had filled it would take the reserve itself.
    for (const auto& b : c.blocked) call(b.first);
    EXPECT_EQ(wait_held(c.blocked.size()), c.blocked.size());
    for (const auto& [share, n] : c.blocked) {
      for (int i = 1; i < n; ++i) call(share);
    }
    // Connections are handed out up to the reserve; the other calls wait for one.
    const size_t holding = std::min<size_t>(calls, 7);
    EXPECT_EQ(wait_held(holding), holding);
    std::this_thread::sleep_for(100ms);  // the calls beyond them queue

    // Three calls one after another, as requests of a tenant that keeps asking.
    for (int i = 0; i < 3; ++i) {
      auto ctx = WithShare(Context::Background().WithTimeout(c.served ? 2s : 300ms), c.arriving);
      auto conn = pool->Acquire(ctx);
      // No ASSERT here: the threads still wait on the lock, released below.
      EXPECT_EQ(conn.has_value(), c.served) << i;
      if (conn) {
        EXPECT_TRUE(conn->Exec(ctx, "SELECT 1"));
      } else {
        EXPECT_TRUE(Is(conn.error(), ErrDeadlineExceeded)) << conn.error().Text();
      }
    }

    // Once the lock goes every waiting call is answered.
    EXPECT_TRUE(lock->Rollback(s.ctx));
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), calls);
  }
}

// A call waiting for a connection when the pool closes is told at once, not at its deadline.
TEST(PostgresPool, AWaiterOfAClosingPoolIsToldAtOnce) {
  auto pool = TestPool(2);
  REQUIRE_PG(pool);
  auto a = pool->Acquire(WithShare(Context::Background().WithTimeout(30s), "a"));
  auto b = pool->Acquire(WithShare(Context::Background().WithTimeout(30s), "b"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  std::optional<Result<Conn>> waited;
  auto started = std::chrono::steady_clock::now();
  std::thread waiter([&] { waited = pool->Acquire(Context::Background().WithTimeout(30s)); });
  std::this_thread::sleep_for(100ms);
  pool->Close();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().Text(), "closed pool");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(PostgresPool, OpenFailsForAMissingDatabase) {
  const char* url = std::getenv("NTA_TEST_PG_URL");
  const char* port = std::getenv("NTA_TEST_PG_PORT");
  if (!url || !port) GTEST_SKIP() << "NTA_TEST_PG_URL is not set; start the test services";
  PoolOptions o;
  o.conninfo = fmt::format("postgresql://postgres@127.0.0.1:{}/no_such_database_here", port);
  auto pool = Pool::Open(Context::Background().WithTimeout(10s), o);
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().Text().find("no_such_database_here"), std::string::npos) << pool.error().Text();
}


// The backend process serving a connection.
std::string BackendPid(Conn& conn) {
  auto row = conn.QueryRow(Context::Background().WithTimeout(10s), "SELECT pg_backend_pid()");
  EXPECT_TRUE(row) << row.error().Text();
  return row ? row->Raw(0).value_or("") : "";
}

TEST(PostgresPool, ClassFortyErrorsKeepTheirCodeAndTheConnection) {
  auto pool = TestPool(2);
  REQUIRE_PG(pool);
  Scratch s(*pool, "retry");
  ASSERT_TRUE(s.conn.Exec(s.ctx, "CREATE TABLE t (id BIGINT PRIMARY KEY, n BIGINT)"));
  ASSERT_TRUE(s.conn.Exec(s.ctx, "INSERT INTO t VALUES (1, 0)"));
  const std::string table = s.schema + ".t";
  std::string pid;
  {
    auto tx = pool->Begin(s.ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(s.ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
    auto row = tx->QueryRow(s.ctx, "SELECT pg_backend_pid(), n FROM " + table + " WHERE id = $1", {Int(1)});
    ASSERT_TRUE(row) << row.error().Text();
    pid = *row->Raw(0);
    // Another session changes the row after the snapshot was taken.
    ASSERT_TRUE(s.conn.Exec(s.ctx, "UPDATE t SET n = n + 1 WHERE id = $1", {Int(1)}));
    auto update = tx->Exec(s.ctx, "UPDATE " + table + " SET n = n + 10 WHERE id = $1", {Int(1)});
    ASSERT_FALSE(update);
    EXPECT_EQ(SQLState(update.error()), "40001");
    EXPECT_EQ(update.error().Text(), "ERROR: could not serialize access due to concurrent update (SQLSTATE 40001)");
    EXPECT_FALSE(tx->Commit(s.ctx));
  }
  // The connection went back to the pool and serves the next user.
  EXPECT_EQ(pool->OpenConns(), 2u);
  auto conn = pool->Acquire(s.ctx);
  ASSERT_TRUE(conn);
  EXPECT_EQ(BackendPid(*conn), pid);
  auto n = conn->QueryRow(s.ctx, "SELECT n FROM " + table + " WHERE id = $1", {Int(1)});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n->Raw(0), "1");
}

TEST(PostgresPool, AConnectionEndedByTheServerIsDroppedFromThePool) {
  struct Case {
    const char* name;
    bool in_transaction;
  };
  for (const Case& c : {Case{"plain", false}, Case{"transaction", true}}) {
    SCOPED_TRACE(c.name);
    auto pool = TestPool(1);
    REQUIRE_PG(pool);
    auto other = TestPool(1);
    ASSERT_TRUE(other);
    auto ctx = Context::Background().WithTimeout(30s);
    std::string pid;
    {
      auto conn = pool->Acquire(ctx);
      ASSERT_TRUE(conn);
      pid = BackendPid(*conn);
    }
    ASSERT_EQ(pool->OpenConns(), 1u);
    auto admin = other->Acquire(ctx);
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->Exec(ctx, "SELECT pg_terminate_backend($1)", {Text(pid)}));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      auto left = admin->QueryRow(ctx, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {Text(pid)});
      ASSERT_TRUE(left) << left.error().Text();
      gone = *left->Raw(0) == "0";
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(gone);

    // The server's end shows either before the first statement, when the pool finds the
    // idle connection closed and opens another, or on that statement, which then fails
    // (BEGIN travels with it); either way the dead connection leaves the pool.
    bool failed = false;
    if (c.in_transaction) {
      auto tx = pool->Begin(ctx);
      ASSERT_TRUE(tx) << tx.error().Text();
      failed = !tx->Exec(ctx, "SELECT $1::int", {Int(1)});
      if (failed) {
        EXPECT_FALSE(tx->Commit(ctx));
      } else {
        EXPECT_TRUE(tx->Commit(ctx));
      }
    } else {
      auto conn = pool->Acquire(ctx);
      ASSERT_TRUE(conn);
      failed = !conn->Exec(ctx, "SELECT $1::int", {Int(1)});
      if (!failed) { EXPECT_NE(BackendPid(*conn), pid); }
    }
    if (failed) { EXPECT_EQ(pool->OpenConns(), 0u); }
    EXPECT_LE(pool->OpenConns(), 1u);
    auto conn = pool->Acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().Text();
    std::string fresh = BackendPid(*conn);
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, pid);
  }
}

TEST(PostgresPool, AConnectionGivenBackWithItsRollbackServesTheNextUserOutsideAnyTransaction) {
  auto pool = TestPool(2);
  REQUIRE_PG(pool);
  Scratch s(*pool, "reuse");
  ASSERT_TRUE(s.conn.Exec(s.ctx, "CREATE TABLE t (id TEXT PRIMARY KEY)"));
  const std::string table = s.schema + ".t";
  std::string pid;
  {
    auto tx = pool->Begin(s.ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(s.ctx, "INSERT INTO " + table + " VALUES ($1)", {Text("rolled-back")}));
    auto row = tx->QueryRow(s.ctx, "SELECT pg_backend_pid()");
    ASSERT_TRUE(row);
    pid = *row->Raw(0);
  }  // rolled back on the way out
  auto conn = pool->Acquire(s.ctx);
  ASSERT_TRUE(conn);
  EXPECT_EQ(BackendPid(*conn), pid);
  // Outside a transaction a statement is committed at once: the other session sees it.
  ASSERT_TRUE(conn->Exec(s.ctx, "INSERT INTO " + table + " VALUES ($1)", {Text("autocommitted")}));
  auto rows = s.conn.Query(s.ctx, "SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(*rows->rows[0].Raw(0), "autocommitted");
  conn->Release();

  // A transaction's first statement that fails at the server (BEGIN went with it).
  auto tx = pool->Begin(s.ctx);
  ASSERT_TRUE(tx);
  auto dup = tx->Exec(s.ctx, "INSERT INTO " + table + " VALUES ($1)", {Text("autocommitted")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(SQLState(dup.error()), std::string(kUniqueViolation));
  EXPECT_FALSE(tx->Commit(s.ctx));
  auto again = pool->Acquire(s.ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(BackendPid(*again), pid);
}

// The last statements of a transaction sent with its ROLLBACK. Once they are answered the
// transaction is over on the server (its row lock is gone before the handle is) and here
// (no commit); a failed statement makes the server skip the ROLLBACK, and the transaction
// then ends as any other. Either way nothing stays, and the connection serves the next
// user on the same backend outside any transaction.
TEST(PostgresPool, StatementsSentWithTheirRollbackEndTheTransaction) {
  auto pool = TestPool(2);
  REQUIRE_PG(pool);
  Scratch s(*pool, "then_rollback");
  ASSERT_TRUE(s.conn.Exec(s.ctx, "CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(s.conn.Exec(s.ctx, "INSERT INTO t VALUES ('taken'); SET lock_timeout = '200ms'"));
  const std::string table = s.schema + ".t";
  const std::string insert = "INSERT INTO " + table + " VALUES ($1)";
  const std::string count = "SELECT count(*) FROM " + table;
  struct Case {
    const char* name;
    std::vector<Statement> statements;
    std::vector<bool> ok;  // per statement
  };
  const Case cases[] = {
      {"all answered", {{insert, {Text("held")}}, {count, {}}}, {true, true}},
      {"the first fails", {{insert, {Text("taken")}}, {count, {}}}, {false, false}},
      {"the last fails", {{insert, {Text("held")}}, {"SELECT 1/$1::int", {Int(0)}}}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pid;
    {
      auto tx = pool->Begin(s.ctx);
      ASSERT_TRUE(tx);
      auto r = tx->QueryAllThenRollback(s.ctx, c.statements);
      ASSERT_EQ(r.size(), c.ok.size());
      for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].has_value(), c.ok[i]) << i;
      if (c.ok.back()) {
        EXPECT_EQ(*r[1]->rows.at(0).Raw(0), "2");  // inside the transaction, before its end
        // Ended on the server already: the row it inserted holds no lock.
        auto again = s.conn.Exec(s.ctx, insert, {Text("held")});
        EXPECT_TRUE(again) << again.error().Text();
        ASSERT_TRUE(s.conn.Exec(s.ctx, "DELETE FROM t WHERE id = 'held'"));
        auto commit = tx->Commit(s.ctx);
        ASSERT_FALSE(commit);
        EXPECT_EQ(commit.error().Text(), "tx is closed");
        EXPECT_TRUE(tx->Rollback(s.ctx));
      } else {
        auto commit = tx->Commit(s.ctx);
        ASSERT_FALSE(commit);
        EXPECT_EQ(commit.error().Text(), "commit unexpectedly resulted in rollback");
      }
    }
    auto conn = pool->Acquire(s.ctx);
    ASSERT_TRUE(conn);
    // Outside a transaction a statement is committed at once: the other session sees it.
    ASSERT_TRUE(conn->Exec(s.ctx, insert, {Text("after")}));
    auto rows = s.conn.Query(s.ctx, "SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_EQ(rows->rows.size(), 2u);
    EXPECT_EQ(*rows->rows[0].Raw(0), "after");
    EXPECT_EQ(*rows->rows[1].Raw(0), "taken");
    ASSERT_TRUE(s.conn.Exec(s.ctx, "DELETE FROM t WHERE id = 'after'"));
  }
  EXPECT_EQ(pool->OpenConns(), 2u);  // no connection was given up
}

TEST(PostgresPool, DeadlineCancelsATransactionsFirstStatement) {
  auto pool = TestPool(1);
  REQUIRE_PG(pool);
  auto start = std::chrono::steady_clock::now();
  {
    auto ctx = Context::Background().WithTimeout(300ms);
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx);
    auto r = tx->Exec(ctx, "SELECT pg_sleep($1)", {Int(10)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(pool->OpenConns(), 1u);
  auto conn = pool->Acquire(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(conn);
  auto ok = conn->QueryRow(Context::Background().WithTimeout(10s), "SELECT 1");
  EXPECT_TRUE(ok) << ok.error().Text();
}

// A statement larger than the socket's send buffer goes out in several writes, each
// after the socket drained: the whole of it arrives, in a plain statement, in one
// without parameters (the simple protocol) and in a transaction's first statement
// (which carries BEGIN), and the connection serves the next statement.
TEST(PostgresPool, AStatementLargerThanTheSocketBufferIsSentWhole) {
  auto pool = TestPool(1);
  REQUIRE_PG(pool);
  auto ctx = Context::Background().WithTimeout(60s);
  // Far above any loopback send buffer; the end tells that the last write arrived.
  const std::string big = std::string((16 << 20) - 4, 'x') + "tail";
  const std::string literal = "SELECT length('" + big + "'), right('" + big + "', 8)";
  enum Way { kParameter, kLiteral, kTransaction };
  for (Way way : {kParameter, kLiteral, kTransaction}) {
    SCOPED_TRACE(way);
    Result<Row> row = Fail("not run");
    if (way == kTransaction) {
      auto tx = pool->Begin(ctx);
      ASSERT_TRUE(tx) << tx.error().Text();
      row = tx->QueryRow(ctx, "SELECT length($1), right($1, 8)", {Text(big)});
      ASSERT_TRUE(tx->Commit(ctx));
    } else {
      auto conn = pool->Acquire(ctx);
      ASSERT_TRUE(conn) << conn.error().Text();
      row = way == kLiteral ? conn->QueryRow(ctx, literal) : conn->QueryRow(ctx, "SELECT length($1), right($1, 8)", {Text(big)});
    }
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Raw(0).value_or("NULL"), std::to_string(big.size()));
    EXPECT_EQ(row->Raw(1).value_or("NULL"), "xxxxtail");
    auto conn = pool->Acquire(ctx);
    ASSERT_TRUE(conn);
    auto next = conn->QueryRow(ctx, "SELECT 1");
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(pool->OpenConns(), 1u) << "the same connection went on";
  }
}

// Ends the session `pid` from another pool and waits (bounded) until it is gone.
void EndSession(Pool& other, const std::string& pid) {
  auto ctx = Context::Background().WithTimeout(30s);
  auto admin = other.Acquire(ctx);
  ASSERT_TRUE(admin) << admin.error().Text();
  ASSERT_TRUE(admin->Exec(ctx, "SELECT pg_terminate_backend($1)", {Text(pid)}));
  for (int i = 0; i < 500; ++i) {
    auto left = admin->QueryRow(ctx, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {Text(pid)});
    ASSERT_TRUE(left) << left.error().Text();
    // Gone from the view before its process exits and its socket closes: the test
    // server runs here, so wait for the process too.
    if (left->Raw(0) == "0" && ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "session " << pid << " did not end";
}

// A transaction given back is rolled back on its way into the pool, and the answer read
// by the connection's next user. When the session ended meanwhile (before the ROLLBACK
// went, or after), the connection is closed instead of handed out, and the next user
// gets a fresh one.
TEST(PostgresPool, AGivenBackConnectionWhoseSessionEndedIsNotHandedOut) {
  struct Case {
    const char* name;
    bool end_before_rollback;
  };
  for (const Case& c : {Case{"ROLLBACK fails", true}, Case{"ended after its ROLLBACK", false}}) {
    SCOPED_TRACE(c.name);
    auto pool = TestPool(1);
    REQUIRE_PG(pool);
    auto other = TestPool(1);
    ASSERT_TRUE(other);
    auto ctx = Context::Background().WithTimeout(30s);
    std::string pid;
    {
      auto tx = pool->Begin(ctx);
      ASSERT_TRUE(tx);
      auto row = tx->QueryRow(ctx, "SELECT pg_backend_pid()");
      ASSERT_TRUE(row) << row.error().Text();
      pid = *row->Raw(0);
      if (c.end_before_rollback) { ASSERT_NO_FATAL_FAILURE(EndSession(*other, pid)); }
      // Sending may still succeed: the peer's close is seen when its answer is read.
      (void)tx->Rollback(ctx);
    }
    if (!c.end_before_rollback) { ASSERT_NO_FATAL_FAILURE(EndSession(*other, pid)); }
    auto conn = pool->Acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto row = conn->QueryRow(ctx, "SELECT pg_backend_pid()");
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_NE(row->Raw(0).value_or(pid), pid);
    EXPECT_EQ(pool->OpenConns(), 1u);
  }
}

// A TCP relay to the test server that can stop - refusing new connections and closing
// the relayed ones, as a server that went away - and resume on the same port.
class Relay {
 public:
  explicit Relay(int target_port) : target_(target_port) { Listen(0); }
  ~Relay() { Stop(); }
  int Port() const { return port_; }

  void Stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(std::exchange(listener_, -1));
    std::vector<std::thread> pipes;
    {
      std::lock_guard g(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      pipes.swap(pipes_);
    }
    for (auto& t : pipes) t.join();
    std::lock_guard g(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  bool Resume() { return Listen(port_); }
  // Connections stay open and what comes in is read, but nothing is passed on or
  // answered, new connections' included: a server that stopped answering.
  void Silence() { silent_ = true; }

 private:
  bool Listen(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay cannot listen on " << port << ": " << std::strerror(errno);
      return false;
    }
    port_ = ntohs(a.sin_port);
    stop_ = false;
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }

  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      if (silent_) {
        std::lock_guard g(mu_);
        fds_.push_back(client);
        pipes_.emplace_back([this, client] { Pipe(client, -1); });
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard g(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      pipes_.emplace_back([this, client, server] { Pipe(client, server); });
    }
  }

  // Copies both ways until a side closes, then ends both.
  void Pipe(int a, int b) {
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open = true;
    while (open && !stop_) {
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        if (silent_) continue;
        for (ssize_t sent = 0; sent < n && open;) {
          ssize_t w = ::send(p[1 - i].fd, buf + sent, size_t(n - sent), MSG_NOSIGNAL);
          if (w <= 0) open = false;
          else sent += w;
        }
      }
    }
    ::shutdown(a, SHUT_RDWR);
    if (b >= 0) ::shutdown(b, SHUT_RDWR);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pipes_;
};

// The server stops taking connections (its sessions end) and comes back: the next
// request succeeds at once, and so does every one after it. The connections the server
// closed while they sat idle are not handed out.
TEST(PostgresPool, TheNextRequestAfterTheServerCameBackSucceeds) {
  const char* url = std::getenv("NTA_TEST_PG_URL");
  const char* port = std::getenv("NTA_TEST_PG_PORT");
  if (!url || !port) GTEST_SKIP() << "NTA_TEST_PG_URL is not set; start the test services";
  Relay relay(std::atoi(port));
  std::string conninfo = url;
  const std::string direct = fmt::format(":{}/", port);
  ASSERT_NE(conninfo.find(direct), std::string::npos) << conninfo;
  conninfo.replace(conninfo.find(direct), direct.size(), fmt::format(":{}/", relay.Port()));
  auto ctx = Context::Background().WithTimeout(30s);
  auto pool = Pool::Open(ctx, PoolOptions{.conninfo = conninfo, .max_conns = 4});
  ASSERT_TRUE(pool) << pool.error().Text();
  {
    std::vector<Conn> held;
    for (int i = 0; i < 4; ++i) {
      // One organization takes all but the reserve, another one the reserve.
      auto c = (*pool)->Acquire(WithShare(ctx, i < 3 ? "a" : "b"));
      ASSERT_TRUE(c) << c.error().Text();
      ASSERT_TRUE(c->Exec(ctx, "SELECT 1"));
      held.push_back(std::move(*c));
    }
  }
  ASSERT_EQ((*pool)->OpenConns(), 4u);

  relay.Stop();
  {
    auto c = (*pool)->Acquire(ctx);
    bool served = c && c->Exec(ctx, "SELECT 1").has_value();
    EXPECT_FALSE(served) << "the server is away";
  }
  ASSERT_TRUE(relay.Resume());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto c = (*pool)->Acquire(ctx);
    ASSERT_TRUE(c) << c.error().Text();
    auto r = c->Exec(ctx, "SELECT 1");
    EXPECT_TRUE(r) << r.error().Text();
  }
}

// A server that stops answering in the middle of a statement: the statement ends with its
// deadline, its cancellation (sent to the same silent server) holding it no longer than a
// short grace; a connection dialed to it ends with the caller's deadline as well.
TEST(PostgresPool, AStatementToASilentServerEndsByItsDeadline) {
  const char* url = std::getenv("NTA_TEST_PG_URL");
  const char* port = std::getenv("NTA_TEST_PG_PORT");
  if (!url || !port) GTEST_SKIP() << "NTA_TEST_PG_URL is not set; start the test services";
  Relay relay(std::atoi(port));
  std::string conninfo = url;
  const std::string direct = fmt::format(":{}/", port);
  ASSERT_NE(conninfo.find(direct), std::string::npos) << conninfo;
  conninfo.replace(conninfo.find(direct), direct.size(), fmt::format(":{}/", relay.Port()));
  auto ctx = Context::Background().WithTimeout(30s);
  auto pool = Pool::Open(ctx, PoolOptions{.conninfo = conninfo, .max_conns = 4});
  ASSERT_TRUE(pool) << pool.error().Text();
  auto conn = (*pool)->Acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE(conn->Exec(ctx, "SELECT 1"));

  relay.Silence();
  auto start = Context::Clock::now();
  auto r = conn->Exec(Context::Background().WithTimeout(1s), "SELECT 1");
  auto took = Context::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(took, 3s);

  start = Context::Clock::now();
  auto dialed = (*pool)->Acquire(WithShare(Context::Background().WithTimeout(1s), "other"));
  took = Context::Clock::now() - start;
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(Is(dialed.error(), ErrDeadlineExceeded)) << dialed.error().Text();
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace nta::postgres
