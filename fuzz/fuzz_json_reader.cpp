// Fuzz target: the JSON reader's pull mode, skip mode and span capture.
//
// The input is one document (at most 64 KiB). Properties:
// - every outcome is a value or a UserError{kValue} with a position suffix that
//   lies inside the input;
// - strings and numbers agree with small byte-by-byte reference decoders (the
//   word-at-a-time scanners and from_chars are the parts worth checking);
// - pull mode succeeding implies skip mode succeeding with the same end, and
//   skip_value_span covers exactly the value's text; skip mode failing implies
//   pull mode failing; where only pull mode fails it is for one of the checks
//   that skip mode leaves out (UTF-8, surrogate pairs, number range, nesting);
// - re-serialising the pulled value (plainly and with every non-ASCII character
//   escaped) and reading it again gives the same value;
// - the number texts of error messages read back as the same number.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tallyframe/json_reader.hpp"

namespace {

using tallyframe::JsonError;
using tallyframe::JsonNumber;
using tallyframe::JsonReader;
using tallyframe::UserError;

// The limit applies to the raw input only. Re-serialised text may be longer, since a short number
// or character can expand when it is written out again.
constexpr size_t kMaxInput = 64 * 1024;

std::string error_prefix(JsonError e) { return tallyframe::json_error_text(e); }

// compare clamps the length to what s holds, so an s shorter than the prefix gives unequal instead
// of reading past its end.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The message must end in " at line L column C" naming a place in the input.
void check_position(const std::string& message, const uint8_t* data, size_t size) {
  // The last occurrence is taken, so the same words earlier in the message are not mistaken for
  // the position suffix.
  const size_t at = message.rfind(" at line ");
  FUZZ_CHECK(at != std::string::npos, message);
  unsigned long long line = 0, column = 0;
  FUZZ_CHECK(std::sscanf(message.c_str() + at, " at line %llu column %llu", &line, &column) == 2,
             message);
  FUZZ_CHECK(line >= 1, message);
  size_t line_start = 0;
  unsigned long long seen = 1;
  for (size_t i = 0; i < size && seen < line; ++i) {
    if (data[i] == '\n') {
      ++seen;
      line_start = i + 1;
    }
  }
  // If the input has too few newlines, the loop runs out with seen below line, so a line number
  // past the last line is caught here.
  FUZZ_CHECK(seen == line, message);
  // The column may reach the end of the input but not pass it. With line_start 2 in a 3-byte
  // input, the largest column accepted is 1.
  FUZZ_CHECK(line_start + column <= size, message);
}

// --- reference decoders ---------------------------------------------------------

bool ref_utf8_valid(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, min;
    // The lead byte gives the length, the first payload bits and the smallest code point that
    // needs this length. The masks also let through lead bytes such as F5, whose code points are
    // too large; the range test after the loop refuses those.
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Since i < n here, the subtraction cannot wrap. A sequence cut off by the end of the text is
    // refused before its missing bytes are read.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates
    // encoded directly in UTF-8 and values above 0x10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Appends one code point in its shortest form, for example U+00E9 as C3 A9. It does not test for
// surrogates itself: ref_read_string must pair or refuse them before calling it.
void ref_append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Result of the reference string decoder. When error is set, text may hold only the part decoded
// before the failure, so callers compare text and end only when there is no error.
struct RefString {
  std::optional<JsonError> error;
  std::string text;
  size_t end = 0;  // offset after the closing quote
};

// Decodes the string whose opening quote is at `pos`, checking in the reader's
// order: bytes and escapes left to right, UTF-8 at the closing quote.
RefString ref_read_string(const uint8_t* data, size_t size, size_t pos, bool check_utf8) {
  RefString r;
  size_t i = pos + 1;
  // Reads four hex digits at i and moves past them. Too few remaining bytes is reported as end of
  // input even if one of them is not a hex digit, and a bad digit is reported only after all four
  // are consumed. This order decides which error the reader is expected to give.
  auto hex4 = [&](uint32_t& value) -> std::optional<JsonError> {
    if (size - i < 4) return JsonError::kEofWhileParsingString;
    value = 0;
    bool ok = true;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t c = data[i + k];
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) ok = false;
      value = value * 16 + static_cast<uint32_t>(v < 0 ? 0 : v);
    }
    i += 4;
    if (!ok) return JsonError::kInvalidEscape;
    return std::nullopt;
  };
  for (;;) {
    if (i >= size) {
      r.error = JsonError::kEofWhileParsingString;
      return r;
    }
    const uint8_t c = data[i++];
    if (c == '"') break;
    // Control characters must be written as escapes, so a raw newline inside a string ends the
    // decoding here.
    if (c < 0x20) {
      r.error = JsonError::kControlCharacter;
      return r;
    }
    if (c != '\\') {
      r.text += static_cast<char>(c);
      continue;
    }
    if (i >= size) {
      r.error = JsonError::kEofWhileParsingString;
      return r;
    }
    const uint8_t e = data[i++];
    switch (e) {
      case '"':
        r.text += '"';
        continue;
      case '\\':
        r.text += '\\';
        continue;
      case '/':
        r.text += '/';
        continue;
      case 'b':
        r.text += '\b';
        continue;
      case 'f':
        r.text += '\f';
        continue;
      case 'n':
        r.text += '\n';
        continue;
      case 'r':
        r.text += '\r';
        continue;
      case 't':
        r.text += '\t';
        continue;
      case 'u':
        break;
      default:
        r.error = JsonError::kInvalidEscape;
        return r;
    }
    uint32_t cp = 0;
    if (auto err = hex4(cp)) {
      r.error = err;
      return r;
    }
    if (!check_utf8) continue;  // skip mode: hex digits only
    // A trailing surrogate is only legal as the second half of a pair, and the branch below
    // consumes that half itself, so one met here has no partner.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      r.error = JsonError::kLoneTrailingSurrogate;
      return r;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (const uint8_t want : {uint8_t{'\\'}, uint8_t{'u'}}) {
        if (i >= size) {
          r.error = JsonError::kEofWhileParsingString;
          return r;
        }
        if (data[i++] != want) {
          // A leading surrogate followed by anything but an escape stands alone.
          r.error = want == '\\' ? JsonError::kLoneLeadingSurrogate
                                 : JsonError::kUnexpectedEndOfHexEscape;
          return r;
        }
      }
      uint32_t low = 0;
      if (auto err = hex4(low)) {
        r.error = err;
        return r;
      }
      if (low < 0xDC00 || low > 0xDFFF) {
        r.error = JsonError::kLoneLeadingSurrogate;
        return r;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    ref_append_utf8(r.text, cp);
  }
  r.end = i;
  // Checking only now lets an earlier control character or bad escape win over invalid bytes.
  // Decoded escapes append whole, valid sequences, so a failure here comes from raw bytes of the
  // input.
  if (check_utf8 && !ref_utf8_valid(reinterpret_cast<const uint8_t*>(r.text.data()), r.text.size()))
    r.error = JsonError::kInvalidUnicode;
  return r;
}

// Maximal number literal at `pos` by the JSON grammar: its end, or nullopt when
// the text there is not a number.
std::optional<size_t> ref_number_end(const uint8_t* data, size_t size, size_t pos) {
  size_t i = pos;
  // The bounds test is part of the lambda, so asking about a position at or past the end just
  // answers false.
  auto digit = [&](size_t k) { return k < size && data[k] >= '0' && data[k] <= '9'; };
  if (i < size && data[i] == '-') ++i;
  if (!digit(i)) return std::nullopt;
  // A leading zero must stand alone: "0" and "0.5" pass, "01" is no number at all rather than a 0
  // followed by other text.
  if (data[i] == '0') {
    ++i;
    if (digit(i)) return std::nullopt;
  } else {
    while (digit(i)) ++i;
  }
  if (i < size && data[i] == '.') {
    ++i;
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  // Once an exponent letter is seen, digits must follow. "1e" and "1e+" therefore give nullopt
  // instead of ending after the 1.
  if (i < size && (data[i] == 'e' || data[i] == 'E')) {
    ++i;
    if (i < size && (data[i] == '+' || data[i] == '-')) ++i;
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  return i;
}

// The number the literal stands for, by the integer classification rules and
// glibc's correctly rounded strtod; nullopt when its double is infinite.
std::optional<JsonNumber> ref_number(const std::string& text) {
  // The text must already match the number grammar, as the strto functions accept more than JSON
  // does. Kinds are tried in order: unsigned, signed, then double.
  JsonNumber n;
  const bool integer = text.find_first_of(".eE") == std::string::npos;
  const bool negative = text[0] == '-';
  if (integer && !negative) {
    // strtoull sets errno on overflow but does not clear it on success, so a stale value must be
    // reset first. 18446744073709551616 is one past the largest uint64 and falls through to the
    // double case.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == 0) {
      n.kind = JsonNumber::Kind::kU64;
      n.u64 = v;
      return n;
    }
  }
  // "-0" is kept out of the integer path because an int64 cannot hold the sign; it becomes the
  // double -0.0. Negative integers below the int64 range also end up as doubles.
  if (integer && negative && text != "-0") {
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == 0) {
      n.kind = JsonNumber::Kind::kI64;
      n.i64 = v;
      return n;
    }
  }
  n.kind = JsonNumber::Kind::kF64;
  n.f64 = std::strtod(text.c_str(), nullptr);
  // Only overflow counts as out of range: "1e999" is refused, while a literal too small for a
  // double, such as "1e-999", is accepted as the zero strtod returns.
  if (std::isinf(n.f64)) return std::nullopt;
  return n;
}

// The kind must match as well as the value, so the integer 1 and the double 1.0 differ.
bool same_number(const JsonNumber& a, const JsonNumber& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonNumber::Kind::kU64:
      return a.u64 == b.u64;
    case JsonNumber::Kind::kI64:
      return a.i64 == b.i64;
    case JsonNumber::Kind::kF64:
      // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
      return std::memcmp(&a.f64, &b.f64, sizeof(double)) == 0;
  }
  return false;
}

