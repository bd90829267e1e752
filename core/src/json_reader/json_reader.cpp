// JsonReader: scalars, strings, numbers, skip mode and error reporting.
#include "tallyframe/json_reader.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tallyframe/error.hpp"
#include "tallyframe/parse_double.hpp"

namespace tallyframe {
namespace {

using json_detail::digits_value;
using json_detail::kExactPowersOfTen;
using json_detail::kHighs;
using json_detail::kOnes;
using json_detail::kPowersOfTen;
using json_detail::leading_digits;
using json_detail::load64;

// High bit set in each byte of `w` that ends a run of plain string bytes: a
// quote, a backslash or a control character. Only the lowest flagged byte is
// exact (borrows may flag bytes above it), which is all the scanner uses.
inline uint64_t string_specials(uint64_t w) {
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  const uint64_t zero_quote = (quote - kOnes) & ~quote;
  const uint64_t zero_slash = (slash - kOnes) & ~slash;
  const uint64_t control = w - kOnes * 0x20;
  return (zero_quote | zero_slash | control) & ~w & kHighs;
}

inline bool is_digit(int c) { return static_cast<unsigned>(c - '0') < 10; }

// First byte of [p, end) that is a quote, backslash or control character, or end.
inline const uint8_t* scan_plain(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 8) {
    const uint64_t special = string_specials(load64(p));
    if (special) return p + (std::countr_zero(special) >> 3);
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
  return p;
}

// Number of decimal digits at the start of [p, end), eight bytes at a time.
inline size_t digit_run(const uint8_t* p, const uint8_t* end) {
  const uint8_t* start = p;
  while (end - p >= 8) {
    const uint64_t w = load64(p);
    // High bit of each byte that is not '0'..'9'; only the lowest one is exact.
    const uint64_t other = ((w + kOnes * 0x46) | (w - kOnes * 0x30)) & kHighs;
    if (other)
      return static_cast<size_t>(p - start) + (static_cast<size_t>(std::countr_zero(other)) >> 3);
    p += 8;
  }
  while (p < end && is_digit(*p)) ++p;
  return static_cast<size_t>(p - start);
}

// digit_run that also hands back the byte after the digits (kNone at the end),
// taken from the word already loaded so the caller's next test waits on no load.
constexpr int kNone = -1;
inline size_t digit_run(const uint8_t* p, const uint8_t* end, int& next) {
  const uint8_t* start = p;
  while (end - p >= 8) {
    const uint64_t w = load64(p);
    const uint64_t other = ((w + kOnes * 0x46) | (w - kOnes * 0x30)) & kHighs;
    if (other) {
      const int shift = std::countr_zero(other) & ~7;
      next = static_cast<int>((w >> shift) & 0xFF);
      return static_cast<size_t>(p - start) + static_cast<size_t>(shift >> 3);
    }
    p += 8;
  }
  while (p < end && is_digit(*p)) ++p;
  next = p < end ? *p : kNone;
  return static_cast<size_t>(p - start);
}

inline bool all_ascii(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) acc |= load64(p + i);
  for (; i < n; ++i) acc |= p[i];
  return (acc & kHighs) == 0;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Skips a stretch of comma-separated numbers without spaces, as arrays of
// polygon coordinates hold, sixteen bytes at a time: returns how many of the 16
// bytes at p (which starts a number) to skip, always up to and including a comma,
// so that the skipper goes on before a value; 0 when the bytes hold anything this
// check does not vouch for (exponents, spaces, the end of the array, any error),
// which the byte-wise path then takes.
#if defined(__SSE2__)
inline uint32_t byte_mask(__m128i x, char c) {
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(c))));
}

