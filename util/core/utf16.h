// UTF-8 and UTF-16 text at the Windows edge: rapt's text is UTF-8, and the
// system's wide functions take UTF-16 names and give UTF-16 texts. Windows
// only. Free functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// utf8 as UTF-16; nothing when it is not valid UTF-8 (GetLastError then says
// ERROR_NO_UNICODE_TRANSLATION).
std::optional<std::wstring> Utf16(std::string_view utf8);

// utf16 as UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(std::wstring_view utf16);

}  // namespace core