std::string describe(const JsonNumber& n) {
  char buf[64];
  switch (n.kind) {
    case JsonNumber::Kind::kU64:
      std::snprintf(buf, sizeof buf, "u64 %" PRIu64, n.u64);
      break;
    case JsonNumber::Kind::kI64:
      std::snprintf(buf, sizeof buf, "i64 %" PRId64, n.i64);
      break;
    case JsonNumber::Kind::kF64:
      std::snprintf(buf, sizeof buf, "f64 %.17g", n.f64);
      break;
  }
  return buf;
}

// json_found::number's text between the backticks reads back as the number.
void check_found_number(const JsonNumber& n) {
  const std::string found = tallyframe::json_found::number(n);
  const size_t open = found.find('`');
  FUZZ_CHECK(open != std::string::npos && found.back() == '`', found);
  // Cuts out the text between the backticks. For "integer `5`", open is 8 and the size is 11, so
  // one character is taken from offset 9.
  const std::string text = found.substr(open + 1, found.size() - open - 2);
  JsonNumber back;
  if (n.kind == JsonNumber::Kind::kF64) {
    // The decimal point is required so that a whole-valued double cannot be mistaken for an
    // integer in a message.
    FUZZ_CHECK(starts_with(found, "floating point `") && text.find('.') != std::string::npos,
               found);
    back.kind = JsonNumber::Kind::kF64;
    back.f64 = std::strtod(text.c_str(), nullptr);
  } else {
    FUZZ_CHECK(starts_with(found, "integer `"), found);
    // Integer texts go through the classification rules again, so the kind is checked along with
    // the value.
    auto r = ref_number(text);
    FUZZ_CHECK(r.has_value(), found);
    back = *r;
  }
  FUZZ_CHECK(same_number(n, back), found + " vs " + describe(n));
}

