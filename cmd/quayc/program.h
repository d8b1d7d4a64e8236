// The program's name and version: the banner, the usage heading and the
// User-Agent of every request say who is asking with these. Constants only.
#pragma once

#include <string_view>

namespace quayc {

inline constexpr std::string_view kProgramName = "rapt";
inline constexpr std::string_view kVersion = "v1.0.2";
// Some servers refuse requests that carry no User-Agent at all.
inline constexpr const char* kUserAgent = "rapt/v1.0.2";

}  // namespace quayc
