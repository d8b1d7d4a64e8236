// Sprintf: printf-style formatting of log messages that never throws a
// format error and never reads past its arguments. Verbs that do not match
// their argument are marked inside the text ("%!d(string=abc)"). Stateless;
// safe from any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "util/core/error.h"

namespace scribe {

// One argument of a Sprintf call, reduced to what formatting needs. A string
// argument is referred to, not copied: a printfArg lives no longer than the
// call that made it.
class printfArg {
 public:
  enum class kind : std::uint8_t {
    boolean,
    character,
    signedInt,
    unsignedInt,
    floating,
    string,
    pointer,
    other,  // any other type: formatted to text up front
  };

  printfArg() = default;

  template <typename T>
  static printfArg From(const T& v);

  kind Kind() const noexcept { return kind_; }
  // Short type name for marks and %T: "int", "int64", "string", "error", ...
  std::string_view TypeName() const noexcept {
    return typeOwned_ ? std::string_view(ownedType_) : typeName_;
  }
  // The text of a string argument, or the default text of an other one.
  std::string_view Text() const noexcept {
    return textOwned_ ? std::string_view(ownedText_) : text_;
  }
  bool Bool() const noexcept { return b_; }
  char Char() const noexcept { return c_; }
  long long Int() const noexcept { return i_; }
  unsigned long long Uint() const noexcept { return u_; }
  double Float() const noexcept { return d_; }
  const void* Pointer() const noexcept { return p_; }
  // Size in bytes of an integer argument's own type.
  std::size_t Size() const noexcept { return size_; }

 private:
  template <typename T>
  static std::string_view integerName() noexcept;

  kind kind_ = kind::other;
  std::uint8_t size_ = 0;
  bool textOwned_ = false;
  bool typeOwned_ = false;
  bool b_ = false;
  char c_ = 0;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double d_ = 0;
  const void* p_ = nullptr;
  // Views never point into the owned strings (a move would leave them
  // dangling); the owned flags choose between the two.
  std::string_view text_;
  std::string_view typeName_;
  std::string ownedText_;
  std::string ownedType_;
};

// The readable (demangled) name of a type.
std::string typeName(const std::type_info& type);

// A JSON value as text: a string's own characters, anything else its compact
// JSON form (invalid UTF-8 replaced).
std::string jsonText(const nlohmann::json& value);

// The formatting itself, over arguments already reduced.
//  - Verbs: %v (default text; %+v the same), %s, %q (quoted string or
//    character), %d %i %u %o %x %X %c (integers and characters), %e %E %f %F
//    %g %G (floating point), %t (bool), %p (pointer), %T (type name), %%.
//    Flags - + space # 0, a width and a precision (digits or *) and the C
//    length modifiers h l L j z (ignored) are accepted.
//  - A verb that does not fit its argument: %!<verb>(<type>=<value>). A verb
//    without an argument: %!<verb>(MISSING). Arguments left over:
//    %!(EXTRA <type>=<value>, ...). A % at the end: %!(NOVERB). A width or
//    precision above 1,000,000, negative (precision) or not an integer (*):
//    %!(BADWIDTH) or %!(BADPREC), and the conversion goes on without it.
// Throws only std::bad_alloc.
std::string sprintfArgs(std::string_view format, std::span<const printfArg> args);

// The format applied to the arguments; see sprintfArgs.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<printfArg, sizeof...(Args)> reduced{printfArg::From(args)...};
  return sprintfArgs(format, reduced);
}

template <typename T>
std::string_view printfArg::integerName() noexcept {
  constexpr bool isSigned = std::is_signed_v<T>;
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_same_v<T, unsigned>) return "uint";
  switch (sizeof(T)) {
    case 1: return isSigned ? "int8" : "uint8";
    case 2: return isSigned ? "int16" : "uint16";
    case 4: return isSigned ? "int32" : "uint32";
    default: return isSigned ? "int64" : "uint64";
  }
}

template <typename T>
printfArg printfArg::From(const T& v) {
  printfArg a;
  if constexpr (std::is_same_v<T, bool>) {
    a.kind_ = kind::boolean;
    a.typeName_ = "bool";
    a.b_ = v;
  } else if constexpr (std::is_same_v<T, char>) {
    a.kind_ = kind::character;
    a.typeName_ = "char";
    a.c_ = v;
  } else if constexpr (std::is_enum_v<T>) {
    return From(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    a.size_ = static_cast<std::uint8_t>(sizeof(T));
    a.typeName_ = integerName<T>();
    if constexpr (std::is_signed_v<T>) {
      a.kind_ = kind::signedInt;
      a.i_ = static_cast<long long>(v);
    } else {
      a.kind_ = kind::unsignedInt;
      a.u_ = static_cast<unsigned long long>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind_ = kind::floating;
    a.typeName_ = std::is_same_v<T, float> ? "float32" : "float64";
    a.d_ = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, core::Error>) {
    a.kind_ = kind::string;
    a.typeName_ = "error";
    a.text_ = v ? std::string_view(v.Message()) : std::string_view("<nil>");
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    // Before the string test: a JSON value converts implicitly to text, and
    // that conversion throws for anything but a JSON string.
    a.kind_ = kind::other;
    a.typeName_ = "json";
    a.textOwned_ = true;
    a.ownedText_ = jsonText(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    // Before the string test: nullptr converts to std::string_view through
    // const char*, and that view would measure a null pointer.
    a.kind_ = kind::pointer;
    a.typeName_ = "nullptr";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_array_v<T> &&
                       !std::is_pointer_v<T>) {
    a.kind_ = kind::string;
    a.typeName_ = "string";
    a.text_ = std::string_view(v);
  } else if constexpr (std::is_array_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    // A character array need not be terminated: read no further than it.
    a.kind_ = kind::string;
    a.typeName_ = "string";
    a.text_ = std::string_view(v, strnlen(v, std::extent_v<T>));
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    a.kind_ = kind::string;
    a.typeName_ = "string";
    a.text_ = v != nullptr ? std::string_view(v) : std::string_view("(null)");
  } else if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>> &&
                       !std::is_volatile_v<std::remove_pointer_t<T>>) {
    a.kind_ = kind::pointer;
    a.typeOwned_ = true;
    a.ownedType_ = typeName(typeid(T));
    a.p_ = static_cast<const void*>(v);
  } else {
    a.kind_ = kind::other;
    a.typeOwned_ = true;
    a.ownedType_ = typeName(typeid(T));
    a.textOwned_ = true;
    if constexpr (fmt::is_formattable<T>::value) {
      try {
        a.ownedText_ = fmt::format("{}", v);
      } catch (const std::exception&) {
        // A formatter that fails (some types only convert implicitly to a
        // formattable type, and that conversion throws): show the type.
        a.ownedText_ = a.ownedType_;
      }
    } else {
      a.ownedText_ = a.ownedType_;
    }
  }
  return a;
}

}  // namespace scribe
