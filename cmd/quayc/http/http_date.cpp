#include "cmd/quayc/http/http_date.h"

#include <chrono>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

namespace http {

namespace {

// One form: the layout std::get_time reads, and what must follow it.
struct form {
  const char* layout;
  std::string_view zone;
};
constexpr form kForms[] = {
    {"%a, %d %b %Y %H:%M:%S", " GMT"},
    {"%A, %d-%b-%y %H:%M:%S", " GMT"},
    {"%a %b %e %H:%M:%S %Y", ""},
};

std::optional<std::time_t> read(std::string_view text, const form& f) {
  std::tm t{};
  // The space after the text keeps the last field from meeting the end of
  // the stream, which the library's reader takes for a failure.
  std::istringstream in(std::string(text) + ' ');
  in.imbue(std::locale::classic());
  in >> std::get_time(&t, f.layout);
  if (in.fail()) return std::nullopt;
  std::string rest;
  std::getline(in, rest);
  if (rest != std::string(f.zone) + ' ') return std::nullopt;
  using namespace std::chrono;
  const year_month_day day{year(t.tm_year + 1900), month(static_cast<unsigned>(t.tm_mon + 1)),
                           std::chrono::day(static_cast<unsigned>(t.tm_mday))};
  if (!day.ok() || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) return std::nullopt;
  const auto at = sys_days(day) + hours(t.tm_hour) + minutes(t.tm_min) + seconds(t.tm_sec);
  return static_cast<std::time_t>(at.time_since_epoch().count());
}

}  // namespace

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  for (const form& f : kForms) {
    if (auto when = read(text, f)) return when;
  }
  return std::nullopt;
}

}  // namespace http
