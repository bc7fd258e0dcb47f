/*
 * Drives the router in memory, with no socket or thread: requests are built by hand and the
 * answers, the order of the steps run and the metrics labels are compared with tables of cases.
 * Requests take one of two paths. Serve does everything in one call, while Lookup returns a match
 * that can be asked whether it may block before ServeMatch runs it on a context. The order of the
 * set-up calls matters throughout, because a route keeps the middleware, checks and labels in
 * force when it was mounted. Handlers record what happened in locals captured by reference, so
 * those locals must outlive the requests served.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace nta::http {
namespace {

// Splits the target at the first '?', so "/q?v=1" gives path "/q" and raw_query "v=1". Escapes
// stay as written, which leaves the decoding to the code under test.
IncomingRequest Req(std::string method, std::string target) {
  IncomingRequest r;
  r.method = std::move(method);
  // Copied rather than moved, because the parameter is still searched and cut below.
  r.target = target;
  size_t q = target.find('?');
  // Without a '?', q is npos and substr(0, npos) takes the whole target.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.headers.emplace("Host", "example.test");
  return r;
}

// Makes a middleware that records its name on the way in and then runs the rest of the chain. The
// trace is held by pointer, so it must outlive every router the middleware is attached to.
HandlerFunc Mark(std::string name, std::vector<std::string>* trace) {
  return [name, trace](RequestContext& c) {
    trace->push_back(name);
    c.Next();
  };
}

TEST(Router, FixedSegmentsWinOverParameters) {
  Router r;
  // Mounted before the fixed "/organization", so a router that took the first route to fit would
  // answer "region=organization" and fail the first case.
  r.POST("/:region", [](RequestContext& c) { c.String(200, "region=" + c.Param("region")); });
  r.POST("/", [](RequestContext& c) { c.String(200, "root"); });
  r.POST("/organization", [](RequestContext& c) { c.String(200, "org"); });
  r.GET("/organization/:org-id/regions/:region-id", [](RequestContext& c) {
    // FullPath is the pattern the route was mounted with, not the path requested, as the expected
    // body shows.
    c.String(200, c.Param("org-id") + "/" + c.Param("region-id") + " " + c.FullPath());
  });
  // The catch-all value keeps its leading slash: "/proxy/a/b" yields "/a/b", and "/proxy/" still
  // matches and yields "/".
  r.GET("/proxy/*path", [](RequestContext& c) { c.String(200, "proxy:" + c.Param("path")); });

  // The 404 rows pin three limits: a pattern mounted for POST does not answer GET, ":region"
  // covers one segment and so not "/eu-1/x", and the leading part of a longer pattern is not a
  // route.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/organization", 200, "org"},
      {"POST", "/eu-1", 200, "region=eu-1"},
      {"POST", "/", 200, "root"},
      {"GET", "/organization/o1/regions/r1", 200, "o1/r1 /organization/:org-id/regions/:region-id"},
      {"GET", "/proxy/a/b", 200, "proxy:/a/b"},
      {"GET", "/proxy/", 200, "proxy:/"},
      {"GET", "/eu-1", 404, "404 page not found"},
      {"POST", "/eu-1/x", 404, "404 page not found"},
      {"GET", "/organization/o1/regions", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    auto res = r.Serve(Req(tc.method, tc.target));
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(res.body, tc.body) << tc.method << " " << tc.target;
  }
}

TEST(Router, LookupTellsWhetherTheRouteMayBlock) {
  Router r;
  // Mounted before any Use, so no middleware stands between the promise and the handler. The
  // unmarked one attached further down does not change this route's answer.
  r.Handle("GET", "/health", [](RequestContext& c) { c.String(200, "ok"); }, {.non_blocking = true});
  // Gives no promise, so the match must report that it may block.
  r.GET("/upload/:id", [](RequestContext& c) { c.String(200, c.Param("id")); });
  // Computes only when the body says "cheap"; behind marked middleware alone.
  auto cheap = [](const IncomingRequest& in) { return in.body == "cheap"; };
  auto answer = [](RequestContext& c) { c.String(200, "done"); };
  // Has to come before "/marked" and the group are mounted, otherwise their chains would hold no
  // middleware and the marking would go untested.
  r.Use(NonBlocking([](RequestContext& c) { c.Next(); }));
  r.Handle("POST", "/marked", answer, {.non_blocking_when = cheap});
  // This chain has two marked middleware, one inherited from the router and one of the group's
  // own.
  r.Group("/grouped", {NonBlocking([](RequestContext& c) { c.Next(); })})
      .Handle("POST", "/x", answer, {.non_blocking_when = cheap});
  // An unmarked middleware may block: the handler's promise is not enough.
  r.Use([](RequestContext& c) { c.Next(); });
  // Same handler and predicate as "/marked". The unmarked middleware just above is the sole
  // difference, and it turns the "cheap" answer from true to false.
  r.Handle("POST", "/unmarked", answer, {.non_blocking_when = cheap});
  struct Case {
    std::string method, path, body;
    bool found, non_blocking;
  } cases[] = {
      {"GET", "/health", "", true, true},
      {"GET", "/upload/7", "", true, false},
      {"POST", "/health", "", false, false},
      {"GET", "/missing", "", false, false},
      {"POST", "/marked", "cheap", true, true},
      {"POST", "/marked", "dear", true, false},
      {"POST", "/grouped/x", "cheap", true, true},
      {"POST", "/unmarked", "cheap", true, false},
  };
  for (const auto& tc : cases) {
    auto m = r.Lookup(tc.method, tc.path);
    IncomingRequest in = Req(tc.method, tc.path);
    // Must be set before NonBlocking is asked, since the predicate decides from the body:
    // "/marked" gives true for "cheap" and false for "dear".
    in.body = tc.body;
    EXPECT_EQ(m.node != nullptr, tc.found) << tc.method << " " << tc.path;
    // Asked even where no route was found. A match with a null node must answer false rather than
    // fail.
    EXPECT_EQ(m.NonBlocking(in), tc.non_blocking) << tc.method << " " << tc.path << " " << tc.body;
  }
  // A marked middleware still runs as itself, and marking twice wraps once.
  int calls = 0;
  HandlerFunc marked = NonBlocking(NonBlocking([&](RequestContext& c) { ++calls; }));
  EXPECT_TRUE(IsNonBlocking(marked));
  EXPECT_FALSE(IsNonBlocking(answer));
  // The marked function is called directly on a context that no router has matched, which works
  // because it does not call Next.
  RequestContext probe(Req("GET", "/"), Context::Background());
  marked(probe);
  EXPECT_EQ(calls, 1);
  // Serving a looked-up match keeps the path parameters.
  RequestContext c(Req("GET", "/upload/7"), Context::Background());
  // ServeMatch returns nothing used here; the answer is left on the context and read through
  // Outgoing.
  r.ServeMatch(c, r.Lookup("GET", "/upload/7"));
  EXPECT_EQ(c.Outgoing().body, "7");
}

// What the route's look on the I/O thread found reaches its handler, typed, on that one
// request alone; a chain run without the look (on a task) finds nothing.
TEST(Router, WhatTheEarlyLookFoundReachesTheHandler) {
  Router r;
  // Shared ownership lets the route's look hand the value on without copying the string. The
  // handler later reads it through a plain pointer.
  auto kept = std::make_shared<const std::string>("kept answer");
  r.Handle(
      "POST", "/kept",
      [](RequestContext& c) {
        // The value was stored as a string, so asking for another type must give null instead of a
        // misread value.
        EXPECT_EQ(c.EarlyFound<int>(), nullptr) << "found under another type";
        const std::string* found = c.EarlyFound<std::string>();
        c.String(200, found ? "early: " + *found : "looked up");
      },
      {.non_blocking_when = [kept](const IncomingRequest& in) {
         // The pointer carries both answers: non-null means the handler will not block and can use
         // the value, null means it may block. "known" gives the kept string, "other" gives null.
         return EarlyLook(in.body == "known" ? kept : std::shared_ptr<const std::string>());
       }});
  struct Case {
    std::string body;
    bool look;  // the server asked the route's look first
    bool non_blocking;
    std::string answer;
  } cases[] = {
      {"known", true, true, "early: kept answer"},
      {"other", true, false, "looked up"},
      {"known", false, false, "looked up"},
  };
  for (const auto& tc : cases) {
    IncomingRequest in = Req("POST", "/kept");
    in.body = tc.body;
    // Looked up afresh for each case, so nothing found for one request can show up in the next.
    auto m = r.Lookup("POST", "/kept");
    // The && skips NonBlocking when look is false. That is why the third case has the body "known"
    // and still answers "looked up": the predicate never ran.
    bool non_blocking = tc.look && m.NonBlocking(in);
    EXPECT_EQ(non_blocking, tc.non_blocking) << tc.body;
    // The request is moved away here, so the look above has to be finished with it by now.
    RequestContext c(std::move(in), Context::Background());
    // The match is moved in after the look, and what the look found travels with it to the
    // handler.
    r.ServeMatch(c, std::move(m));
    EXPECT_EQ(c.Outgoing().body, tc.answer) << tc.body << (tc.look ? " looked" : "");
  }
}

// A request's fields are found by name in any letter case, the first of a repeated name
// first; absent names, and names that only share a prefix, are not found.
TEST(RequestHeaders, FindsTheFirstFieldOfANameInAnyCase) {
  RequestHeaders h;
  h.emplace("Host", "a.test");
  h.emplace("X-Token", "first");
  // Differs from the field before it in case alone. It must be kept as a second field, neither
  // replacing the first nor being dropped as a map would do.
  h.emplace("x-token", "second");
  h.emplace(std::string_view("Content-Type"), std::string("application/json"));
  struct Case {
    std::string name;
    // "Content" is shorter than a stored name and "Hosts" longer than one, so a comparison that
    // stopped at the shorter length would wrongly find both.
    const char* value;  // null: not found
  } cases[] = {
      {"host", "a.test"},          {"HOST", "a.test"},  {"X-TOKEN", "first"}, {"x-token", "first"},
      {"content-type", "application/json"}, {"Content", nullptr}, {"Hosts", nullptr}, {"", nullptr},
  };
  for (const auto& tc : cases) {
    auto it = h.find(tc.name);
    if (!tc.value) {
      EXPECT_EQ(it, h.end()) << tc.name;
      EXPECT_FALSE(h.contains(tc.name)) << tc.name;
      // Leaves before the checks below, which would read through the end iterator.
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the iterator.
    ASSERT_NE(it, h.end()) << tc.name;
    EXPECT_EQ(it->second, tc.value) << tc.name;
  }
  // Kept in the order they came, repeated names included.
  std::vector<std::string> order;
  for (const auto& [name, value] : h) order.push_back(name + "=" + value);
  EXPECT_EQ(order, (std::vector<std::string>{"Host=a.test", "X-Token=first", "x-token=second",
                                             "Content-Type=application/json"}));
  // What a request reads through its context is the same.
  IncomingRequest in;
  in.headers = h;
  RequestContext c(std::move(in), Context::Background());
  EXPECT_EQ(c.Header("X-TOKEN"), "first");
  EXPECT_EQ(c.HeaderView("content-type"), "application/json");
  // An absent field reads as an empty view, so a caller that must tell absent from empty cannot
  // rely on this value.
  EXPECT_EQ(c.HeaderView("Missing"), "");
  EXPECT_EQ(c.Host(), "a.test");
}

// A route's chain is fixed when it is mounted. The calls below alternate Use and GET so that each
// route sees a different part of the middleware.
TEST(Router, MiddlewareIsCapturedWhenTheRouteIsMounted) {
  std::vector<std::string> trace;
  Router r;
  r.Use(Mark("metrics", &trace));
  r.GET("/health", [&](RequestContext& c) { trace.push_back("health"); });
  r.Use(Mark("auth", &trace));
  // The group starts from the router's middleware at this moment, metrics and auth. Its "/" prefix
  // adds no second slash, since the route below is reached as "/organization".
  RouterGroup root = r.Group("/");
  root.Use(Mark("group", &trace));
  root.GET("/organization", [&](RequestContext& c) { trace.push_back("org"); });
  // Too late for both mounted routes, yet it shows up in the not-found chain, which is not fixed
  // at mounting.
  r.Use(Mark("late", &trace));

  r.Serve(Req("GET", "/health"));
  EXPECT_EQ(trace, (std::vector<std::string>{"metrics", "health"}));
  trace.clear();
  r.Serve(Req("GET", "/organization"));
  EXPECT_EQ(trace, (std::vector<std::string>{"metrics", "auth", "group", "org"}));
  trace.clear();
  // Unknown paths pass every router-level middleware, also the one attached last,
  // but not the group's.
  auto res = r.Serve(Req("GET", "/nowhere"));
  EXPECT_EQ(trace, (std::vector<std::string>{"metrics", "auth", "late"}));
  EXPECT_EQ(res.status, 404);
}

TEST(Router, AbortStopsTheChainAndOuterMiddlewareSeesTheResult) {
  Router r;
  int seen = 0;
  r.Use([&](RequestContext& c) {
    // Returns even when an inner step aborts, so the outer middleware can read the final status
    // afterwards.
    c.Next();
    seen = c.ResponseStatus();
  });
  r.Use([](RequestContext& c) {
    // Req sets no header but Host, so every request in this test is refused here.
    if (c.Header("authorization").empty()) {
      // Aborting is what keeps the handler from running. Returning without calling Next would not,
      // as a step that just returns lets the chain go on.
      c.AbortWithStatusJSON(401, {{"msg", "Unauthorized"}});
    }
  });
  bool reached = false;
  r.GET("/x", [&](RequestContext& c) { reached = true; });
  auto res = r.Serve(Req("GET", "/x"));
  EXPECT_FALSE(reached);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"msg":"Unauthorized"})");
  EXPECT_EQ(seen, 401);
  auto it = res.headers.find("content-type");
  ASSERT_NE(it, res.headers.end());
  EXPECT_EQ(it->second, "application/json; charset=utf-8");

  auto unknown = r.Serve(Req("GET", "/nowhere"));
  EXPECT_EQ(unknown.status, 401) << "the refusal comes before the not-found answer";
}

TEST(Router, ThrowingHandlersBecome500) {
  Router r;
  bool after = false;
  // The flag is set only if Next returns normally. It is not reset between the three requests, so
  // the single check after the loop covers them all.
  r.Use([&](RequestContext& c) {
    c.Next();
    after = true;
  });
  r.GET("/abort", [](RequestContext& c) {
    // Written before the throw to show that the 500 drops it: the body is expected to be empty.
    c.String(200, "partial");
    throw RequestAbort("impossible state");
  });
  r.GET("/throw", [](RequestContext&) { throw std::runtime_error("boom"); });
  // An int does not derive from std::exception, so a recovery that caught only that type would let
  // it escape.
  r.GET("/int", [](RequestContext&) { throw 42; });
  for (const char* path : {"/abort", "/throw", "/int"}) {
    auto res = r.Serve(Req("GET", path));
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(res.body, "") << path;
  }
  EXPECT_FALSE(after) << "an escaping failure unwinds the middleware too";

  // The one recovery reaches the not-found chain too.
  Router rec;
  rec.GET("/throw", [](RequestContext&) { throw std::runtime_error("boom"); });
  // Attached after "/throw" was mounted, so it runs for unknown paths alone. "/missing" passes
  // through to the 404, while "/missing-throws" fails on the way there and becomes a 500.
  rec.Use([](RequestContext& c) {
    if (c.Path() == "/missing-throws") throw std::runtime_error("boom");
    c.Next();
  });
  EXPECT_EQ(rec.Serve(Req("GET", "/throw")).status, 500);
  EXPECT_EQ(rec.Serve(Req("GET", "/missing")).status, 404);
  EXPECT_EQ(rec.Serve(Req("GET", "/missing-throws")).status, 500);
}

// A handler the system would not give a thread it starts (std::thread's EAGAIN) is answered
// 503 with Retry-After, as when the server has no thread for the request; any other system
// error is still a failure (500).
TEST(Router, AHandlerRefusedAThreadIsAnswered503) {
  Router r;
  r.GET("/thread", [](RequestContext&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  });
  // Throws the same exception type as "/thread" with another code, so the code, not the type, must
  // choose between 503 and 500.
  r.GET("/other", [](RequestContext&) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied), "open");
  });
  auto res = r.Serve(Req("GET", "/thread"));
  EXPECT_EQ(res.status, 503);
  ASSERT_TRUE(res.headers.count("Retry-After"));
  EXPECT_EQ(res.headers.find("Retry-After")->second, "1");
  EXPECT_EQ(r.Serve(Req("GET", "/other")).status, 500);
}

TEST(Router, QueryParametersAndValues) {
  Router r;
  r.GET("/q", [](RequestContext& c) {
    c.Set<int>("number", 200);
    c.Set<std::string>("text", "fact");
    EXPECT_EQ(*c.Get<int>("number"), 200);
    // The key exists but holds an int. Get answers null for a wrong type just as for a missing
    // key, so callers must check before dereferencing.
    EXPECT_EQ(c.Get<std::string>("number"), nullptr) << "wrong type is not found";
    EXPECT_EQ(c.Get<int>("missing"), nullptr);
    EXPECT_EQ(TypeName(c.Value("text")->type()), "std::string");
    // Keys are listed here in a different order from the expected text, where they come out sorted
    // by name.
    c.JSON(200, {{"certname", c.Query("certname")},
                 {"all", c.QueryAll("v")},
                 {"missing", c.QueryOpt("nope").has_value()},
                 {"empty", c.QueryOpt("empty").value_or("unset")}});
  });
  // "a+b%2Fc" decodes to "a b/c". The broken escape in "bad" must not disturb its neighbours, and
  // "empty=" counts as present, so value_or yields "" and not "unset".
  auto res = r.Serve(Req("GET", "/q?certname=a+b%2Fc&v=1&v=2&bad=%zz&empty="));
  EXPECT_EQ(res.body, R"({"all":["1","2"],"certname":"a b/c","empty":"","missing":false})");
}

TEST(Router, BindJSONRejectsBadBodies) {
  Router r;
  r.POST("/b", [](RequestContext& c) {
    auto body = c.BindJSON();
    // BindJSON reports the failure and sends nothing here by itself: the handler picks the 400 and
    // must return before it dereferences the result.
    if (!body) return c.JSON(400, {{"msg", body.error().Text()}});
    c.JSON(200, {{"got", (*body)["a"]}});
  });
  auto good = Req("POST", "/b");
  good.body = R"({"a":[1,2]})";
  EXPECT_EQ(r.Serve(good).body, R"({"got":[1,2]})");
  auto bad = Req("POST", "/b");
  bad.body = "{";
  EXPECT_EQ(r.Serve(bad).status, 400);
}

TEST(Router, GroupsJoinPrefixes) {
  Router r;
  std::vector<std::string> trace;
  auto admin = r.Group("/admin", {Mark("admin-check", &trace)});
  admin.GET("/config", [&](RequestContext& c) { c.String(200, c.FullPath()); });
  auto billing = r.Group("/billing");
  billing.GET("/org/:org-id", [&](RequestContext& c) { c.String(200, c.Param("org-id")); });
  EXPECT_EQ(r.Serve(Req("GET", "/admin/config")).body, "/admin/config");
  // Checked between the two requests, so the single entry belongs to the admin one.
  EXPECT_EQ(trace, std::vector<std::string>{"admin-check"});
  EXPECT_EQ(r.Serve(Req("GET", "/billing/org/o-1")).body, "o-1");
}

// A row's labels are asked once the chain has returned, and only where the chain reached
// their place: the route's handler (its checks passed) for its own, what the group attached
// after them for a group's. A request refused before is not counted.
TEST(RouteRows, LabelsApplyOnceTheChainReachedTheirPlace) {
  std::vector<std::string> trace;
  std::optional<MetricsLabels> counted;
  Router r;
  // Attached first, so it wraps the refusing middleware below and also records what CountedAs says
  // about requests refused there.
  r.Use([&](RequestContext& c) {
    c.Next();
    counted = c.CountedAs();
  });
  // Stands in for CORS or authentication before the routes.
  r.Use([](RequestContext& c) {
    if (c.HasHeader("Refuse")) c.AbortWithStatus(401);
  });
  auto labelled = [](std::string type) -> MetricsLabeller {
    // Reads the status when the labels are asked for, after the chain, which is how a refusal's
    // 401 can appear in a group's labels.
    return [type](const RequestContext& c) { return MetricsLabels{c.HandlerStatus(), type}; };
  };
  // A step that refuses when the query names it.
  auto step = [&trace](std::string name, int status) -> HandlerFunc {
    return [&trace, name, status](RequestContext& c) {
      trace.push_back(name);
      if (c.Query("refuse") == name) {
        c.String(status, name);
        c.Abort();
      }
    };
  };
  HandlerFunc handler = [&trace](RequestContext& c) {
    trace.push_back("handler");
    c.String(200, "ok");
  };
  // Checks run in the order given, a then b. A refusal by either means the handler is not reached,
  // so the route's own labels do not apply.
  r.Handle("GET", "/own", handler, {.checks = {step("a", 406), step("b", 401)}, .labels = labelled("own")});
  r.GET("/none", handler);
  auto g = r.Group("/g");
  // Set before the "scope" step is attached, so that step's refusal counts as {401, "group"}.
  g.Labels(labelled("group"));
  g.Use(step("scope", 401));
  g.GET("/x", handler);
  // The route's own labels replace the group's. When "scope" refuses, the handler was not reached
  // and the request is not counted at all, unlike "/g/x".
  g.Handle("GET", "/mine", handler, {.labels = labelled("mine")});
  // Inherits both the "scope" step and the labels, as the "/g/sub/y" case shows.
  auto sub = g.Group("/sub");
  sub.GET("/y", handler);

  struct Case {
    std::string target;
    bool refused_before;
    int status;
    std::vector<std::string> trace;
    std::optional<MetricsLabels> counted;
  };
  const Case cases[] = {
      {"/own", false, 200, {"a", "b", "handler"}, MetricsLabels{200, "own"}},
      {"/own?refuse=a", false, 406, {"a"}, std::nullopt},
      {"/own?refuse=b", false, 401, {"a", "b"}, std::nullopt},
      {"/own", true, 401, {}, std::nullopt},
      {"/none", false, 200, {"handler"}, std::nullopt},
      {"/missing", false, 404, {}, std::nullopt},
      {"/g/x", false, 200, {"scope", "handler"}, MetricsLabels{200, "group"}},
      {"/g/x?refuse=scope", false, 401, {"scope"}, MetricsLabels{401, "group"}},
      {"/g/x", true, 401, {}, std::nullopt},
      {"/g/mine", false, 200, {"scope", "handler"}, MetricsLabels{200, "mine"}},
      {"/g/mine?refuse=scope", false, 401, {"scope"}, std::nullopt},
      {"/g/sub/y?refuse=scope", false, 401, {"scope"}, MetricsLabels{401, "group"}},
  };
  for (const auto& tc : cases) {
    trace.clear();
    // Both records are shared by all cases, so a leftover from the one before could pass for this
    // one's result.
    counted.reset();
    auto req = Req("GET", tc.target);
    if (tc.refused_before) req.headers.emplace("Refuse", "1");
    EXPECT_EQ(r.Serve(std::move(req)).status, tc.status) << tc.target;
    EXPECT_EQ(trace, tc.trace) << tc.target;
    EXPECT_EQ(counted, tc.counted) << tc.target << (tc.refused_before ? " refused before" : "");
  }
}

// A group's checks run after all of the group's middleware and before each row's own, in
// the order given, a subgroup's after its parent's; a request that fails several gets
// the first one's refusal. The group's labels count every refusal of them; routes
// mounted before the checks were given do not run them.
TEST(RouteRows, AGroupsChecksComeBeforeTheRowsOwn) {
  // What ran, and how the request metrics would count the request.
  struct Seen {
    std::vector<std::string> trace;
    std::optional<MetricsLabels> counted;
  } seen;
  Router r;
  r.Use([&seen](RequestContext& c) {
    c.Next();
    seen.counted = c.CountedAs();
  });
  // A step that refuses when the query names it among the "refuse" values.
  auto step = [&seen](std::string name, int status) -> HandlerFunc {
    return [&seen, name, status](RequestContext& c) {
      seen.trace.push_back(name);
      // Takes all the values, so one request can fail several steps. With own, region and scope
      // all named, scope runs first and its 401 is the answer.
      auto refused = c.QueryAll("refuse");
      if (std::find(refused.begin(), refused.end(), name) == refused.end()) return;
      c.String(status, name);
      c.Abort();
    };
  };
  HandlerFunc handler = [&seen](RequestContext& c) {
    seen.trace.push_back("handler");
    c.String(200, "ok");
  };
  auto g = r.Group("/g");
  g.Labels([](const RequestContext& c) { return MetricsLabels{c.HandlerStatus(), "group"}; });
  // Mounted after the labels but before any step, so it runs the handler alone and is still
  // counted for the group.
  g.GET("/before", handler);
  g.Use(step("config", 500));
  g.Checks({step("scope", 401), step("region", 404)});
  // Attached after the checks on purpose: the trace must still show "late" ahead of "scope" and
  // "region".
  g.Use(step("late", 500));
  g.Handle("GET", "/row", handler, {.checks = {step("own", 406)}});
  auto sub = g.Group("/sub");
  // Adds to the parent's checks rather than replacing them, giving scope, region, sub and then the
  // row's own.
  sub.Checks({step("sub", 403)});
  sub.Handle("GET", "/row", handler, {.checks = {step("own", 406)}});

  struct Case {
    std::string target;
    int status;
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {"/g/before", 200, {"handler"}},
      {"/g/row", 200, {"config", "late", "scope", "region", "own", "handler"}},
      {"/g/row?refuse=scope", 401, {"config", "late", "scope"}},
      {"/g/row?refuse=own&refuse=region&refuse=scope", 401, {"config", "late", "scope"}},
      {"/g/row?refuse=own&refuse=region", 404, {"config", "late", "scope", "region"}},
      {"/g/row?refuse=own", 406, {"config", "late", "scope", "region", "own"}},
      {"/g/sub/row", 200, {"config", "late", "scope", "region", "sub", "own", "handler"}},
      {"/g/sub/row?refuse=own&refuse=sub", 403, {"config", "late", "scope", "region", "sub"}},
  };
  for (const auto& tc : cases) {
    seen = {};
    EXPECT_EQ(r.Serve(Req("GET", tc.target)).status, tc.status) << tc.target;
    EXPECT_EQ(seen.trace, tc.trace) << tc.target;
    EXPECT_EQ(seen.counted, (MetricsLabels{tc.status, "group"})) << tc.target;
  }
}

// Which answers are the server's refusal of a body rather than the route's, and the
// handler's own status where the answer shows another.
TEST(RouteRows, BodyRefusalsAndTheHandlersStatus) {
  Router r;
  std::optional<bool> server_refused;
  std::optional<int> handler_status;
  r.Use([&](RequestContext& c) {
    c.Next();
    server_refused = c.ServerRefusedBody();
    handler_status = c.HandlerStatus();
  });
  auto reads = [](RequestContext& c) {
    // Set before the body is asked for. With a body that was read it stays 201 although the client
    // sees 200; with a refused body the refusal's status is expected instead, such as 503.
    c.SetHandlerStatus(201);  // replaced by any refusal of the body
    if (c.Body() == "unbound") {
      c.String(400, "unbound");
      // Follows the answer so that the two differ: the client gets 400 while the handler's own
      // status reads 406.
      c.SetHandlerStatus(406);
      return;
    }
    c.String(200, "read");
  };
  // With its own too-large answer the 406 is the route's, so it is not a server refusal. "/plain"
  // has none, and the same outcome gives the server's 413.
  r.Handle("POST", "/own", reads, {.too_large = [](RequestContext& c) { c.String(406, "too large"); }});
  r.Handle("POST", "/plain", reads);
  struct Case {
    std::string path;
    BodyOutcome outcome;
    std::string body;
    int status;
    bool server_refused;
    int handler_status;
  };
  const Case cases[] = {
      {"/own", BodyOutcome::kRead, "x", 200, false, 201},
      {"/own", BodyOutcome::kRead, "unbound", 400, false, 406},
      {"/own", BodyOutcome::kTooLarge, "", 406, false, 406},
      {"/plain", BodyOutcome::kTooLarge, "", 413, true, 413},
      {"/own", BodyOutcome::kNoRoom, "", 503, true, 503},
      {"/own", BodyOutcome::kMalformed, "", 400, true, 400},
  };
  for (const auto& tc : cases) {
    RequestContext c(Req("POST", tc.path), Context::Background());
    auto match = r.Lookup("POST", tc.path);
    // Stands in for the connection: the handler's Body call gets the case's bytes and outcome from
    // it. It must be set before the chain runs, and TooLarge read before the match is moved away
    // below.
    c.SetBodySource(
        [&tc](std::string& body) {
          body = tc.body;
          return tc.outcome;
        },
        match.TooLarge());
    r.ServeMatch(c, std::move(match));
    EXPECT_EQ(c.ResponseStatus(), tc.status) << tc.path << " " << tc.body;
    EXPECT_EQ(server_refused, tc.server_refused) << tc.path << " " << tc.body;
    EXPECT_EQ(handler_status, tc.handler_status) << tc.path << " " << tc.body;
  }
}

}  // namespace
}  // namespace nta::http
