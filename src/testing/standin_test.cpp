#include "testing/standin.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "platform/http/client/client.h"

namespace nta::standins {
namespace {

// Writes a small Python program into the stand-in's scratch directory.
std::string Script(const StandIn& s, const std::string& name, const std::string& body) {
  auto path = s.Dir() / name;
  std::ofstream(path) << body;
  return path.string();
}

// Port 0 lets the system choose a free port. The HTTPServer constructor already listens, so a
// client may connect as soon as the PORT line is out, even before serve_forever runs.
constexpr const char* kServe = R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"up")
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print("starting", flush=True)
print("PORT %d" % s.server_address[1], flush=True)
s.serve_forever()
)";

TEST(StandIn, AnnouncedPortServes) {
  StandIn s;
  auto st = s.Start(Script(s, "serve.py", kServe));
  ASSERT_TRUE(st) << st.error().Text();
  http::Client client;
  auto res = client.Do(Context::Background().WithTimeout(std::chrono::seconds(10)), {.url = s.URL() + "/"});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "up");
  EXPECT_NE(s.Output().find("starting\n"), std::string::npos) << s.Output();
}

// Every way of not starting is an error that says what happened, with what it wrote, and
// leaves nothing running.
TEST(StandIn, FailedStartsAreErrorsThatExplain) {
  // The time-outs leave room for Python to start on a loaded machine.
  struct Case {
    std::string name, body;
    std::chrono::milliseconds timeout;
    std::vector<std::string> want;  // parts of the error text
  };
  // SystemExit with a text writes it to standard error and exits with status 1. The silent script
  // offers two near misses: a PORT line without a number, and a PORT 80 whose line never ends.
  const std::vector<Case> cases = {
      {"crash.py", "import os, sys\nopen(sys.argv[1], 'w').write(str(os.getpid()))\nraise SystemExit('kube config broken')\n",
       std::chrono::seconds(30), {"crash.py ended (exit status 1)", "kube config broken"}},
      {"silent.py",
       "import os, sys, time\nopen(sys.argv[1], 'w').write(str(os.getpid()))\nprint('PORT later', flush=True)\n"
       "sys.stdout.write('PORT 80'); sys.stdout.flush()\ntime.sleep(60)\n",
       std::chrono::seconds(20), {"silent.py printed no port within 20000 ms", "PORT later\nPORT 80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn s;
    const std::string pid_file = (s.Dir() / "pid").string();
    auto st = s.Start(Script(s, c.name, c.body), {pid_file}, c.timeout);
    ASSERT_FALSE(st);
    for (const auto& part : c.want) EXPECT_NE(st.error().Text().find(part), std::string::npos) << st.error().Text();
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << "the script did not run";
    // Signal 0 sends nothing and just tests whether the process exists. An ended child that nobody
    // has waited for still counts as existing, so a failed Start must also have reaped it.
    EXPECT_NE(::kill(pid, 0), 0) << "still running after a failed start";
  }
}

TEST(StandIn, MissingScriptIsAnError) {
  StandIn s;
  auto st = s.Start("no_such_standin.py");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("stand-in not found: "), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("tests/standins/no_such_standin.py"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace nta::standins
