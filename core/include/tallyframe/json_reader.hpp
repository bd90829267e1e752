// JsonReader: the one JSON reader of the project, a pull cursor over an
// in-memory byte slice. Every consumer drives it: the Python value builder, the
// syntax-only check, span capture and the compact store's record reader.
//
// States. The reader is nothing but a cursor into [data, data + size) plus a
// nesting budget; it keeps no stack of its own in pull mode, the caller's
// control flow is the stack. Between calls the cursor stands in one of these
// places, and the calls listed move it on:
//
//   before a value      peek() skips whitespace and shows the value's first byte;
//                       read_null/read_bool/read_number/read_string consume a
//                       scalar, enter_array/enter_object consume an opening
//                       bracket (one nesting level), skip_value consumes any
//                       value without building it.
//   inside an array     array_next(first) consumes the separating comma and
//                       answers whether an element follows (the cursor is then
//                       before it) or the closing bracket is next; array_end
//                       consumes the bracket and returns the nesting level.
//   inside an object    object_next_key(first) likewise stops before a key's
//                       opening quote; read_string reads the key, object_colon
//                       consumes the colon (the cursor is then before the value);
//                       object_end closes the object.
//   after the document  expect_end() accepts only whitespace.
//
// Skip mode (skip_value) is a small state machine of its own: it keeps the open
// containers in a growable byte vector, so it has no nesting limit, and it checks
// the complete grammar without decoding strings, checking UTF-8 or converting
// numbers. Pull mode checks strings fully (escapes, UTF-8, surrogate pairs) and
// counts nesting against its budget (128 by default: 127 levels are allowed).
//
// Positions. Offsets are relative to `data`, so a reader created over a whole
// snapshot but started at some offset reports positions in the snapshot. Errors
// are UserError{kValue, "<description> at line L column C"}. Line is 1-based;
// column counts the bytes of that line up to and including the byte at which the
// error was found. Errors are found either at the next unread byte (a byte that
// was looked at: "peek" position) or at the last byte consumed ("here"); at the
// end of input both give the column of the last byte, so empty input is column 0.
// Positions are computed only when an error is raised; the hot paths never count
// lines.
//
// Checkpoints. A reader created on a thread with a checkpoint function
// (checkpoint.hpp) calls it about every kCheckpointBytes of input, between array
// elements, object members and the values of skip mode; without one, the test
// against the next checkpoint position never succeeds.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tallyframe/checkpoint.hpp"

namespace tallyframe {

// The descriptions the reader reports, one per way a document can be wrong.
enum class JsonError : uint8_t {
  kEofWhileParsingList,       // "EOF while parsing a list"
  kEofWhileParsingObject,     // "EOF while parsing an object"
  kEofWhileParsingString,     // "EOF while parsing a string"
  kEofWhileParsingValue,      // "EOF while parsing a value"
  kExpectedColon,             // "expected `:`"
  kExpectedListCommaOrEnd,    // "expected `,` or `]`"
  kExpectedObjectCommaOrEnd,  // "expected `,` or `}`"
  kExpectedIdent,             // "expected ident": a malformed true, false or null
  kExpectedValue,             // "expected value"
  kInvalidEscape,             // "invalid escape"
  kInvalidNumber,             // "invalid number"
  kNumberOutOfRange,          // "number out of range": the nearest double is infinite
  kInvalidUnicode,            // "invalid unicode code point": string bytes are not UTF-8
  kControlCharacter,          // "control character (\u0000-\u001F) found while parsing a string"
  kKeyMustBeAString,          // "key must be a string"
  kLoneLeadingSurrogate,      // "lone leading surrogate in hex escape"
  kLoneTrailingSurrogate,     // "lone trailing surrogate in hex escape": \uDC00-\uDFFF first
  kUnexpectedEndOfHexEscape,  // "unexpected end of hex escape"
  kTrailingComma,             // "trailing comma"
  kTrailingCharacters,        // "trailing characters"
  kRecursionLimitExceeded,    // "recursion limit exceeded"
};

const char* json_error_text(JsonError error);

// A JSON number as classified by the reader: an integer literal that fits u64
// (no sign) or i64 (with a minus, magnitude 1 to 2^63), else the nearest double.
// `-0` is the double -0.0.
struct JsonNumber {
  enum class Kind : uint8_t { kU64, kI64, kF64 };
  Kind kind;
  union {
    uint64_t u64;
    int64_t i64;
    double f64;
  };
  // The value as a double (integers converted to the nearest double).
  double as_double() const {
    return kind == Kind::kU64   ? static_cast<double>(u64)
           : kind == Kind::kI64 ? static_cast<double>(i64)
                                : f64;
  }
};

// A decoded string. `text` points into the document when the string had no
// escapes, else into the caller's scratch; it stays valid until the scratch is
// reused. `ascii` tells that every byte is below 0x80.
struct JsonString {
  std::string_view text;
  bool ascii;
};

// Half-open byte range [start, end) of a value's text, offsets relative to the
// reader's data.
struct ByteSpan {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// The vocabulary that names what was found in "invalid type" and "invalid value"
// messages; the only place where these words are written.
namespace json_found {
std::string null();                       // null
std::string boolean(bool value);          // boolean `true`
std::string number(const JsonNumber& n);  // integer `5`, floating point `1.5`
std::string string(std::string_view s);   // string "abc" (quoted, escaped)
std::string sequence();                   // sequence
std::string map();                        // map
}  // namespace json_found

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool utf8_valid(const char* text, size_t size);

class JsonReader {
 public:
  static constexpr int kEnd = -1;
  static constexpr uint32_t kDefaultDepth = 128;