// --- pull-mode walk with canonical output -----------------------------------------

void emit_string(std::string& out, std::string_view s, bool escape_all) {
  // Writes s as a JSON string literal. With escape_all the output is pure ASCII, but s must then
  // be valid UTF-8, because the continuation bytes are read without a bounds check.
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    auto u_escape = [&](uint32_t unit) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
    };
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      u_escape(c);
      ++i;
    } else if (c < 0x80 || !escape_all) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // Valid UTF-8 here (pull mode checked it): decode one code point.
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
      // Code points above 0xFFFF do not fit one escape and are split into a surrogate pair.
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      if (cp >= 0x10000) {
        u_escape(0xD800 + ((cp - 0x10000) >> 10));
        u_escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        u_escape(cp);
      }
      i += len;
    }
  }
  out += '"';
}

void emit_number(std::string& out, const JsonNumber& n) {
  char buf[64];
  switch (n.kind) {
    case JsonNumber::Kind::kU64:
      std::snprintf(buf, sizeof buf, "%" PRIu64, n.u64);
      break;
    case JsonNumber::Kind::kI64:
      std::snprintf(buf, sizeof buf, "%" PRId64, n.i64);
      break;
    case JsonNumber::Kind::kF64:
      // The exponent form keeps the kind: 1.0 is written as 1.00000000000000000e+00, which reads
      // back as a double, where a plain "1" would read back as an unsigned integer. Its 18
      // significant digits are enough to restore the exact double.
      std::snprintf(buf, sizeof buf, "%.17e", n.f64);
      break;
  }
  out += buf;
}

// Walks one value in pull mode and writes it as canonical text. data and size must describe the
// same bytes as the reader passed in, since the reference decoders index data with the reader's
// offsets.
struct Walker {
  const uint8_t* data;
  size_t size;
  bool check_references;  // compare strings and numbers with the reference decoders
  std::string scratch;

