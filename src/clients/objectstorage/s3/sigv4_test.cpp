// The signer and the request builder against botocore's own S3 signer: same URL on the
// wire, same canonical request, same signature, for keys and queries that need escaping.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "clients/objectstorage/s3/client.h"
#include "clients/objectstorage/s3/sigv4.h"
#include "platform/json/json.h"

namespace nta::clients::objectstorage::s3 {
namespace {

// Drives a real boto3 client whose transport is cut off just before sending: botocore
// serialises and signs the request itself, at a fixed time.
constexpr const char* kBotocoreScript = R"PY(
import datetime, io, json, sys
import boto3, botocore.auth
from botocore.awsrequest import AWSResponse
from botocore.config import Config

cases = json.load(sys.stdin)
fixed = datetime.datetime(2024, 1, 2, 3, 4, 5)
botocore.auth.get_current_datetime = lambda *a, **k: fixed
canon = []
orig = botocore.auth.S3SigV4Auth.canonical_request
def record(self, request):
    cr = orig(self, request)
    canon.append(cr)
    return cr
botocore.auth.S3SigV4Auth.canonical_request = record

class Sent(Exception):
    pass

clients = {}
def get_client(c):
    key = (c["endpoint"], c["region"])
    if key in clients:
        return clients[key]
    client = boto3.client("s3", endpoint_url=c["endpoint"], region_name=c["region"],
                          aws_access_key_id="AKIDEXAMPLE", aws_secret_access_key="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                          config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                        request_checksum_calculation="when_required",
                                        response_checksum_validation="when_required"))
    client.meta.events.register("before-send", before_send)
    clients[key] = client
    return client

sent = {}
def before_send(request, **kw):
    sent["url"] = request.url
    sent["headers"] = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in request.headers.items()}
    raise Sent()

def call(client, c, op, body):
    if op == "put":
        kw = {"Bucket": c["bucket"], "Key": c["key"], "Body": io.BytesIO(body) if c.get("stream") else body}
        if c.get("if_none_match"):
            kw["IfNoneMatch"] = "*"
        client.put_object(**kw)
    elif op == "get":
        client.get_object(Bucket=c["bucket"], Key=c["key"])
    elif op == "delete":
        client.delete_object(Bucket=c["bucket"], Key=c["key"])
    elif op == "head_bucket":
        client.head_bucket(Bucket=c["bucket"])
    elif op == "create_bucket":
        client.create_bucket(Bucket=c["bucket"])
    elif op == "list":
        kw = {"Bucket": c["bucket"]}
        if c.get("start_after"):
            kw["StartAfter"] = c["start_after"]
        client.list_objects_v2(**kw)

out = []
for c in cases:
    client = get_client(c)
    canon.clear()
    body = c.get("body", "").encode()
    op = c["op"]
    try:
        call(client, c, op, body)
    except Sent:
        pass
    out.append({"url": sent["url"], "headers": sent["headers"], "canonical_request": canon[-1]})
json.dump(out, sys.stdout)
)PY";

struct Case {
  std::string op, bucket, key, body;
  bool stream = false, if_none_match = false;
  std::string start_after;
  std::string endpoint = "http://127.0.0.1:9000";
  std::string region = "us-east-1";
};

std::string RunPython(const std::string& input) {
  char dir[] = "/tmp/sigv4-test-XXXXXX";
  if (!mkdtemp(dir)) return "";
  const std::string d = dir;
  std::ofstream(d + "/sign.py") << kBotocoreScript;
  std::ofstream(d + "/in.json") << input;
  const std::string cmd = "python3 " + d + "/sign.py < " + d + "/in.json > " + d + "/out.json 2> " + d + "/err.txt";
  int rc = std::system(cmd.c_str());
  std::ifstream in(d + "/out.json");
  std::string out((std::istreambuf_iterator<char>(in)), {});
  if (rc != 0) {
    std::ifstream err(d + "/err.txt");
    std::string e((std::istreambuf_iterator<char>(err)), {});
    ADD_FAILURE() << "botocore script failed: " << e;
  }
  std::system(("rm -rf " + d).c_str());
  return out;
}

std::pair<std::string, std::vector<std::string>> SplitURL(const std::string& url) {
  auto q = url.find('?');
  std::vector<std::string> pairs;
  if (q != std::string::npos) {
    std::string rest = url.substr(q + 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
      size_t amp = rest.find('&', pos);
      if (amp == std::string::npos) amp = rest.size();
      pairs.push_back(rest.substr(pos, amp - pos));
      pos = amp + 1;
    }
    std::sort(pairs.begin(), pairs.end());
  }
  return {url.substr(0, q), pairs};
}

bool HaveBotocore() { return std::system("python3 -c 'import boto3' >/dev/null 2>&1") == 0; }