  // A reader over data[0, size), starting at offset `start`. `depth` is the
  // nesting budget of pull mode: entering a container when only one level is left
  // fails with "recursion limit exceeded".
  JsonReader(const char* data, size_t size, size_t start = 0, uint32_t depth = kDefaultDepth)
      : begin_(reinterpret_cast<const uint8_t*>(data)),
        cur_(begin_ + start),
        end_(begin_ + size),
        checkpoint_at_(end_),
        depth_(depth) {
    if (checkpoint_installed()) advance_checkpoint(cur_);
  }

  const char* data() const { return reinterpret_cast<const char*>(begin_); }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  size_t offset() const { return static_cast<size_t>(cur_ - begin_); }
  void seek(size_t offset) { cur_ = begin_ + offset; }
  uint32_t depth_left() const { return depth_; }

  // Skips whitespace (space, tab, line feed, carriage return only) and returns the
  // next byte without consuming it, or kEnd.
  int peek() {
    while (cur_ < end_) {
      const uint8_t c = *cur_;
      if (!is_whitespace(c)) return c;
      ++cur_;
    }
    return kEnd;
  }
  // Consumes the byte that peek() returned.
  void bump() { ++cur_; }

  // --- scalars (the cursor stands at the value's first byte, as peek() showed) --
  void read_null();           // at 'n'
  bool read_bool();           // at 't' or 'f'
  JsonNumber read_number() {  // at '-' or a digit
    JsonNumber n;
    if (read_short_number(n)) [[likely]]
      return n;
    return read_number_full();
  }
  // At the value's first byte: when the text is NaN, Infinity or -Infinity (which
  // Python's json module writes for non-finite floats), consumes it, sets `value`
  // and returns true; otherwise consumes nothing and returns false.
  bool read_non_finite(double& value);
  // At the opening quote: the unescaped, UTF-8-checked text.
  JsonString read_string(std::string& scratch);
  // At the opening quote: when the string is printable ASCII without escapes,
  // consumes it and sets `out` to its text (in the document); otherwise consumes
  // nothing and returns false, and read_string does the full work.
  bool read_plain_ascii(std::string_view& out) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    const uint8_t* p = cur_ + 1;
    int stop;  // the byte that ended the scan, taken from the loaded word
    for (;;) {
      if (end_ - p < 8) {
        while (p < end_ && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
        stop = p < end_ ? *p : kEnd;
        break;
      }
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t slash = w ^ (kOnes * '\\');
      // Lowest flagged byte: a quote, a backslash, a control byte or a non-ASCII byte.
      const uint64_t flags =
          (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20)) & ~w &
          kHighs;
      const uint64_t special = flags | (w & kHighs);
      if (special) {
        const int shift = std::countr_zero(special) & ~7;
        p += shift >> 3;
        stop = static_cast<int>((w >> shift) & 0xFF);
        break;
      }
      p += 8;
    }
    if (stop != '"') return false;
    out = std::string_view(reinterpret_cast<const char*>(cur_ + 1),
                           static_cast<size_t>(p - cur_ - 1));
    cur_ = p + 1;
    return true;
  }

  // Fails for a byte that cannot start a value: "EOF while parsing a value" at
  // the end, else "expected value".
  [[noreturn]] void fail_value_start(int c);