  std::string read_string_checked(JsonReader& r) {
    // Taken before the read moves the reader; it must be the offset of the opening quote, where
    // the reference decoder starts.
    const size_t pos = r.offset();
    const RefString ref = check_references ? ref_read_string(data, size, pos, true) : RefString{};
    try {
      const tallyframe::JsonString s = r.read_string(scratch);
      if (check_references) {
        FUZZ_CHECK(!ref.error,
                   "reader accepted a string the reference refuses: " + error_prefix(*ref.error));
        FUZZ_CHECK(s.text == ref.text, "decoded string differs from the reference");
        FUZZ_CHECK(r.offset() == ref.end, "string end differs from the reference");
        bool ascii = true;
        for (char c : s.text) ascii &= static_cast<uint8_t>(c) < 0x80;
        FUZZ_CHECK(s.ascii == ascii, "ascii flag wrong");
      }
      (void)tallyframe::json_found::string(s.text);
      // Returns an owned copy, so reading the next string into scratch cannot change a result the
      // caller still holds.
      return std::string(s.text);
    } catch (const UserError& e) {
      if (check_references) {
        FUZZ_CHECK(ref.error, "reader refused a string the reference accepts: " + e.message);
        // Both sides must fail for the same reason, not merely both fail. Including " at line "
        // makes the error text match in full.
        FUZZ_CHECK(starts_with(e.message, error_prefix(*ref.error) + " at line "),
                   e.message + " | reference: " + error_prefix(*ref.error));
      }
      // Rethrown so that pull still records the message and checks its position.
      throw;
    }
  }

  JsonNumber read_number_checked(JsonReader& r) {
    const size_t pos = r.offset();
    // Computed before the read, so it is at hand both when the reader accepts the number and when
    // it throws.
    const std::optional<size_t> end = ref_number_end(data, size, pos);
    try {
      const JsonNumber n = r.read_number();
      if (check_references) {
        FUZZ_CHECK(end && *end == r.offset(), "number end differs from the grammar");
        const std::string text(reinterpret_cast<const char*>(data) + pos, *end - pos);
        const std::optional<JsonNumber> ref = ref_number(text);
        FUZZ_CHECK(ref.has_value(), "reader accepted an out-of-range number: " + text);
        FUZZ_CHECK(same_number(n, *ref),
                   text + ": reader " + describe(n) + ", reference " + describe(*ref));
      }
      // Runs on every number read, even when the reference comparison is switched off.
      check_found_number(n);
      return n;
    } catch (const UserError& e) {
      if (check_references) {
        // If the grammar finds a number, the one permitted reason to refuse it is its range, as
        // with "1e999". If the grammar finds none, any refusal by the reader is accepted here.
        if (end) {
          const std::string text(reinterpret_cast<const char*>(data) + pos, *end - pos);
          FUZZ_CHECK(
              !ref_number(text).has_value() &&
                  starts_with(e.message, error_prefix(JsonError::kNumberOutOfRange) + " at line "),
              "reader refused the number " + text + ": " + e.message);
        }
      }
      throw;
    }
  }

  // Appends the value's canonical text to out. Members keep their input order and repeated keys
  // are written again, so a round trip also checks order and duplicates.
  void value(JsonReader& r, std::string& out, bool escape_all) {
    const int c = r.peek();
    switch (c) {
      case 'n':
        r.read_null();
        out += "null";
        return;
      case 't':
      case 'f':
        out += r.read_bool() ? "true" : "false";
        return;
      case '"':
        emit_string(out, read_string_checked(r), escape_all);
        return;
      case '[': {
        r.enter_array();
        out += '[';
        bool first = true;
        while (r.array_next(first)) {
          // No finished value ends in an opening bracket, since a string ends in its quote, so '['
          // at the back means this is the first element. In [[],1] the text before the 1 is "[[]",
          // and a comma is added.
          if (out.back() != '[') out += ',';
          value(r, out, escape_all);
        }
        r.array_end();
        out += ']';
        return;
      }
      case '{': {
        r.enter_object();
        out += '{';
        bool first = true;
        while (r.object_next_key(first)) {
          if (out.back() != '{') out += ',';
          emit_string(out, read_string_checked(r), escape_all);
          r.object_colon();
          out += ':';
          value(r, out, escape_all);
        }
        r.object_end();
        out += '}';
        return;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          emit_number(out, read_number_checked(r));
          return;
        }
        r.fail_value_start(c);
    }
  }
};

