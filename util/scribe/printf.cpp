#include "util/scribe/printf.h"

#include <cxxabi.h>
#include <fmt/printf.h>

#include <cstdlib>
#include <memory>

#include "util/scribe/utf8.h"

namespace scribe {
namespace {

// Widths and precisions above this are refused: a hostile format must not
// make one log line allocate gigabytes.
constexpr int maxNumber = 1'000'000;

constexpr std::string_view lengthModifiers = "hlLjz";

struct directive {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool sharp = false;
  bool zero = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
};

using kind = printfArg::kind;

bool integer(kind k) {
  return k == kind::signedInt || k == kind::unsignedInt || k == kind::character;
}

// Bytes of the UTF-8 sequence that starts s (not empty); 1 for a byte that
// starts no valid sequence, so that a scan always advances.
std::size_t utf8Length(std::string_view s) { return DecodeRune(s).second; }

// Characters in s, counting each byte of an invalid sequence as one.
std::size_t runeCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += utf8Length(s.substr(i))) ++count;
  return count;
}

// The first n characters of s.
std::string_view firstRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += utf8Length(s.substr(i));
  return s.substr(0, i);
}

void appendRune(std::string& out, long long code) {
  AppendRune(out, code < 0 || code > 0x10FFFF ? ReplacementCharacter : static_cast<char32_t>(code));
}

// Appends text padded to the conversion's width, counted in characters: spaces on
// the left, on the right with '-', zeros on the left with '0'.
void appendPadded(std::string& out, const directive& conv, std::string_view text) {
  const std::size_t length = conv.width > 0 ? runeCount(text) : 0;
  const std::size_t fill = conv.width > 0 && length < static_cast<std::size_t>(conv.width)
                               ? static_cast<std::size_t>(conv.width) - length
                               : 0;
  if (conv.minus) {
    out += text;
    out.append(fill, ' ');
    return;
  }
  out.append(fill, conv.zero ? '0' : ' ');
  out += text;
}

// A string: cut to the precision (in characters), then padded.
void appendString(std::string& out, const directive& conv, std::string_view text) {
  if (conv.prec >= 0) text = firstRunes(text, static_cast<std::size_t>(conv.prec));
  appendPadded(out, conv, text);
}

std::string signedDigits(const directive& conv, std::string text) {
  if (!text.empty() && text[0] != '-') {
    if (conv.plus) {
      text.insert(0, 1, '+');
    } else if (conv.space) {
      text.insert(0, 1, ' ');
    }
  }
  return text;
}

// One numeric conversion through fmt's printf, its directive rebuilt from its
// parts. fmt rejects some flag and verb pairs; the conversion is then made
// again without flags, width and precision, so that a number always shows.
template <typename T>
void appendNumber(std::string& out, const directive& conv, char verb, T value) {
  std::string format = "%";
  if (conv.minus) format += '-';
  if (conv.plus) format += '+';
  if (conv.space) format += ' ';
  if (conv.sharp) format += '#';
  if (conv.zero) format += '0';
  if (conv.width >= 0) format += std::to_string(conv.width);
  if (conv.prec >= 0) format += '.' + std::to_string(conv.prec);
  format += verb;
  try {
    out += fmt::sprintf(format, value);
    return;
  } catch (const fmt::format_error&) {
  }
  try {
    out += fmt::sprintf(std::string{'%', verb}, value);
  } catch (const fmt::format_error&) {
    out += fmt::format("{}", value);
  }
}