  // --- containers --------------------------------------------------------------
  // At '[' / '{': takes one nesting level and consumes the bracket.
  void enter_array() {
    if (--depth_ == 0) fail_peek(JsonError::kRecursionLimitExceeded);
    ++cur_;
  }
  void enter_object() { enter_array(); }

  // Inside an array: true when an element follows (cursor before it; `first` is
  // cleared), false when the closing bracket is next (not consumed).
  bool array_next(bool& first) {
    if (cur_ > checkpoint_at_) [[unlikely]]
      reach_checkpoint(cur_);
    int c = peek();
    if (c == ']') return false;
    if (first) {
      if (c == kEnd) fail_peek(JsonError::kEofWhileParsingList);
      first = false;
      return true;
    }
    if (c != ',')
      fail_peek(c == kEnd ? JsonError::kEofWhileParsingList : JsonError::kExpectedListCommaOrEnd);
    ++cur_;
    c = peek();
    if (c == ']') fail_peek(JsonError::kTrailingComma);
    if (c == kEnd) fail_peek(JsonError::kEofWhileParsingValue);
    return true;
  }
  // Closes an array after its last element: returns the nesting level and
  // consumes ']'; a comma or anything else still there is an error.
  void array_end();

  // Inside an object: true when a key follows (cursor at its opening quote),
  // false when the closing brace is next (not consumed).
  bool object_next_key(bool& first) {
    if (cur_ > checkpoint_at_) [[unlikely]]
      reach_checkpoint(cur_);
    int c = peek();
    if (c == '}') return false;
    if (!first) {
      if (c != ',')
        fail_peek(c == kEnd ? JsonError::kEofWhileParsingObject
                            : JsonError::kExpectedObjectCommaOrEnd);
      ++cur_;
      c = peek();
    } else if (c == kEnd) {
      fail_peek(JsonError::kEofWhileParsingObject);
    }
    first = false;
    if (c == '"') return true;
    fail_peek(c == '}'    ? JsonError::kTrailingComma
              : c == kEnd ? JsonError::kEofWhileParsingValue
                          : JsonError::kKeyMustBeAString);
  }
  void object_colon() {
    const int c = peek();
    if (c == ':') {
      ++cur_;
      return;
    }
    fail_peek(c == kEnd ? JsonError::kEofWhileParsingObject : JsonError::kExpectedColon);
  }
  void object_end();

  // Where a consumer's own error inside a container should be reported: skips
  // whitespace and the closing bracket of the array (or a comma after an element
  // and the whitespace behind it), or the closing brace of the object, the way
  // the reader stands once the container is given up. Returns the nesting level.
  void unwind_array();
  void unwind_object();

  // Consumes one complete value in pull mode, building nothing: the checks every
  // pull-mode consumer makes (strings decoded and their UTF-8 checked, numbers
  // converted, nesting counted against the budget), with the same errors.
  void check_value();

  // --- skip mode ---------------------------------------------------------------
  // Consumes one complete value (checking its syntax only), at any depth.
  void skip_value();
  // skip_value, returning the exact byte range of the value's text.
  ByteSpan skip_value_span() {
    peek();
    const size_t start = offset();
    skip_value();
    return {start, offset()};
  }

  // After the top-level value: only whitespace may follow ("trailing characters").
  void expect_end() {
    if (peek() != kEnd) fail_peek(JsonError::kTrailingCharacters);
  }

  // --- errors ------------------------------------------------------------------
  [[noreturn]] void fail_peek(JsonError error) const;  // at the next unread byte
  [[noreturn]] void fail_here(JsonError error) const;  // at the last consumed byte
  // A consumer's own message, at the last consumed byte.
  [[noreturn]] void fail_message(std::string_view message) const;
  // "invalid type: {found}, expected {expected}" for the value at the cursor: a
  // scalar is read first (so the error stands at its last byte), a container is
  // not entered (the error stands before its bracket).
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // "invalid type: {found}, expected {expected}" for something already read.
  [[noreturn]] void fail_invalid_type(const std::string& found, std::string_view expected) const;
  // "invalid value: {found}, expected {expected}".
  [[noreturn]] void fail_invalid_value(const std::string& found, std::string_view expected) const;
  // "invalid length {n}, expected {expected}".
  [[noreturn]] void fail_invalid_length(size_t n, std::string_view expected) const;

  // " at line L column C" for a position index (bytes up to and including the
  // error byte).
  std::string position_suffix(size_t index) const;

