// A minimal libcurl client for the tests of the test servers themselves:
// CurlEasy owns one CURL handle (reused across fetches, so connections are
// kept alive) and Fetch runs one request on it. One thread per CurlEasy.
#pragma once

#include <curl/curl.h>

#include <string>

namespace testsupport {

struct FetchOptions {
  std::string Range{};   // sent as "Range: <value>" when not empty
  std::string CaFile{};  // CURLOPT_CAINFO when not empty
  bool Head = false;
};

struct FetchResult {
  CURLcode Code = CURLE_OK;
  long Status = 0;
  long HttpVersion = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0, ...
  long Redirects = 0;
  curl_off_t ContentLength = -1;  // -1 when the answer declared none
  std::string EffectiveUrl{};
  std::string Body{};
};

class CurlEasy {
 public:
  CurlEasy() : handle_(curl_easy_init()) {}
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  ~CurlEasy() { curl_easy_cleanup(handle_); }

  FetchResult Fetch(const std::string& url, const FetchOptions& options = {}) {
    FetchResult r;
    CURL* h = handle_;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 50L);
    curl_easy_setopt(h, CURLOPT_NOBODY, options.Head ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_RANGE, options.Range.empty() ? nullptr : options.Range.c_str());
    if (!options.CaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.CaFile.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.Body);
    r.Code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.Status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &r.HttpVersion);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &r.Redirects);
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &r.ContentLength);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) r.EffectiveUrl = effective;
    return r;
  }

 private:
  static size_t writeCallback(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
  }

  CURL* handle_;
};

}  // namespace testsupport