void appendInteger(std::string& out, const directive& conv, char verb, const printfArg& arg) {
  switch (arg.Kind()) {
    case kind::character:
      // A char counts as its byte value, never negative.
      appendNumber(out, conv, verb, static_cast<int>(static_cast<unsigned char>(arg.Char())));
      return;
    case kind::signedInt:
      // Narrow types keep their own width, so that %x of -1 as an int shows
      // eight digits, not sixteen.
      if (arg.Size() <= sizeof(int)) {
        appendNumber(out, conv, verb, static_cast<int>(arg.Int()));
      } else {
        appendNumber(out, conv, verb, arg.Int());
      }
      return;
    default:
      // fmt's printf reads %d as signed, as C does: %u keeps the value.
      if (verb == 'd') verb = 'u';
      if (arg.Size() <= sizeof(unsigned)) {
        appendNumber(out, conv, verb, static_cast<unsigned>(arg.Uint()));
      } else {
        appendNumber(out, conv, verb, arg.Uint());
      }
      return;
  }
}

// The default text of an argument: what %v prints without flags.
std::string defaultText(const printfArg& arg) {
  switch (arg.Kind()) {
    case kind::boolean: return arg.Bool() ? "true" : "false";
    case kind::character: return std::string(1, arg.Char());
    case kind::signedInt: return std::to_string(arg.Int());
    case kind::unsignedInt: return std::to_string(arg.Uint());
    case kind::floating: return fmt::format("{}", arg.Float());
    case kind::pointer: return fmt::format("{}", arg.Pointer());
    case kind::string:
    case kind::other: break;
  }
  return std::string(arg.Text());
}

void appendDefault(std::string& out, const directive& conv, const printfArg& arg) {
  switch (arg.Kind()) {
    case kind::signedInt:
    case kind::unsignedInt: appendInteger(out, conv, 'd', arg); return;
    case kind::floating: {
      if (conv.prec >= 0) {
        appendNumber(out, conv, 'g', arg.Float());
        return;
      }
      // The shortest text that reads back as the same number.
      const std::string text = signedDigits(conv, defaultText(arg));
      directive padding = conv;
      if (conv.zero && !conv.minus && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) {
        // Zeros go between the sign and the digits.
        out += text[0];
        padding.width = conv.width > 0 ? conv.width - 1 : conv.width;
        appendPadded(out, padding, std::string_view(text).substr(1));
        return;
      }
      appendPadded(out, conv, text);
      return;
    }
    case kind::string: appendString(out, conv, arg.Text()); return;
    default: appendPadded(out, conv, defaultText(arg)); return;
  }
}

void appendBadVerb(std::string& out, std::string_view verb, const printfArg& arg) {
  out += "%!";
  out += verb;
  out += '(';
  out += arg.TypeName();
  out += '=';
  out += defaultText(arg);
  out += ')';
}