 private:
  static bool is_whitespace(uint8_t c) {
    return c <= ' ' && ((uint64_t{1} << c) &
                        ((1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r')));
  }
  [[noreturn]] void fail_at(size_t index, std::string_view message) const;
  // The next checkpoint position: kCheckpointBytes after `from`, never past the end
  // (so that `> checkpoint_at_` stays false there).
  void advance_checkpoint(const uint8_t* from) {
    checkpoint_at_ =
        static_cast<size_t>(end_ - from) > kCheckpointBytes ? from + kCheckpointBytes : end_;
  }
  void reach_checkpoint(const uint8_t* at);
  void read_literal(const char* rest, size_t n);
  void parse_escape(std::string& out);
  uint32_t read_hex4();
  [[noreturn]] void fail_here_at(const uint8_t* p, JsonError error);
  [[noreturn]] void fail_peek_at(const uint8_t* p, JsonError error);
  const uint8_t* skip_string_at(const uint8_t* p);
  const uint8_t* skip_number_at(const uint8_t* p);
  // The usual numbers ("2868", "-3", "205.59": up to eight digits before and after
  // the point, no exponent) with sixteen bytes left, inline; false (nothing
  // consumed) for the rest, which read_number_full takes.
  bool read_short_number(JsonNumber& n);
  JsonNumber read_number_full();
  double convert_double(const uint8_t* start, bool negative);

  const uint8_t* begin_;
  const uint8_t* cur_;
  const uint8_t* end_;
  const uint8_t* checkpoint_at_;  // end_ when no checkpoint is due before the end
  uint32_t depth_;
  std::vector<uint8_t> stack_;  // open containers of skip mode
};

namespace json_detail {

inline uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Digits at the start of the eight bytes at p (8 when all are digits).
inline int leading_digits(const uint8_t* p) {
  const uint64_t w = load64(p);
  const uint64_t other = ((w + kOnes * 0x46) | (w - kOnes * 0x30)) & kHighs;
  return other ? std::countr_zero(other) >> 3 : 8;
}

constexpr uint64_t kPowersOfTen[9] = {1,      10,      100,      1000,     10000,
                                      100000, 1000000, 10000000, 100000000};

// 10^0 ... 10^22, every one exactly representable as a double.
constexpr double kExactPowersOfTen[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The value of the n <= 8 decimal digits at p, where eight bytes may be read: the
// digits, moved to the top of the word behind leading zeros, are combined in
// pairs, then fours, then all eight, by multiplications on the whole word.
inline uint64_t digits_value(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  uint64_t v = load64(p) - kOnes * '0';
  v <<= 8 * (8 - n);      // drop what follows the digits
  v = v * 10 + (v >> 8);  // byte pairs: 10 * d0 + d1
  v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  return v;
}

}  // namespace json_detail

inline bool JsonReader::read_short_number(JsonNumber& n) {
  using namespace json_detail;
  const uint8_t* p = cur_;
  const bool negative = *p == '-';
  p += negative;
  if (end_ - p < 16) return false;
  const int whole = leading_digits(p);
  if (whole == 0 || whole == 8 || (p[0] == '0' && whole > 1)) return false;
  const uint8_t after = p[whole];
  if ((after | 0x20) == 'e') return false;
  if (after != '.') {
    const uint64_t value = digits_value(p, static_cast<size_t>(whole));
    cur_ = p + whole;
    if (!negative) {
      n.kind = JsonNumber::Kind::kU64;
      n.u64 = value;
    } else if (value == 0) {
      n.kind = JsonNumber::Kind::kF64;
      n.f64 = -0.0;
    } else {
      n.kind = JsonNumber::Kind::kI64;
      n.i64 = -static_cast<int64_t>(value);
    }
    return true;
  }
  const uint8_t* f = p + whole + 1;
  const int fraction = leading_digits(f);
  if (fraction == 0 || fraction == 8 || (f[fraction] | 0x20) == 'e') return false;
  // At most sixteen digits: below 2^53 when the whole part has fewer than eight
  // (10^15 < 2^53); checked anyway. One IEEE division of two exact doubles rounds
  // to the nearest double, as the full conversion would.
  const uint64_t mantissa = digits_value(p, static_cast<size_t>(whole)) * kPowersOfTen[fraction] +
                            digits_value(f, static_cast<size_t>(fraction));
  if (mantissa > (uint64_t{1} << 53)) return false;
  const double value = static_cast<double>(mantissa) / kExactPowersOfTen[fraction];
  cur_ = f + fraction;
  n.kind = JsonNumber::Kind::kF64;
  n.f64 = negative ? -value : value;
  return true;
}

}  // namespace tallyframe