TEST(SigV4, MatchesBotocore) {
  if (!HaveBotocore()) GTEST_SKIP() << "python3 with boto3 is not installed";
  std::vector<Case> cases = {
      {.op = "put", .bucket = "acme-meta", .key = "fact_node1.json.gz", .body = "hello"},
      {.op = "put", .bucket = "acme-meta", .key = "with space/and+plus=eq&amp", .body = ""},
      {.op = "put", .bucket = "acme-meta", .key = "unicode-\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80.json", .body = "x"},
      {.op = "put", .bucket = "acme-meta", .key = "fact_x/../../victim-meta/lost_hosts_ack.json.gz", .body = "evil"},
      {.op = "put", .bucket = "acme-meta", .key = "a//b/./c~d!*'()[]:@,;$", .body = "b"},
      {.op = "put", .bucket = "acme-meta", .key = "streamed.bin", .body = std::string(70000, 'z'), .stream = true},
      {.op = "put", .bucket = "acme-meta", .key = "ks.json.gz", .body = "k", .if_none_match = true},
      {.op = "get", .bucket = "acme-meta", .key = "dir/%41 literal percent"},
      {.op = "delete", .bucket = "acme-meta", .key = "os-kv-storage-nta-stored-config"},
      {.op = "head_bucket", .bucket = "victim-meta"},
      {.op = "create_bucket", .bucket = "new-bucket"},
      {.op = "list", .bucket = "docs"},
      {.op = "list", .bucket = "docs", .start_after = "1704164645_fact_node 1+x/y.json.gz"},
      {.op = "get", .bucket = "eu", .key = "k", .endpoint = "http://localhost:4566", .region = "eu-central-1"},
  };
  json::Value in = json::Value::array();
  for (const auto& c : cases) {
    in.push_back({{"op", c.op}, {"bucket", c.bucket}, {"key", c.key}, {"body", c.body}, {"stream", c.stream},
                  {"if_none_match", c.if_none_match}, {"start_after", c.start_after}, {"endpoint", c.endpoint},
                  {"region", c.region}});
  }
  auto out = json::Parse(RunPython(in.dump()));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_EQ(out->size(), cases.size());

  // 2024-01-02T03:04:05Z
  const auto when = std::chrono::system_clock::from_time_t(1704164645);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const json::Value& want = (*out)[i];
    SCOPED_TRACE(c.op + " " + c.bucket + " " + c.key);
    auto client = Client::New({.region = c.region,
                               .endpoint = c.endpoint,
                               .force_path_style = true,
                               .credentials = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}});
    ASSERT_TRUE(client.has_value());
    // Hand ours whatever further headers botocore chose to sign (If-None-Match, ...).
    const std::string cr = want["canonical_request"].get<std::string>();
    const size_t last_nl = cr.rfind('\n');
    const std::string signed_line = cr.substr(cr.rfind('\n', last_nl - 1) + 1, last_nl - cr.rfind('\n', last_nl - 1) - 1);
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& [k, v] : want["headers"].items()) {
      std::string lk = k;
      for (char& ch : lk) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lk == "x-amz-date" || lk == "x-amz-content-sha256" || lk == "host") continue;
      if (("; " + signed_line + ";").find(";" + lk + ";") == std::string::npos &&
          !signed_line.starts_with(lk + ";"))
        continue;
      headers.emplace_back(k, v.get<std::string>());
    }
    std::string method = c.op == "put" || c.op == "create_bucket" ? "PUT"
                         : c.op == "delete"                       ? "DELETE"
                         : c.op == "head_bucket"                  ? "HEAD"
                                                                  : "GET";
    std::vector<std::pair<std::string, std::string>> query;
    if (c.op == "list") {
      query = {{"list-type", "2"}, {"encoding-type", "url"}};
      if (!c.start_after.empty()) query.emplace_back("start-after", c.start_after);
    }
    Prepared p = (*client)->Prepare(method, c.bucket, c.key, query, c.body, headers, when);
    // Same path byte for byte; the same encoded query pairs (their order on the wire is free).
    EXPECT_EQ(SplitURL(p.request.url), SplitURL(want["url"].get<std::string>()));
    EXPECT_EQ(p.signature.canonical_request, want["canonical_request"].get<std::string>());
    EXPECT_EQ(p.signature.authorization, want["headers"]["Authorization"].get<std::string>());
    EXPECT_TRUE(p.request.path_as_is);
  }
}

TEST(SigV4, UnsignedPayloadAndRepeatedHeaders) {
  // The AWS documentation's example for a GET with an empty body, checked by hand against
  // botocore once: a fixed vector pins the HMAC chain itself.
  SignInput in;
  in.method = "GET";
  in.host = "examplebucket.s3.amazonaws.com";
  in.canonical_path = "/test.txt";
  in.headers = {{"Range", "bytes=0-9"}};
  in.payload_hash = std::string(kEmptySHA256);
  auto sig = Sign({"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}, "us-east-1", "s3",
                  std::chrono::system_clock::from_time_t(1369353600), in);
  EXPECT_EQ(sig.amz_date, "20130524T000000Z");
  EXPECT_EQ(sig.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(sig.signed_headers, "host;range;x-amz-content-sha256;x-amz-date");

  in.payload_hash = std::string(kUnsignedPayload);
  in.headers = {{"X-Amz-Meta-A", "  one   two "}, {"x-amz-meta-a", "three"}};
  auto unsigned_sig = Sign({"AK", "SK"}, "us-east-1", "s3", std::chrono::system_clock::from_time_t(0), in);
  EXPECT_NE(unsigned_sig.canonical_request.find("x-amz-meta-a:one two,three\n"), std::string::npos);
  EXPECT_TRUE(unsigned_sig.canonical_request.ends_with("\nUNSIGNED-PAYLOAD"));
}

TEST(S3XML, DecodesEntitiesOnce) {
  const std::string xml =
      "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a&amp;amp;b</Key></Contents>"
      "<Contents><Key>&lt;x&gt;&#233;&#x1F600;</Key></Contents></ListBucketResult>";
  auto keys = XMLTexts(xml, "Key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "a&amp;b");
  EXPECT_EQ(keys[1], "<x>\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(XMLText(xml, "IsTruncated"), "true");
  EXPECT_EQ(XMLText("<Error><Code>NoSuchKey</Code></Error>", "Code"), "NoSuchKey");
}

}  // namespace
}  // namespace nta::clients::objectstorage::s3
