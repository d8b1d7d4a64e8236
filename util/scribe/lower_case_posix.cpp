#include <locale.h>
#include <wctype.h>

#include <utility>

#include "util/scribe/lower_case.h"

namespace scribe {
namespace {

// Move-only owner of a locale_t.
class localeHandle {
 public:
  explicit localeHandle(locale_t locale) noexcept : locale_(locale) {}
  localeHandle(localeHandle&& other) noexcept : locale_(std::exchange(other.locale_, nullptr)) {}
  localeHandle& operator=(localeHandle&& other) noexcept {
    if (this != &other) {
      if (locale_) freelocale(locale_);
      locale_ = std::exchange(other.locale_, nullptr);
    }
    return *this;
  }
  localeHandle(const localeHandle&) = delete;
  localeHandle& operator=(const localeHandle&) = delete;
  ~localeHandle() {
    if (locale_) freelocale(locale_);
  }

  locale_t get() const noexcept { return locale_; }

 private:
  locale_t locale_;
};

// The UTF-8 character classes, independent of the process's own locale
// (which this program never sets). Null when the C library lacks them; case
// mapping then covers ASCII only.
locale_t utf8Ctype() {
  static const localeHandle locale(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}));
  return locale.get();
}

}  // namespace

char32_t lowerRune(char32_t rune) {
  if (const locale_t locale = utf8Ctype()) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune), locale));
  }
  if (rune >= 'A' && rune <= 'Z') return rune - 'A' + 'a';
  return rune;
}

}  // namespace scribe
