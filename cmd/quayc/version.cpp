/*
 * Reads what a response head declares into a Version and, only when asked, settles the output's
 * name by passing the URL's decoded path and the Content-Disposition value to the naming rules,
 * whose error ends the call.
 */
#include "cmd/quayc/version.h"

#include <curl/curl.h>

#include "cmd/quayc/output/output_name.h"

namespace quayc {

namespace {

// The decoded path of a URL, through libcurl's own URL parser so it agrees
// with what was requested.
std::string urlPath(std::string_view url) {
  std::string path;
  CURLU* u = curl_url();
  if (u == nullptr) return path;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* raw = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &raw, 0) == CURLUE_OK && raw != nullptr) {
      path = output::DecodePath(raw);
      curl_free(raw);
    }
  }
  curl_url_cleanup(u);
  return path;
}

}  // namespace

std::pair<Version, core::Error> ReadVersion(const http::ResponseHead& head,
                                            std::string_view effectiveUrl, bool nameOutput,
                                            std::int64_t cap) {
  Version v;
  v.Declared = head.Length().Declared.value_or(-1);
  // The cap lowers a declared length but never stands in for one: 1000 with cap 300 gives 300,
  // with cap 0 gives 1000, and -1 leaves Length empty.
  if (v.Declared >= 0) v.Length = cap > 0 && v.Declared >= cap ? cap : v.Declared;
  v.Id = head.Id();
  v.BodyFromZero = head.Status() == 200;
  if (nameOutput) {
    output::NameChoice choice = output::ChooseOutputName(
        output::NameFromPath(urlPath(effectiveUrl)), head.Single("content-disposition"));
    // Moved before the error check, so a failed choice still reports the refused name.
    v.RefusedName = std::move(choice.Refused);
    if (choice.Err) return {std::move(v), choice.Err};
    v.Name = std::move(choice.Name);
  }
  return {std::move(v), {}};
}

}  // namespace quayc