size_t skip_number_list(const uint8_t* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compares: bytes from 0x80 up are negative, so never digits.
  const uint32_t digit = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(
      _mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)))));
  const uint32_t comma = byte_mask(x, ',');
  const uint32_t dot = byte_mask(x, '.');
  const uint32_t minus = byte_mask(x, '-');
  const uint32_t zero = byte_mask(x, '0');
  // The stretch of number bytes and commas from p, and the numbers that end at a
  // comma inside it; the one after the last such comma is left to the next call.
  const uint32_t run = ~(digit | comma | dot | minus) | 0x10000u;
  const uint32_t in_run = (1u << std::countr_zero(run)) - 1;
  const uint32_t commas = comma & in_run;
  if (commas == 0) return 0;
  const int last_comma = 31 - std::countl_zero(commas);
  const uint32_t taken = (2u << last_comma) - 1;         // through the last comma
  const uint32_t starts = (1u | (commas << 1)) & taken;  // the first byte of each number
  const uint32_t bad =
      (minus & ~starts) |                              // a minus sign only in front
      ((minus << 1) & ~digit) |                        // and before a digit
      (commas & ~(digit << 1)) |                       // a number ends in a digit
      (((commas << 1) & taken) & ~(digit | minus)) |   // and the next one starts right after
      (dot & ~(digit << 1)) | ((dot << 1) & ~digit) |  // digits on both sides of a point
      ((((starts & zero) | ((starts & minus & zero >> 1) << 1)) << 1) & digit);  // no 01
  if ((bad & taken) != 0) return 0;
  // At most one point per number: between two points lies a comma.
  for (uint32_t points = dot & taken; points != 0;) {
    const uint32_t first = points & (~points + 1);
    points &= points - 1;
    const uint32_t next = points & (~points + 1);
    if (next != 0 && (commas & (next - 1) & ~(first | (first - 1))) == 0) return 0;
  }
  return static_cast<size_t>(last_comma) + 1;
}
#endif

// Rough decimal magnitude of a number literal that from_chars found out of
// range: true when it is large (overflow), false when it is tiny (underflow).
bool literal_is_large(const uint8_t* p, const uint8_t* end) {
  if (p < end && *p == '-') ++p;
  long long order = 0;  // position of the first non-zero digit relative to the point
  bool seen_nonzero = false;
  bool after_point = false;
  for (; p < end && (is_digit(*p) || *p == '.'); ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    if (!seen_nonzero) {
      if (*p != '0') {
        seen_nonzero = true;
        if (after_point) --order;
      } else if (after_point) {
        --order;
      }
    } else if (!after_point) {
      ++order;
    }
  }
  if (!seen_nonzero) return false;
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    for (; p < end && is_digit(*p); ++p) {
      if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent >= 0;
}

}  // namespace