// One conversion; false when the verb does not fit the argument.
bool appendConversion(std::string& out, const directive& conv, char verb, const printfArg& arg) {
  const kind k = arg.Kind();
  switch (verb) {
    case 'v': appendDefault(out, conv, arg); return true;
    case 'T': appendPadded(out, conv, arg.TypeName()); return true;
    case 's':
      if (k == kind::string) {
        appendString(out, conv, arg.Text());
      } else if (k == kind::character || k == kind::other) {
        appendPadded(out, conv, defaultText(arg));
      } else {
        return false;
      }
      return true;
    case 'q':
      if (k == kind::string) {
        std::string_view text = arg.Text();
        if (conv.prec >= 0) text = firstRunes(text, static_cast<std::size_t>(conv.prec));
        appendPadded(out, conv, fmt::format("{:?}", text));
      } else if (k == kind::character) {
        appendPadded(out, conv, fmt::format("{:?}", arg.Char()));
      } else {
        return false;
      }
      return true;
    case 'd':
    case 'i':
    case 'u':
      if (!integer(k)) return false;
      appendInteger(out, conv, 'd', arg);
      return true;
    case 'o':
    case 'x':
    case 'X':
      if (!integer(k)) return false;
      appendInteger(out, conv, verb, arg);
      return true;
    case 'c': {
      if (!integer(k)) return false;
      std::string rune;
      if (k == kind::character) {
        rune = std::string(1, arg.Char());
      } else if (k == kind::signedInt) {
        appendRune(rune, arg.Int());
      } else {
        appendRune(rune, arg.Uint() > 0x10FFFF ? -1 : static_cast<long long>(arg.Uint()));
      }
      appendPadded(out, conv, rune);
      return true;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (k != kind::floating) return false;
      appendNumber(out, conv, verb, arg.Float());
      return true;
    case 't':
      if (k != kind::boolean) return false;
      appendPadded(out, conv, arg.Bool() ? "true" : "false");
      return true;
    case 'p':
      if (k != kind::pointer) return false;
      appendPadded(out, conv, defaultText(arg));
      return true;
    default: return false;
  }
}

// A width or precision argument (*): an integer of at most maxNumber in
// magnitude, else nothing.
bool numberFromArg(const printfArg& arg, int& number) {
  long long value;
  if (arg.Kind() == kind::signedInt) {
    value = arg.Int();
  } else if (arg.Kind() == kind::unsignedInt && arg.Uint() <= maxNumber) {
    value = static_cast<long long>(arg.Uint());
  } else {
    return false;
  }
  if (value > maxNumber || value < -maxNumber) return false;
  number = static_cast<int>(value);
  return true;
}

// Digits at format[i...]; false when their value exceeds maxNumber. All
// digits are consumed either way.
bool parseNumber(std::string_view format, std::size_t& i, int& number) {
  long long value = 0;
  bool tooLarge = false;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (!tooLarge) value = value * 10 + (format[i] - '0');
    if (value > maxNumber) tooLarge = true;
  }
  if (tooLarge) return false;
  number = static_cast<int>(value);
  return true;
}

}  // namespace

std::string typeName(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  if (status == 0 && demangled) return demangled.get();
  return type.name();
}

std::string jsonText(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string sprintfArgs(std::string_view format, std::span<const printfArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;  // index of the next argument
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, percent - i);
    i = percent + 1;

    directive conv;
    for (bool flag = true; flag && i < end;) {
      switch (format[i]) {
        case '-': conv.minus = true; break;
        case '+': conv.plus = true; break;
        case ' ': conv.space = true; break;
        case '#': conv.sharp = true; break;
        case '0': conv.zero = true; break;
        default: flag = false; continue;
      }
      ++i;
    }

    if (i < end && format[i] == '*') {
      ++i;
      int width = 0;
      if (next < args.size() && numberFromArg(args[next], width)) {
        if (width < 0) {
          conv.minus = true;
          width = -width;
        }
        conv.width = width;
      } else {
        out += "%!(BADWIDTH)";
      }
      if (next < args.size()) ++next;  // taken even when it was no integer
    } else {
      const std::size_t digits = i;
      int width = 0;
      if (!parseNumber(format, i, width)) {
        out += "%!(BADWIDTH)";
      } else if (i > digits) {
        conv.width = width;
      }
    }

    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        int prec = 0;
        if (next < args.size() && numberFromArg(args[next], prec) && prec >= 0) {
          conv.prec = prec;
        } else {
          out += "%!(BADPREC)";
        }
        if (next < args.size()) ++next;
      } else if (int prec = 0; parseNumber(format, i, prec)) {
        conv.prec = prec;  // no digits: precision 0
      } else {
        out += "%!(BADPREC)";
      }
    }

    while (i < end && lengthModifiers.find(format[i]) != std::string_view::npos) ++i;

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    const std::string_view verb = format.substr(i, utf8Length(format.substr(i)));
    i += verb.size();
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const printfArg& arg = args[next++];
    if (verb.size() != 1 || !appendConversion(out, conv, verb[0], arg)) {
      appendBadVerb(out, verb, arg);
    }
  }

  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t j = next; j < args.size(); ++j) {
      if (j > next) out += ", ";
      out += args[j].TypeName();
      out += '=';
      out += defaultText(args[j]);
    }
    out += ')';
  }
  return out;
}

}  // namespace scribe
