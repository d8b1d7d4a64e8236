#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FaultServer;
using testsupport::RecordedRequest;
using testsupport::TempDir;
using namespace std::chrono_literals;

// The values of a request's header (names matched without regard to case).
std::vector<std::string> valuesOf(const RecordedRequest& r, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : r.Headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) {
      values.push_back(v);
    }
  }
  return values;
}

// A download whose chain starts on one server, redirects on it, then goes
// to a second server on another port, where the probe and every ranged
// request are answered. Every request of the run carries the user's headers,
// and the second server, whose recorded requests are its access log, never
// sees a credential: neither the credential headers nor the URL's.
TEST(RequestHeadersTest, EveryRequestCarriesThemAndCredentialsStayWithTheFirstOrigin) {
  const std::string body = testsupport::RandomBytes(3 << 20, 21);
  using Values = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string userInfo{};  // "user:password@" in the URL
    std::vector<std::string> headers{};
    // What every request to each server carries.
    std::vector<std::pair<std::string, Values>> first;
    std::vector<std::pair<std::string, Values>> second;
  };
  const Case cases[] = {
      {.name = "credential headers",
       .headers = {"-header", "Authorization: Bearer TOKEN-1", "-header", "cookie: c=COOKIE-2",
                   "-header", "Proxy-Authorization: Basic PROXY-3", "-header", "X-Trace:  t1 ",
                   "-header", "User-Agent: probe/2", "-header", "X-Empty:"},
       .first = {{"Authorization", {"Bearer TOKEN-1"}},
                 {"Cookie", {"c=COOKIE-2"}},
                 {"Proxy-Authorization", {"Basic PROXY-3"}},
                 {"X-Trace", {"t1"}},
                 {"User-Agent", {"probe/2"}},
                 {"X-Empty", {""}}},
       .second = {{"Authorization", {}},
                  {"Cookie", {}},
                  {"Proxy-Authorization", {}},
                  {"X-Trace", {"t1"}},
                  {"User-Agent", {"probe/2"}},
                  {"X-Empty", {""}}}},
      {.name = "credentials in the URL",
       .userInfo = "user:PASSWORD-4@",
       .first = {{"Authorization", {"Basic dXNlcjpQQVNTV09SRC00"}},
                 {"User-Agent", {"rapt/v1.0.2"}}},
       .second = {{"Authorization", {}}, {"User-Agent", {"rapt/v1.0.2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Throttled, so that the probe's answer cannot bring the whole file
    // before the other workers ask for their ranges.
    FaultServer second(body, {.RateLimit = 4 << 20});
    FaultServer first("", {.LastRedirectLocation = second.Url("/file")});
    std::string url = first.Url("/redirect/2");
    url.insert(url.find("//") + 2, c.userInfo);
    std::vector<std::string> args = {"-u", url, "-o", "out.bin", "-t", "3"};
    args.insert(args.end(), c.headers.begin(), c.headers.end());
    auto r = e2e::RunRapt(dir.Path(), args, {}, 120s);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(testsupport::ReadFile(dir / "out.bin"), body);

    // Each chain passes the first server twice (/redirect/2, /redirect/1),
    // and the second server gets the probe and the ranged requests.
    const auto firstRequests = first.Requests();
    const auto secondRequests = second.Requests();
    ASSERT_GE(firstRequests.size(), 2u);
    ASSERT_GE(secondRequests.size(), 2u);
    EXPECT_EQ(firstRequests.size(), 2 * secondRequests.size());
    for (const auto& [server, requests, want] : {std::tuple("first", firstRequests, c.first),
                                                 std::tuple("second", secondRequests, c.second)}) {
      for (const RecordedRequest& req : requests) {
        SCOPED_TRACE(std::string(server) + " " + req.Target + " " + req.Range.value_or(""));
        for (const auto& [name, values] : want) EXPECT_EQ(valuesOf(req, name), values) << name;
      }
    }
    // No secret reaches the log.
    for (const char* secret : {"TOKEN-1", "COOKIE-2", "PROXY-3", "PASSWORD-4"}) {
      EXPECT_EQ(r.Stdout.find(secret), std::string::npos) << secret;
    }
  }
}

// A header refused on the command line ends the run before any request,
// and the error line never shows the value.
TEST(RequestHeadersTest, ARefusedHeaderSendsNothing) {
  TempDir dir;
  FaultServer server("hello");
  for (const char* header : {"Host: SECRET", "Authorization: Bearer SECRET\r\nX: 1", "SECRET"}) {
    SCOPED_TRACE(header);
    auto r = e2e::RunRapt(dir.Path(), {"-u", server.Url("/file"), "-header", header});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Stderr.rfind("invalid value for flag -header: ", 0), 0u) << r.Stderr;
    EXPECT_EQ(r.Stdout.find("SECRET"), std::string::npos);
    EXPECT_EQ(r.Stderr.find("SECRET"), std::string::npos);
  }
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