const char* json_error_text(JsonError error) {
  switch (error) {
    case JsonError::kEofWhileParsingList:
      return "EOF while parsing a list";
    case JsonError::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case JsonError::kEofWhileParsingString:
      return "EOF while parsing a string";
    case JsonError::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case JsonError::kExpectedColon:
      return "expected `:`";
    case JsonError::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case JsonError::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case JsonError::kExpectedIdent:
      return "expected ident";
    case JsonError::kExpectedValue:
      return "expected value";
    case JsonError::kInvalidEscape:
      return "invalid escape";
    case JsonError::kInvalidNumber:
      return "invalid number";
    case JsonError::kNumberOutOfRange:
      return "number out of range";
    case JsonError::kInvalidUnicode:
      return "invalid unicode code point";
    case JsonError::kControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonError::kKeyMustBeAString:
      return "key must be a string";
    case JsonError::kLoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case JsonError::kLoneTrailingSurrogate:
      return "lone trailing surrogate in hex escape";
    case JsonError::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case JsonError::kTrailingComma:
      return "trailing comma";
    case JsonError::kTrailingCharacters:
      return "trailing characters";
    case JsonError::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

bool utf8_valid(const char* text, size_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + size;
  while (p < end) {
    if (end - p >= 8 && (load64(p) & kHighs) == 0) {
      p += 8;
      continue;
    }
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += n;
  }
  return true;
}

// --- found-value vocabulary ---------------------------------------------------

namespace json_found {

std::string null() { return "null"; }
std::string boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string sequence() { return "sequence"; }
std::string map() { return "map"; }

std::string number(const JsonNumber& n) {
  char buf[400];
  if (n.kind == JsonNumber::Kind::kU64) {
    auto r = std::to_chars(buf, buf + sizeof buf, n.u64);
    return "integer `" + std::string(buf, r.ptr) + "`";
  }
  if (n.kind == JsonNumber::Kind::kI64) {
    auto r = std::to_chars(buf, buf + sizeof buf, n.i64);
    return "integer `" + std::string(buf, r.ptr) + "`";
  }
  // Shortest round-trip digits, laid out positionally (never with an exponent)
  // and always with a decimal point.
  auto r = std::to_chars(buf, buf + sizeof buf, n.f64, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string text;
  if (!sci.empty() && sci[0] == '-') {
    text = "-";
    sci.erase(0, 1);
  }
  const size_t e_at = sci.find('e');
  if (e_at == std::string::npos) {  // inf or nan
    text += sci;
  } else {
    std::string digits = sci.substr(0, e_at);
    if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
    const int exponent = std::stoi(sci.substr(e_at + 1));
    if (exponent < 0) {
      text += "0.";
      text.append(static_cast<size_t>(-exponent - 1), '0');
      text += digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      text += digits;
      text.append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
      text += ".0";
    } else {
      text += digits.substr(0, static_cast<size_t>(exponent) + 1);
      text += ".";
      text += digits.substr(static_cast<size_t>(exponent) + 1);
    }
  }
  std::string out = "floating point `";
  out += text;
  out += "`";
  return out;
}

std::string string(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace json_found

// --- errors ------------------------------------------------------------------

std::string JsonReader::position_suffix(size_t index) const {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

void JsonReader::fail_at(size_t index, std::string_view message) const {
  std::string text(message);
  text += position_suffix(index);
  fail(ErrorKind::kValue, std::move(text));
}

void JsonReader::fail_peek(JsonError error) const {
  const size_t index = offset() < size() ? offset() + 1 : size();
  fail_at(index, json_error_text(error));
}

void JsonReader::fail_here(JsonError error) const { fail_at(offset(), json_error_text(error)); }

void JsonReader::fail_here_at(const uint8_t* p, JsonError error) {
  cur_ = p;
  fail_here(error);
}

void JsonReader::fail_peek_at(const uint8_t* p, JsonError error) {
  cur_ = p;
  fail_peek(error);
}

void JsonReader::fail_message(std::string_view message) const { fail_at(offset(), message); }

void JsonReader::fail_invalid_type(const std::string& found, std::string_view expected) const {
  std::string text = "invalid type: " + found + ", expected ";
  text += expected;
  fail_message(text);
}

void JsonReader::fail_invalid_value(const std::string& found, std::string_view expected) const {
  std::string text = "invalid value: " + found + ", expected ";
  text += expected;
  fail_message(text);
}

void JsonReader::fail_invalid_length(size_t n, std::string_view expected) const {
  std::string text = "invalid length " + std::to_string(n) + ", expected ";
  text += expected;
  fail_message(text);
}

void JsonReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      read_null();
      found = json_found::null();
      break;
    case 't':
    case 'f':
      found = json_found::boolean(read_bool());
      break;
    case '"': {
      std::string scratch;
      found = json_found::string(read_string(scratch).text);
      break;
    }
    case '[':
      found = json_found::sequence();
      break;
    case '{':
      found = json_found::map();
      break;
    default:
      if (c == '-' || is_digit(c)) {
        found = json_found::number(read_number());
        break;
      }
      fail_peek(JsonError::kExpectedValue);
  }
  fail_invalid_type(found, expected);
}

void JsonReader::fail_value_start(int c) {
  fail_peek(c == kEnd ? JsonError::kEofWhileParsingValue : JsonError::kExpectedValue);
}

// --- containers ----------------------------------------------------------------

void JsonReader::array_end() {
  ++depth_;
  const int c = peek();
  if (c == ']') {
    ++cur_;
    return;
  }
  if (c == ',') {
    ++cur_;
    fail_peek(peek() == ']' ? JsonError::kTrailingComma : JsonError::kTrailingCharacters);
  }
  fail_peek(c == kEnd ? JsonError::kEofWhileParsingList : JsonError::kTrailingCharacters);
}

void JsonReader::object_end() {
  ++depth_;
  const int c = peek();
  if (c == '}') {
    ++cur_;
    return;
  }
  fail_peek(c == ','    ? JsonError::kTrailingComma
            : c == kEnd ? JsonError::kEofWhileParsingObject
                        : JsonError::kTrailingCharacters);
}

void JsonReader::unwind_array() {
  ++depth_;
  const int c = peek();
  if (c == ']') {
    ++cur_;
  } else if (c == ',') {
    ++cur_;
    peek();
  }
}

void JsonReader::unwind_object() {
  ++depth_;
  if (peek() == '}') ++cur_;
}

// --- scalars --------------------------------------------------------------------

void JsonReader::read_literal(const char* rest, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (cur_ == end_) fail_here(JsonError::kEofWhileParsingValue);
    if (*cur_++ != static_cast<uint8_t>(rest[i])) fail_here(JsonError::kExpectedIdent);
  }
}

void JsonReader::read_null() {
  if (end_ - cur_ >= 4 && std::memcmp(cur_, "null", 4) == 0) {
    cur_ += 4;
    return;
  }
  ++cur_;
  read_literal("ull", 3);
}

bool JsonReader::read_non_finite(double& value) {
  const auto rest = static_cast<size_t>(end_ - cur_);
  auto is = [&](const char* text, size_t n) {
    return rest >= n && std::memcmp(cur_, text, n) == 0;
  };
  if (is("NaN", 3)) {
    value = std::numeric_limits<double>::quiet_NaN();
    cur_ += 3;
  } else if (is("Infinity", 8)) {
    value = std::numeric_limits<double>::infinity();
    cur_ += 8;
  } else if (is("-Infinity", 9)) {
    value = -std::numeric_limits<double>::infinity();
    cur_ += 9;
  } else {
    return false;
  }
  return true;
}

bool JsonReader::read_bool() {
  if (*cur_ == 't') {
    if (end_ - cur_ >= 4 && std::memcmp(cur_, "true", 4) == 0) {
      cur_ += 4;
      return true;
    }
    ++cur_;
    read_literal("rue", 3);
    return true;
  }
  if (end_ - cur_ >= 5 && std::memcmp(cur_, "false", 5) == 0) {
    cur_ += 5;
    return false;
  }
  ++cur_;
  read_literal("alse", 4);
  return false;
}

double JsonReader::convert_double(const uint8_t* start, bool negative) {
  double value = 0;
  const auto* first = reinterpret_cast<const char*>(start);
  const auto* last = reinterpret_cast<const char*>(cur_);
  const auto result = parse_double(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    if (literal_is_large(start, cur_)) fail_here(JsonError::kNumberOutOfRange);
    return negative ? -0.0 : 0.0;
  }
  check(result.ec == std::errc() && result.ptr == last, "number literal not fully converted");
  if (value == std::numeric_limits<double>::infinity() ||
      value == -std::numeric_limits<double>::infinity())
    fail_here(JsonError::kNumberOutOfRange);
  return value;
}

JsonNumber JsonReader::read_number_full() {
  const uint8_t* start = cur_;
  const uint8_t* p = cur_;
  const uint8_t* const e = end_;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == e) fail_here_at(p, JsonError::kEofWhileParsingValue);
  if (!is_digit(*p)) fail_here_at(p + 1, JsonError::kInvalidNumber);
  const uint8_t* digits = p;
  int next;
  const size_t run = digit_run(p, e, next);
  // There can be only one leading zero.
  if (*p == '0' && run > 1) fail_peek_at(p + 1, JsonError::kInvalidNumber);
  p += run;
  bool is_float = false;
  if (next == '.') {
    is_float = true;
    ++p;
    const size_t fraction = digit_run(p, e, next);
    if (fraction == 0)
      fail_peek_at(p, p == e ? JsonError::kEofWhileParsingValue : JsonError::kInvalidNumber);
    p += fraction;
  }
  if ((next | 0x20) == 'e') {
    is_float = true;
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (p == e) fail_here_at(p, JsonError::kEofWhileParsingValue);
    if (!is_digit(*p++)) fail_here_at(p, JsonError::kInvalidNumber);
    p += digit_run(p, e);
  }
  cur_ = p;
  uint64_t mantissa = 0;
  if (is_float && next != 'e' && next != 'E') {
    // A plain decimal "123.45" with at most 19 digits and 22 decimals is
    // 12345 / 10^2: both exact doubles when the digits stay below 2^53, and one
    // IEEE division rounds to the nearest double, as the full conversion would.
    // COCO files hold nearly only such numbers; the rest take the full path.
    const size_t fraction = static_cast<size_t>(p - (digits + run + 1));
    if (run + fraction <= 19 && fraction <= 22) {
      const uint8_t* f = digits + run + 1;
      if (run <= 8 && fraction <= 8 && e - f >= 8) {
        mantissa = digits_value(digits, run) * kPowersOfTen[fraction] + digits_value(f, fraction);
      } else {
        for (size_t i = 0; i < run; ++i)
          mantissa = mantissa * 10 + static_cast<uint64_t>(digits[i] - '0');
        for (size_t i = 0; i < fraction; ++i)
          mantissa = mantissa * 10 + static_cast<uint64_t>(f[i] - '0');
      }
      if (mantissa <= (uint64_t{1} << 53)) {
        const double value = static_cast<double>(mantissa) / kExactPowersOfTen[fraction];
        JsonNumber n;
        n.kind = JsonNumber::Kind::kF64;
        n.f64 = negative ? -value : value;
        return n;
      }
      mantissa = 0;
    }
  }
  if (!is_float && run <= 8 && e - digits >= 8) {
    mantissa = digits_value(digits, run);
  } else if (!is_float) {
    // Up to 19 digits always fit in u64; 20 may; more never do.
    for (size_t i = 0; i < run && i < 19; ++i)
      mantissa = mantissa * 10 + static_cast<uint64_t>(digits[i] - '0');
    if (run == 20) {
      const uint64_t digit = static_cast<uint64_t>(digits[19] - '0');
      if (mantissa <= (std::numeric_limits<uint64_t>::max() - digit) / 10)
        mantissa = mantissa * 10 + digit;
      else
        is_float = true;
    } else if (run > 20) {
      is_float = true;
    }
  }
  JsonNumber n;
  if (is_float) {
    n.kind = JsonNumber::Kind::kF64;
    n.f64 = convert_double(start, negative);
  } else if (!negative) {
    n.kind = JsonNumber::Kind::kU64;
    n.u64 = mantissa;
  } else if (mantissa == 0) {
    n.kind = JsonNumber::Kind::kF64;
    n.f64 = -0.0;
  } else if (mantissa <= (uint64_t{1} << 63)) {
    n.kind = JsonNumber::Kind::kI64;
    n.i64 = static_cast<int64_t>(~mantissa + 1);
  } else {
    n.kind = JsonNumber::Kind::kF64;
    n.f64 = -static_cast<double>(mantissa);
  }
  return n;
}

uint32_t JsonReader::read_hex4() {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    fail_here(JsonError::kEofWhileParsingString);
  }
  int value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(cur_[i]);
    ok &= h >= 0;
    value = (value << 4) | (h & 0xF);
  }
  cur_ += 4;
  if (!ok) fail_here(JsonError::kInvalidEscape);
  return static_cast<uint32_t>(value);
}