// end is the offset after the value, before any trailing whitespace, and stays 0 if the value
// itself fails. message is set only on failure.
struct Outcome {
  bool ok = false;
  std::string message;
  size_t end = 0;
};

Outcome pull(const uint8_t* data, size_t size, bool check_references, bool escape_all,
             std::string& out) {
  Outcome o;
  Walker walker{data, size, check_references, {}};
  JsonReader r(reinterpret_cast<const char*>(data), size);
  try {
    walker.value(r, out, escape_all);
    // Recorded before expect_end, so that it marks the end of the value and can be compared with
    // the end of the span from skip mode.
    o.end = r.offset();
    r.expect_end();
    o.ok = true;
  } catch (const UserError& e) {
    FUZZ_CHECK(e.kind == tallyframe::ErrorKind::kValue, e.message);
    check_position(e.message, data, size);
    // out may hold the partial text written before the failure, so it is meaningful only when ok
    // is true.
    o.message = e.message;
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  return o;
}

Outcome skip(const uint8_t* data, size_t size) {
  Outcome o;
  JsonReader r(reinterpret_cast<const char*>(data), size);
  try {
    const tallyframe::ByteSpan span = r.skip_value_span();
    o.end = span.end;
    FUZZ_CHECK(span.start <= span.end && span.end <= size, "span out of range");
    // Finds the first byte that is not JSON whitespace independently of the reader; the span must
    // start there, without the leading whitespace.
    size_t first = 0;
    while (first < size && (data[first] == ' ' || data[first] == '\t' || data[first] == '\n' ||
                            data[first] == '\r'))
      ++first;
    FUZZ_CHECK(span.start == first, "span does not start at the value");
    r.expect_end();
    o.ok = true;
  } catch (const UserError& e) {
    FUZZ_CHECK(e.kind == tallyframe::ErrorKind::kValue, e.message);
    check_position(e.message, data, size);
    o.message = e.message;
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  return o;
}

bool is_pull_only_error(const std::string& message) {
  for (JsonError e : {JsonError::kInvalidUnicode, JsonError::kLoneLeadingSurrogate,
                      JsonError::kLoneTrailingSurrogate, JsonError::kUnexpectedEndOfHexEscape,
                      JsonError::kNumberOutOfRange, JsonError::kRecursionLimitExceeded}) {
    // The " at line " suffix forces the whole error text to match, so a longer error that merely
    // begins with the same words is not let through.
    if (starts_with(message, error_prefix(e) + " at line ")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Returning -1 tells libFuzzer not to add the input to the corpus.
  if (size > kMaxInput) return -1;
  // Runs on the raw input before any parsing, so the UTF-8 check is compared on arbitrary bytes,
  // whether or not they form JSON.
  FUZZ_CHECK(tallyframe::utf8_valid(reinterpret_cast<const char*>(data), size) ==
                 ref_utf8_valid(data, size),
             "utf8_valid differs from the reference");

  std::string canonical;
  const Outcome pulled = pull(data, size, true, false, canonical);
  const Outcome skipped = skip(data, size);

  if (pulled.ok) {
    FUZZ_CHECK(skipped.ok, "skip mode refused what pull mode accepted: " + skipped.message);
    FUZZ_CHECK(skipped.end == pulled.end, "skip and pull modes end at different offsets");
  }
  if (!skipped.ok) FUZZ_CHECK(!pulled.ok, "pull mode accepted what skip mode refused");
  // Skip mode may accept more than pull mode, but only through the checks it leaves out; a syntax
  // error found by pull mode alone is a mismatch.
  if (skipped.ok && !pulled.ok) FUZZ_CHECK(is_pull_only_error(pulled.message), pulled.message);

  if (pulled.ok) {
    // Both re-serialisations read back to the same canonical text.
    for (const bool escape_all : {false, true}) {
      std::string text;
      {
        std::string discard;
        // The first pull already compared this input with the reference decoders, so this walk
        // only produces text. It has no try block, because the same bytes were read successfully
        // before.
        Walker walker{data, size, false, {}};
        JsonReader r(reinterpret_cast<const char*>(data), size);
        walker.value(r, text, escape_all);
      }
      std::string again;
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      // The text is always written back in the plain form, even when it was produced with escapes.
      // Both variants can then be compared with the one canonical text, and the escaped one also
      // proves that surrogate pairs decode to the original characters.
      const Outcome o = pull(bytes, text.size(), true, false, again);
      FUZZ_CHECK(o.ok, "re-serialised text refused: " + o.message);
      FUZZ_CHECK(again == canonical, "round trip changed the value:\n" + canonical + "\n" + again);
    }
  }
  return 0;
}
