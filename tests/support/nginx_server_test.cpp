/*
 * Starts real nginx and haproxy processes and checks, through libcurl fetches, what they serve:
 * ranges, redirects, TLS and balanced requests. Each test builds its own servers, whose
 * constructors return only once the port accepts connections, so a fetch can follow at once.
 * Expected bodies are cut from the same strings the servers were given.
 */
#include "tests/support/nginx_server.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/curl_fetch.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

TEST(NginxServer, ServesRangesOverPlainHttp11) {
  const std::string body = RandomBytes(100'000, 11);
  NginxServer nginx({{"dir/file.bin", body}});
  CurlEasy curl;
  // Both ends of an HTTP range are inclusive, so 10-19 is ten bytes, the same as substr(10, 10).
  FetchResult r = curl.Fetch(nginx.Url("/dir/file.bin"), {.Range = "10-19"});
  ASSERT_EQ(r.Code, CURLE_OK) << nginx.ErrorLog();
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.HttpVersion, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(r.Body, body.substr(10, 10));

  nginx.AddFile("late.bin", "added after start");
  FetchResult late = curl.Fetch(nginx.Url("/late.bin"));
  EXPECT_EQ(late.Status, 200);
  EXPECT_EQ(late.ContentLength, 17);
  EXPECT_EQ(late.Body, "added after start");
  EXPECT_TRUE(nginx.CaFile().empty());
}

TEST(NginxServer, RedirectsChosenPaths) {
  const std::string targetBody = "the target";
  const std::string otherBody = "not redirected";
  NginxServer target({{"file", targetBody}});
  // The target has to be running first: its port is part of the redirect URL, which goes into this
  // server's configuration at construction.
  NginxServer nginx({{"other", otherBody}}, {.Redirects = {{"/old", target.Url("/file")}}});
  CurlEasy curl;
  FetchResult r = curl.Fetch(nginx.Url("/old"));
  ASSERT_EQ(r.Code, CURLE_OK) << nginx.ErrorLog();
  EXPECT_EQ(r.Redirects, 1);
  EXPECT_EQ(r.EffectiveUrl, target.Url("/file"));
  EXPECT_EQ(r.Body, targetBody);
  EXPECT_EQ(curl.Fetch(nginx.Url("/other")).Body, otherBody);
}

// HTTP/2 over TLS with the fixture's CA, and verification failures both for
// a client that does not trust that CA and for a certificate naming another
// address.
TEST(NginxServer, ServesHttp2OverTlsUnderItsOwnCa) {
  const std::string body = RandomBytes(50'000, 12);
  // 1 << 30 is about a gigabyte per second: the limit_rate line gets into the configuration, yet
  // 50,000 bytes are not held back noticeably.
  NginxServer nginx({{"file.bin", body}}, {.Https = true, .LimitRate = 1 << 30});
  ASSERT_TRUE(nginx.Url("/").starts_with("https://127.0.0.1:"));
  FetchResult r = CurlEasy().Fetch(nginx.Url("/file.bin"),
                                   {.Range = "100-", .CaFile = nginx.CaFile().string()});
  ASSERT_EQ(r.Code, CURLE_OK) << nginx.ErrorLog();
  EXPECT_EQ(r.HttpVersion, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.Body, body.substr(100));

  EXPECT_EQ(CurlEasy().Fetch(nginx.Url("/file.bin")).Code, CURLE_PEER_FAILED_VERIFICATION);

  // Each server makes its own CA, so the fetch passes wrongHost's CaFile; the name mismatch is
  // then what is left to refuse.
  NginxServer wrongHost({{"file.bin", body}}, {.Https = true, .WrongHostCert = true});
  EXPECT_EQ(
      CurlEasy().Fetch(wrongHost.Url("/file.bin"), {.CaFile = wrongHost.CaFile().string()}).Code,
      CURLE_PEER_FAILED_VERIFICATION);
}

// The balancer's back ends serve the same bytes under other validators, and
// the requests of one keep-alive connection alternate between them; what
// each back end sent is counted.
TEST(BalancedNginx, AlternatesBetweenBackEndsOfOtherValidatorsPerRequest) {
  const std::string body = RandomBytes(100'000, 13);
  BalancedNginx balancer({{"file.bin", body}});
  CurlEasy curl;
  std::vector<std::string> tags;
  std::vector<std::string> dates;
  // Four requests make two full rounds: 0 and 2 reach one back end, 1 and 3 the other, whichever
  // comes first.
  for (int i = 0; i < 4; ++i) {
    FetchResult r = curl.Fetch(balancer.Url("/file.bin"));
    ASSERT_EQ(r.Code, CURLE_OK);
    EXPECT_EQ(r.Body, body);
    tags.push_back(r.Header("ETag").value_or(""));
    dates.push_back(r.Header("Last-Modified").value_or(""));
  }
  EXPECT_NE(tags[0], tags[1]);
  EXPECT_NE(dates[0], dates[1]);
  EXPECT_EQ(tags[0], tags[2]);
  EXPECT_EQ(tags[1], tags[3]);
  // The sum is 400,000, without headers; BodyBytesSent polls the access logs until two readings
  // agree, as a request is logged only after it ends.
  EXPECT_EQ(balancer.BodyBytesSent(), 4 * static_cast<std::int64_t>(body.size()));
}

}  // namespace
}  // namespace testsupport