void JsonReader::parse_escape(std::string& out) {
  if (cur_ == end_) fail_here(JsonError::kEofWhileParsingString);
  switch (*cur_++) {
    case '"':
      out.push_back('"');
      return;
    case '\\':
      out.push_back('\\');
      return;
    case '/':
      out.push_back('/');
      return;
    case 'b':
      out.push_back('\b');
      return;
    case 'f':
      out.push_back('\f');
      return;
    case 'n':
      out.push_back('\n');
      return;
    case 'r':
      out.push_back('\r');
      return;
    case 't':
      out.push_back('\t');
      return;
    case 'u':
      break;
    default:
      fail_here(JsonError::kInvalidEscape);
  }
  uint32_t cp = read_hex4();
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here(JsonError::kLoneTrailingSurrogate);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (cur_ == end_) fail_here(JsonError::kEofWhileParsingString);
    // Anything but another escape after a leading surrogate leaves it alone.
    if (*cur_++ != '\\') fail_here(JsonError::kLoneLeadingSurrogate);
    if (cur_ == end_) fail_here(JsonError::kEofWhileParsingString);
    if (*cur_++ != 'u') fail_here(JsonError::kUnexpectedEndOfHexEscape);
    const uint32_t low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail_here(JsonError::kLoneLeadingSurrogate);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
}

