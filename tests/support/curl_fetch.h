// A minimal libcurl client for the tests of the test servers themselves:
// CurlEasy owns one CURL handle (reused across fetches, so connections are
// kept alive) and Fetch runs one request on it. One thread per CurlEasy.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct FetchOptions {
  std::string Range{};   // sent as "Range: <value>" when not empty
  std::string CaFile{};  // CURLOPT_CAINFO when not empty
  bool Head = false;
  std::vector<std::string> Headers{};  // request header lines, "Name: value"
};

struct FetchResult {
  CURLcode Code = CURLE_OK;
  long Status = 0;
  long HttpVersion = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0, ...
  long Redirects = 0;
  curl_off_t ContentLength = -1;  // -1 when the answer declared none
  std::string EffectiveUrl{};
  std::string Body{};
  // The header lines of the last answer (after any redirects), in order.
  std::vector<std::pair<std::string, std::string>> Headers{};

  // The value of the first header named name (ASCII case ignored).
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : Headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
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
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &headerCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.Headers);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> lines(nullptr,
                                                                      &curl_slist_free_all);
    for (const std::string& line : options.Headers) {
      curl_slist* next = curl_slist_append(lines.get(), line.c_str());
      if (next == nullptr) break;
      lines.release();
      lines.reset(next);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.get());
    r.Code = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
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

  // Keeps the header lines of the latest answer only: a status line starts
  // the list anew, so the headers of a redirect are dropped.
  static size_t headerCallback(char* data, size_t size, size_t count, void* sink) {
    auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(sink);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      headers.emplace_back(line.substr(0, colon), value);
    }
    return size * count;
  }

  CURL* handle_;
};

}  // namespace testsupport