JsonString JsonReader::read_string(std::string& scratch) {
  ++cur_;  // opening quote
  const uint8_t* start = cur_;
  bool copied = false;
  for (;;) {
    cur_ = scan_plain(cur_, end_);
    if (cur_ == end_) fail_here(JsonError::kEofWhileParsingString);
    const uint8_t c = *cur_;
    if (c == '"') {
      std::string_view text;
      if (!copied) {
        text = std::string_view(reinterpret_cast<const char*>(start),
                                static_cast<size_t>(cur_ - start));
      } else {
        scratch.append(reinterpret_cast<const char*>(start), static_cast<size_t>(cur_ - start));
        text = scratch;
      }
      ++cur_;
      const bool ascii = all_ascii(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      if (!ascii && !utf8_valid(text.data(), text.size())) fail_here(JsonError::kInvalidUnicode);
      return {text, ascii};
    }
    if (c == '\\') {
      if (!copied) {
        scratch.clear();
        copied = true;
      }
      scratch.append(reinterpret_cast<const char*>(start), static_cast<size_t>(cur_ - start));
      ++cur_;
      parse_escape(scratch);
      start = cur_;
      continue;
    }
    ++cur_;
    fail_here(JsonError::kControlCharacter);
  }
}

void JsonReader::reach_checkpoint(const uint8_t* at) {
  checkpoint();
  advance_checkpoint(at);
}

// --- skip mode --------------------------------------------------------------------

const uint8_t* JsonReader::skip_string_at(const uint8_t* p) {
  const uint8_t* const e = end_;
  ++p;  // opening quote
  for (;;) {
    p = scan_plain(p, e);
    if (p == e) fail_here_at(p, JsonError::kEofWhileParsingString);
    const uint8_t c = *p++;
    if (c == '"') return p;
    if (c != '\\') fail_here_at(p, JsonError::kControlCharacter);
    if (p == e) fail_here_at(p, JsonError::kEofWhileParsingString);
    switch (*p++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        cur_ = p;
        read_hex4();
        p = cur_;
        break;
      default:
        fail_here_at(p, JsonError::kInvalidEscape);
    }
  }
}

const uint8_t* JsonReader::skip_number_at(const uint8_t* p) {
  const uint8_t* const e = end_;
  {
    // The usual shapes, "123" and "123.45" with short digit runs, from two word
    // loads; anything else (exponents, long runs, leading zeros, errors) takes the
    // byte-wise path below.
    const uint8_t* q = p + (*p == '-');
    if (e - q >= 16) {
      const int whole = leading_digits(q);
      if (whole >= 1 && whole < 8 && (q[0] != '0' || whole == 1)) {
        const uint8_t after = q[whole];
        if (after == '.') {
          const int fraction = leading_digits(q + whole + 1);
          if (fraction >= 1 && fraction < 8 && (q[whole + 1 + fraction] | 0x20) != 'e')
            return q + whole + 1 + fraction;
        } else if ((after | 0x20) != 'e') {
          return q + whole;
        }
      }
    }
  }
  if (*p == '-') ++p;
  // At the end of input the missing digit is reported without consuming anything.
  if (p == e) fail_here_at(p, JsonError::kInvalidNumber);
  const int first = *p++;
  if (first == '0') {
    if (p < e && is_digit(*p)) fail_peek_at(p, JsonError::kInvalidNumber);
  } else if (is_digit(first)) {
    p += digit_run(p, e);
  } else {
    fail_here_at(p, JsonError::kInvalidNumber);
  }
  if (p < e && *p == '.') {
    ++p;
    const size_t fraction = digit_run(p, e);
    if (fraction == 0) fail_peek_at(p, JsonError::kInvalidNumber);
    p += fraction;
  }
  if (p < e && (*p | 0x20) == 'e') {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (p == e) fail_here_at(p, JsonError::kInvalidNumber);
    if (!is_digit(*p++)) fail_here_at(p, JsonError::kInvalidNumber);
    while (p < e && is_digit(*p)) ++p;
  }
  return p;
}

// Skip mode. `frame` is the innermost open container ('[' or '{', 0 at the top
// level); the ones around it wait in stack_. The cursor alternates between
// "before a value" and "after a value", where a comma, the closing bracket of
// `frame` or (at the top level) the end of the value is expected.
void JsonReader::check_value() {
  std::string scratch;
  // Recursion is bounded by the nesting budget, which enter_array counts down.
  auto value = [&](auto& self) -> void {
    const int c = peek();
    switch (c) {
      case '"':
        scratch.clear();
        read_string(scratch);
        return;
      case '[': {
        enter_array();
        bool first = true;
        while (array_next(first)) self(self);
        array_end();
        return;
      }
      case '{': {
        enter_object();
        bool first = true;
        while (object_next_key(first)) {
          scratch.clear();
          read_string(scratch);
          object_colon();
          self(self);
        }
        object_end();
        return;
      }
      case 'n':
        read_null();
        return;
      case 't':
      case 'f':
        read_bool();
        return;
      default:
        break;
    }
    if (c == '-' || static_cast<unsigned>(c - '0') < 10) {
      read_number();
      return;
    }
    fail_value_start(c);
  };
  value(value);
}

void JsonReader::skip_value() {
  const uint8_t* p = cur_;
  const uint8_t* const e = end_;
  auto skip_ws = [&] {
    while (p < e && is_whitespace(*p)) ++p;
  };
  auto peek_error = [&](JsonError error) {
    cur_ = p;
    fail_peek(error);
  };
  auto key_and_colon = [&] {
    skip_ws();
    if (p == e) peek_error(JsonError::kEofWhileParsingObject);
    if (*p != '"') peek_error(JsonError::kKeyMustBeAString);
    p = skip_string_at(p);
    skip_ws();
    if (p == e) peek_error(JsonError::kEofWhileParsingObject);
    if (*p != ':') peek_error(JsonError::kExpectedColon);
    ++p;
  };
  stack_.clear();
  uint8_t frame = 0;
  for (;;) {
    // Before a value.
    if (p > checkpoint_at_) [[unlikely]]
      reach_checkpoint(p);
    skip_ws();
    if (p == e) peek_error(JsonError::kEofWhileParsingValue);
#if defined(__SSE2__)
    if (frame == '[' && e - p >= 16 && (is_digit(*p) || *p == '-')) {
      if (const size_t skipped = skip_number_list(p)) {
        p += skipped;
        continue;  // before the next value
      }
    }
#endif
    const uint8_t c = *p;
    if (c == '[' || c == '{') {
      if (frame) stack_.push_back(frame);
      frame = c;
      ++p;
      skip_ws();
      if (p == e)
        peek_error(c == '[' ? JsonError::kEofWhileParsingList : JsonError::kEofWhileParsingObject);
      if (*p != c + 2) {  // not the matching ']' or '}' of an empty container
        if (c == '{') key_and_colon();
        continue;
      }
      ++p;
      frame = 0;  // closed at once
    } else {
      switch (c) {
        case '"':
          p = skip_string_at(p);
          break;
        case 'n':
        case 't':
        case 'f':
          cur_ = p;
          if (c == 'n')
            read_null();
          else
            read_bool();
          p = cur_;
          break;
        default:
          if (c == '-' || is_digit(c)) {
            p = skip_number_at(p);
            break;
          }
          peek_error(JsonError::kExpectedValue);
      }
      if (!frame) break;
    }
    // After a value (possibly a container just closed).
    for (;;) {
      if (!frame) {
        if (stack_.empty()) {
          cur_ = p;
          return;
        }
        frame = stack_.back();
        stack_.pop_back();
      }
      skip_ws();
      if (p == e)
        peek_error(frame == '[' ? JsonError::kEofWhileParsingList
                                : JsonError::kEofWhileParsingObject);
      const uint8_t d = *p;
      if (d == ',') {
        ++p;
        if (frame == '{') key_and_colon();
        break;
      }
      if (d != frame + 2)
        peek_error(frame == '[' ? JsonError::kExpectedListCommaOrEnd
                                : JsonError::kExpectedObjectCommaOrEnd);
      ++p;
      frame = 0;  // closed; the enclosing container (if any) comes off the stack
    }
  }
  cur_ = p;
}

}  // namespace tallyframe
