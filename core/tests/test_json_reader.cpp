// JsonReader: grammar, messages with positions, number classification, strings,
// skip mode and spans.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/json_reader.hpp"

using namespace tallyframe;

namespace {

// Pull-mode walk in the way the value builder drives the reader; renders the
// value compactly so tests can compare it.
void walk(JsonReader& r, std::string& out) {
  // peek leaves the byte in place, so the read_ or enter_ call chosen below still sees the whole
  // value, first byte included.
  const int c = r.peek();
  // read_string may return text that lives in this buffer or in the document, so the text is
  // appended to out before the buffer is used again. Each level of recursion has its own buffer.
  std::string scratch;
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
      out += '"';
      out += r.read_string(scratch).text;
      out += '"';
      return;
    case '[': {
      r.enter_array();
      out += "[";
      bool first = true;
      // first is set once before the loop and handed back on each turn; it tells the reader
      // whether a comma is due before the next element.
      while (r.array_next(first)) {
        // The last byte written tells whether an element came before. A string element cannot
        // confuse this, because its rendering ends in a quote: the array holding "[" and 1 becomes
        // ["[",u1].
        if (out.back() != '[') out += ",";
        walk(r, out);
      }
      // Called only once array_next has returned false, which is the order the reader expects
      // before the array is closed.
      r.array_end();
      out += "]";
      return;
    }
    case '{': {
      r.enter_object();
      out += "{";
      bool first = true;
      // A true result means a key comes next. The key, the colon and the value must then be read
      // in that order before the next call.
      while (r.object_next_key(first)) {
        if (out.back() != '{') out += ",";
        // Keys are rendered without quotes, unlike string values, so {"a": 1} becomes {a:u1}.
        out += r.read_string(scratch).text;
        out += ':';
        r.object_colon();
        walk(r, out);
      }
      r.object_end();
      out += "}";
      return;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        const JsonNumber n = r.read_number();
        // The prefix records which kind the reader chose, since the digits alone would hide it: 7
        // gives u7, -7 gives i-7, and 1.5 gives an f followed by the wording that error messages
        // use for floats.
        out += n.kind == JsonNumber::Kind::kU64   ? 'u'
               : n.kind == JsonNumber::Kind::kI64 ? 'i'
                                                  : 'f';
        out += n.kind == JsonNumber::Kind::kU64   ? std::to_string(n.u64)
               : n.kind == JsonNumber::Kind::kI64 ? std::to_string(n.i64)
                                                  : json_found::number(n);
        return;
      }
      // Anything that cannot start a value ends here, the end of the input included. The peeked
      // byte is passed on so that the reader can choose between "expected value" and the EOF
      // message.
      r.fail_value_start(c);
  }
}

// Renders the whole document or returns the error text. What walk had appended before an exception
// is dropped, so a result is either a complete rendering or a string that starts with "error: ".
// expect_end runs last and refuses anything but whitespace after the value.
std::string pull(const std::string& text) {
  JsonReader r(text.data(), text.size());
  std::string out;
  try {
    walk(r, out);
    r.expect_end();
  } catch (const UserError& e) {
    return "error: " + e.message;
  }
  return out;
}

// Counterpart of pull for skip mode: the same end check and the same error prefix, but a plain
// "ok" on success, since skipping produces no value to render.
std::string skip(const std::string& text) {
  JsonReader r(text.data(), text.size());
  try {
    r.skip_value();
    r.expect_end();
  } catch (const UserError& e) {
    return "error: " + e.message;
  }
  return "ok";
}

struct Case {
  const char* input;
  const char* expected;
};

}  // namespace

TEST(pull_errors_with_positions) {
  const Case cases[] = {
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
      {"[1, 2] x", "error: trailing characters at line 1 column 8"},
      {"[1, 2]\n\n  ", "[u1,u2]"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"{\"a\": 1,}", "error: trailing comma at line 1 column 9"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\"}", "error: expected `,` or `}` at line 1 column 9"},
      {"{1: 2}", "error: key must be a string at line 1 column 2"},
      {"[", "error: EOF while parsing a list at line 1 column 1"},
      {"[1,", "error: EOF while parsing a value at line 1 column 3"},
      {"{", "error: EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "error: EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "error: EOF while parsing a value at line 1 column 5"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      {"nul", "error: EOF while parsing a value at line 1 column 3"},
      {"nulx", "error: expected ident at line 1 column 4"},
      {"tru", "error: EOF while parsing a value at line 1 column 3"},
      {"fals3", "error: expected ident at line 1 column 5"},
      {"NaN", "error: expected value at line 1 column 1"},
      {"Infinity", "error: expected value at line 1 column 1"},
      {"[1] // c", "error: trailing characters at line 1 column 5"},
      {"\xEF\xBB\xBF[]", "error: expected value at line 1 column 1"},
      {"\f[]", "error: expected value at line 1 column 1"},
      {"01", "error: invalid number at line 1 column 2"},
      {"-", "error: EOF while parsing a value at line 1 column 1"},
      {"-a", "error: invalid number at line 1 column 2"},
      {"1.", "error: EOF while parsing a value at line 1 column 2"},
      {"1.x", "error: invalid number at line 1 column 3"},
      {"1e", "error: EOF while parsing a value at line 1 column 2"},
      {"1e+x", "error: invalid number at line 1 column 4"},
      {"1e400", "error: number out of range at line 1 column 5"},
      {"[-1e400]", "error: number out of range at line 1 column 7"},
      {"\"a\\x\"", "error: invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "error: invalid escape at line 1 column 7"},
      {"\"\\u12", "error: EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "error: lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "error: lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "error: unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "error: lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "3"},
      {"\"a\nb\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column "
       "0"},
      {"\"\xFF\"", "error: invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "error: invalid unicode code point at line 1 column 5"},
      {"[\n  1,\n  x]", "error: expected value at line 3 column 3"},
      {"{\"a\":\r\n[1,\n2}", "error: expected `,` or `]` at line 3 column 2"},
  };
  // The expected text includes the position, so a reader that finds the right fault but stops a
  // byte early or late fails too.
  for (const auto& c : testing::rows(cases)) CHECK_EQ(pull(c.input), std::string(c.expected));
}

TEST(skip_mode_differs_where_it_checks_less) {
  // Skip mode does not convert numbers, decode surrogates or check UTF-8, so 1e400, lone
  // surrogates and \xFF pass. It has no wording of its own for a trailing comma: after the comma
  // in "[1,]" it wants a value and finds the bracket at column 4. A number cut short is an invalid
  // number at its last byte, where pull mode reports EOF. Control characters and unknown escapes
  // are refused in both modes.
  const Case cases[] = {
      {"[1,]", "error: expected value at line 1 column 4"},
      {"{\"a\": 1,}", "error: key must be a string at line 1 column 9"},
      {"\"\xFF\"", "ok"},
      {"\"\\uDC00\\uD800\"", "ok"},
      {"-", "error: invalid number at line 1 column 1"},
      {"1.", "error: invalid number at line 1 column 2"},
      {"1e", "error: invalid number at line 1 column 2"},
      {"1e400", "ok"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"[1, 2] x", "error: trailing characters at line 1 column 8"},
      {"[{\"a\": [1, {\"b\": null}], \"c\": \"\\\"\"}, true, false, -0.5e-3]", "ok"},
      {"{]", "error: key must be a string at line 1 column 2"},
      {"[}", "error: expected value at line 1 column 2"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
      {"{\"a\":1 2}", "error: expected `,` or `}` at line 1 column 8"},
      {"[[[", "error: EOF while parsing a list at line 1 column 3"},
      {"{\"a\":{", "error: EOF while parsing an object at line 1 column 6"},
      {"\"a\tb\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "3"},
      {"\"a\\qb\"", "error: invalid escape at line 1 column 4"},
  };
  for (const auto& c : testing::rows(cases)) CHECK_EQ(skip(c.input), std::string(c.expected));
}

TEST(nesting_limit_only_in_pull_mode) {
  // The two depths sit on either side of the limit: 127 open arrays are accepted, and the 128th
  // bracket is refused at its own column, 128.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // rfind with position 0 can match only at the start, so this is a prefix test: the rendering
  // must not begin with "error".
  CHECK(pull(ok).rfind("error", 0) != 0);
  CHECK_EQ(pull(deep), std::string("error: recursion limit exceeded at line 1 column 128"));
  // Far beyond the pull limit, to show that skip mode has none and copes with 100000 open arrays.
  // The unclosed variant below must still end in the ordinary EOF message.
  const std::string very_deep = std::string(100000, '[') + std::string(100000, ']');
  CHECK_EQ(skip(very_deep), std::string("ok"));
  CHECK_EQ(skip(std::string(100000, '[')),
           std::string("error: EOF while parsing a list at line 1 column 100000"));
}

TEST(number_classification) {
  // Integers without a sign are u64 and negative ones i64 as long as they fit; one step beyond
  // either range turns them into floats, as 18446744073709551616 shows. -0 is a float because an
  // integer zero would lose the sign. Underflow is no error: 1e-400 becomes 0.0 and keeps its
  // sign, while 1e400 is refused in the table of pull errors.
  const Case cases[] = {
      {"0", "u0"},
      {"18446744073709551615", "u18446744073709551615"},
      {"18446744073709551616", "ffloating point `18446744073709552000.0`"},
      {"-9223372036854775808", "i-9223372036854775808"},
      {"-9223372036854775809", "ffloating point `-9223372036854776000.0`"},
      {"-0", "ffloating point `-0.0`"},
      {"-0.0", "ffloating point `-0.0`"},
      {"1e-400", "ffloating point `0.0`"},
      {"-1e-400", "ffloating point `-0.0`"},
      {"1.5", "ffloating point `1.5`"},
      {"2E2", "ffloating point `200.0`"},
      {"0.1", "ffloating point `0.1`"},
      {"-7", "i-7"},
      {"123456789012345678901234567890e-10", "ffloating point `12345678901234567000.0`"},
      {"1e-7", "ffloating point `0.0000001`"},
      {"123.456e1", "ffloating point `1234.56`"},
  };
  for (const auto& c : testing::rows(cases)) CHECK_EQ(pull(c.input), std::string(c.expected));
  // Correct rounding on a hard case (halfway point in binary).
  const std::string hard = "2.2250738585072011e-308";
  // Read directly and not through pull, so that the double itself is compared and no rounding in
  // the rendering can hide a wrong last bit.
  JsonReader r(hard.data(), hard.size());
  CHECK_EQ(r.read_number().f64, 2.2250738585072011e-308);
}

// Decimals and integers of every length the short conversion takes and just beyond
// it (digit counts, the 2^53 bound, zeros, signs), read alone and padded so that both
// the inline and the full paths run: the nearest double, as strtod gives it, the
// same classification on both paths, and the cursor right after the number.
TEST(decimal_conversion_matches_strtod) {
  // The fixed seed gives the same literals on every run, so a reported mismatch can be reproduced.
  std::mt19937_64 rng(7);
  // With leading set, a number of two or more digits starts with 1 to 9, because JSON refuses a
  // leading zero; a single digit may be 0. Fractions pass false, since 0.05 is valid.
  auto digits = [&](size_t n, bool leading) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
      out += static_cast<char>('0' + (i == 0 && leading && n > 1 ? 1 + rng() % 9 : rng() % 10));
    return out;
  };
  // Several of these sit on rounding edges. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and goes to the even neighbour 9007199254740992. 4503599627370497.5 is halfway as
  // well, since doubles just above 2^52 are one apart, and goes to 4503599627370498.
  std::vector<std::string> literals = {"9007199254740992.0",
                                       "9007199254740993.0",
                                       "0.0",
                                       "-0.5",
                                       "4503599627370497.5",
                                       "0.30000000000000004",
                                       "123456789.12345678",
                                       "1.7976931348623157",
                                       "0.0000000000000000000001",
                                       "-123.45"};
  for (int i = 0; i < 200000; ++i) {
    // Up to 12 digits before the point and 14 after it: 26 digits at most, well past the 15 or so
    // that a double holds exactly, so both short and long literals come up.
    const size_t whole = 1 + rng() % 12, fraction = 1 + rng() % 14;
    std::string literal = rng() % 4 == 0 ? "-" : "";
    literal += digits(whole, true);
    literal += '.';
    literal += digits(fraction, false);
    literals.push_back(literal);
  }
  // Integers of 1 to 16 digits, about a quarter of them negative. A single 0 after a minus gives
  // -0, which must come back as a float with its sign.
  for (size_t i = 0; i < 40000; ++i) {
    std::string literal = rng() % 4 == 0 ? "-" : "";
    literal += digits(1 + rng() % 16, true);
    literals.push_back(literal);
  }
  for (const char* literal : {"-0", "0", "-0.0", "7", "-7", "12345678", "99999999", "0.5"})
    literals.push_back(literal);
  // Mismatches are counted and checked once at the end, and only the first five are printed; a
  // broken conversion would otherwise flood the log with some of the 480000 readings.
  int wrong = 0;
  for (const std::string& literal : literals) {
    // Alone (too short for the inline path) and with room after it (inline when short).
    JsonNumber first{};
    // Cleared for each literal, so that the padded reading is compared with the reading of the
    // same literal alone and never with the previous literal.
    bool first_set = false;
    for (const std::string& text : {literal, literal + ",                "}) {
      JsonReader r(text.data(), text.size());
      const JsonNumber n = r.read_number();
      const double got = n.as_double();
      // The expected value comes from the bare literal, so the padding of the second text has no
      // part in it.
      const double want = std::strtod(literal.c_str(), nullptr);
      // Comparing the bytes tells -0.0 from 0.0, which == would treat as equal. The offset must be
      // the length of the literal: the comma after it is left for the caller.
      bool same = std::memcmp(&got, &want, sizeof got) == 0 && r.offset() == literal.size();
      // Equal doubles are not enough: 7 read as an integer on one path and as a float on the other
      // would give the same as_double, so the kind has to agree too.
      if (first_set) same &= n.kind == first.kind && n.u64 == first.u64;
      first = n;
      first_set = true;
      if (!same && wrong++ < 5)
        std::fprintf(stderr, "%s: got %.17g, want %.17g\n", text.c_str(), got, want);
    }
  }
  CHECK_EQ(wrong, 0);
}

// Arrays of numbers, mostly well formed and some broken by a byte or two, against
// the grammar: skip mode accepts exactly the valid ones, and fails the others with
// the message and position of pull mode (but for a trailing comma, where skip
// mode expects a value).
TEST(skipped_number_lists_follow_the_grammar) {
  // The integer part is a lone 0 or starts with 1 to 9, and a point or an exponent needs at least
  // one digit after it. So 01, 1. and 1e are not numbers here.
  const std::string number = R"re(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)re";
  const std::regex list("\\[ *" + number + "( *, *" + number + ")* *\\] *");
  std::mt19937_64 rng(11);
  const char alphabet[] = "0123456789.-,e ]";
  int wrong = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string text = "[";
    const size_t count = 1 + rng() % 12;
    // Before the mutations each list is valid: to_string writes no leading zeros, and a point is
    // always followed by at least one digit.
    for (size_t k = 0; k < count; ++k) {
      if (k) text += ',';
      if (rng() % 5 == 0) text += '-';
      text += std::to_string(rng() % (rng() % 2 ? 1000 : 10));
      if (rng() % 3) {
        text += '.';
        text += std::to_string(rng() % 1000);
      }
    }
    text += ']';
    const size_t mutations = rng() % 3;
    for (size_t m = 0; m < mutations; ++m) {
      // The index starts at 1, so the opening bracket stays in place. It can reach the last byte,
      // so the closing bracket may be overwritten; an insertion goes in front of the chosen byte
      // and never after the closing bracket.
      const size_t at = 1 + rng() % (text.size() - 1);
      // The array ends in a terminating NUL, which the - 1 keeps out of the draw.
      if (rng() % 2)
        text[at] = alphabet[rng() % (sizeof alphabet - 1)];
      else
        text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
    }
    const bool valid = std::regex_match(text, list);
    // Both start as "ok" and are overwritten only when a reader throws, so "ok" means the whole
    // text was accepted.
    std::string skip_error = "ok", pull_error = "ok";
    JsonReader skipper(text.data(), text.size());
    try {
      skipper.skip_value();
      skipper.expect_end();
    } catch (const UserError& error) {
      skip_error = error.message;
    }
    JsonReader puller(text.data(), text.size());
    try {
      std::string rendered;
      walk(puller, rendered);
      puller.expect_end();
    } catch (const UserError& error) {
      pull_error = error.message;
      // The one difference of skip mode that these lists meet (see above).
      if (pull_error.starts_with("trailing comma"))
        pull_error.replace(0, std::string("trailing comma").size(), "expected value");
    }
    // Skip mode leaves exponents unchecked and words an early end its own way.
    const bool comparable = text.find('e') == std::string::npos && text.back() == ']';
    // Acceptance is compared with the grammar for each text. The two messages are compared only
    // for an invalid text without an e that still ends in a bracket, as elsewhere the modes may
    // word or place the fault differently.
    if ((skip_error == "ok") != valid || (!valid && comparable && skip_error != pull_error)) {
      if (wrong++ < 5)
        std::fprintf(stderr, "%s: valid %d, skip %s, pull %s\n", text.c_str(), valid,
                     skip_error.c_str(), pull_error.c_str());
    }
  }
  CHECK_EQ(wrong, 0);
}

TEST(strings_unescape_and_share_the_document) {
  const std::string text =
      "[\"plain\", \"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\", \"\\u00e9\\uD83D\\uDE00\", \"\xC3\xA9\"]";
  JsonReader r(text.data(), text.size());
  std::string scratch;
  r.enter_array();
  bool first = true;
  CHECK(r.array_next(first));
  JsonString s = r.read_string(scratch);
  CHECK_EQ(std::string(s.text), std::string("plain"));
  CHECK(s.ascii);
  // The text begins at byte 2 of the document, after the bracket and the opening quote. The view
  // points into the document, so it is valid only as long as the document is.
  CHECK(s.text.data() == text.data() + 2);  // no copy without escapes
  CHECK(r.array_next(first));
  // All eight short escapes in one string. The result is copied at once, because the next
  // read_string uses the same scratch buffer.
  CHECK_EQ(std::string(r.read_string(scratch).text), std::string("a\"b\\c/\b\f\n\r\t"));
  CHECK(r.array_next(first));
  s = r.read_string(scratch);
  CHECK_EQ(std::string(s.text), std::string("\xC3\xA9\xF0\x9F\x98\x80"));
  // The flag describes the decoded text: the escapes in the document are pure ASCII, but what they
  // stand for is not.
  CHECK(!s.ascii);
  CHECK(r.array_next(first));
  CHECK_EQ(std::string(r.read_string(scratch).text), std::string("\xC3\xA9"));
  // After the last element array_next returns false, and only then may array_end and expect_end
  // follow.
  CHECK(!r.array_next(first));
  r.array_end();
  r.expect_end();
  // Long strings cross the word-at-a-time scanner's boundaries.
  for (size_t n = 0; n < 40; ++n) {
    const std::string body(n, 'x');
    // With 0 to 39 bytes on each side, the escape and the closing quote fall on each position
    // within a word, which a single length would not cover.
    CHECK_EQ(pull("\"" + body + "\\n" + body + "\""), "\"" + body + "\n" + body + "\"");
    // The opening quote is column 1 and the n plain bytes follow, so the control byte stands at
    // column n + 2.
    CHECK_EQ(pull("\"" + body + "\x01\""),
             "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
             "column " +
                 std::to_string(n + 2));
  }
}

TEST(plain_ascii_fast_path_declines_what_it_cannot_take) {
  for (size_t n = 0; n < 40; ++n) {
    // Only the empty tail and \x7F may be taken. DEL is ASCII and lies above the range U+0000 to
    // U+001F that JSON forbids, while an escape, a byte above 0x7F and a control character each
    // need the full string reader.
    for (const char* tail : {"", "\\n", "\xC3\xA9", "\x01", "\x7F"}) {
      std::string body(n, 'k');
      body += tail;
      std::string text(1, '"');
      text += body;
      text += "\" ";
      JsonReader r(text.data(), text.size());
      std::string_view plain;
      const bool taken = r.read_plain_ascii(plain);
      const bool expected = std::string(tail).empty() || std::string(tail) == "\x7F";
      CHECK_EQ(taken, expected);
      if (taken) {
        CHECK_EQ(std::string(plain), body);
        // The content plus both quotes: the cursor stands right behind the closing quote, before
        // the added space.
        CHECK_EQ(r.offset(), body.size() + 2);
      } else {
        // A refusal must not move the cursor, so that the caller can read the same string again
        // with read_string, which decodes it or reports the fault with its position.
        CHECK_EQ(r.offset(), size_t{0});
      }
    }
    // An unclosed string is declined with false and without an exception; the EOF message is left
    // to the full reader.
    std::string open(1, '"');  // no closing quote
    open.append(n, 'k');
    JsonReader r(open.data(), open.size());
    std::string_view plain;
    CHECK(!r.read_plain_ascii(plain));
  }
}

TEST(invalid_type_vocabulary_and_positions) {
  // fail_invalid_type reads the value at the cursor to name it in the message, and then throws.
  // The final return is reached only if it does not, and its text matches none of the expected
  // ones.
  auto type_error = [](const std::string& text) {
    JsonReader r(text.data(), text.size());
    try {
      r.fail_invalid_type("i64");
    } catch (const UserError& e) {
      return e.message;
    }
    return std::string("no error");
  };
  // For null, booleans, numbers and strings the column is that of the last byte of the value, as
  // the value has been read by the time it is reported: null ends at column 4.
  CHECK_EQ(type_error("null"), std::string("invalid type: null, expected i64 at line 1 column 4"));
  CHECK_EQ(type_error(" true"),
           std::string("invalid type: boolean `true`, expected i64 at line 1 column 5"));
  CHECK_EQ(type_error("false"),
           std::string("invalid type: boolean `false`, expected i64 at line 1 column 5"));
  CHECK_EQ(type_error("5"),
           std::string("invalid type: integer `5`, expected i64 at line 1 column 1"));
  CHECK_EQ(type_error("1.5"),
           std::string("invalid type: floating point `1.5`, expected i64 at line 1 column 3"));
  CHECK_EQ(type_error("\"a\\\"b\""),
           std::string("invalid type: string \"a\\\"b\", expected i64 at line 1 column 6"));
  // Arrays and objects are reported without being entered, so the column counts only what precedes
  // the bracket: 2 for two spaces, 0 for a document that starts with a brace.
  CHECK_EQ(type_error("  [1]"),
           std::string("invalid type: sequence, expected i64 at line 1 column 2"));
  CHECK_EQ(type_error("{}"), std::string("invalid type: map, expected i64 at line 1 column 0"));
}

TEST(spans_and_offsets) {
  const std::string text = "{\"k\": [1, 2, 2] , \"n\":  3}";
  JsonReader r(text.data(), text.size());
  std::string scratch;
  r.enter_object();
  bool first = true;
  CHECK(r.object_next_key(first));
  r.read_string(scratch);
  r.object_colon();
  // The span is half open and leaves out the spaces around the value: here it starts at byte 6,
  // the bracket, and ends at byte 15, just after the closing one.
  const ByteSpan span = r.skip_value_span();
  CHECK_EQ(text.substr(span.start, span.end - span.start), std::string("[1, 2, 2]"));
  // A second reader positioned inside the same buffer reports document positions.
  JsonReader inner(text.data(), span.end, span.start + 1);
  // This reader starts at byte 7, on the 1 behind the bracket, but is given the buffer from its
  // beginning so that it can count positions from there.
  CHECK_EQ(inner.read_number().u64, uint64_t{1});
  try {
    // The cursor is now on the comma at byte 8, which no number can start with. The error names
    // column 9 of the document, not column 2 of the span.
    inner.read_number();
    CHECK(false);
  } catch (const UserError& e) {
    CHECK_EQ(e.message, std::string("invalid number at line 1 column 9"));
  }
}

TEST(utf8_validation) {
  CHECK(utf8_valid("", 0));
  // U+10FFFF, the highest code point there is; the next line is the first one beyond it.
  CHECK(utf8_valid("\xF4\x8F\xBF\xBF", 4));
  CHECK(!utf8_valid("\xF4\x90\x80\x80", 4));  // above U+10FFFF
  CHECK(!utf8_valid("\xC0\xAF", 2));          // overlong
  CHECK(!utf8_valid("\xE0\x80\xAF", 3));      // overlong
  CHECK(!utf8_valid("\xC3", 1));              // truncated
  // The bad byte comes after eight good ones, so a check that takes eight bytes at a time must
  // still look at the remainder.
  CHECK(!utf8_valid("abcdefgh\x80", 9));
}

TEST(mutated_documents_pull_accepts_only_what_skip_accepts) {
  // Pull mode checks strictly more than skip mode, so whatever it accepts skip
  // mode must accept too; and a document that skip mode accepts and pull mode
  // refuses must fail for one of the reasons only pull mode checks.
  const std::string seed =
      "{\"images\": [{\"id\": 1, \"file_name\": \"a\\u00e9.jpg\"}], \"annotations\": [{\"id\": 7, "
      "\"bbox\": [1.5, -2, 3e2, 0.25], \"segmentation\": [[1, 2, 3, 4]], \"iscrowd\": false, "
      "\"x\": null}]}";
  // A list of single characters without a terminating NUL, so sizeof is the number of choices and
  // needs no - 1.
  const char specials[] = {'[', ']', '{', '}', '"', ',',  ':', '\\', 'e',
                           '-', '.', '0', '1', ' ', '\n', 'u', 't',  'n'};
  testing::Rng rng(20240611);
  int both_ok = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // A truncation at 0 leaves an empty text, and the next rng() % text.size() would divide by
    // zero; the second condition ends the edits there.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      // Four kinds of edit: drop a byte, insert a character that matters to the grammar, overwrite
      // with an arbitrary byte, which can break the UTF-8, or cut off the rest of the text.
      switch (rng() % 4) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, specials[rng() % sizeof specials]);
          break;
        case 2:
          text[at] = static_cast<char>(rng() % 256);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    const std::string pulled = pull(text);
    const std::string skipped = skip(text);
    // No rendered value can start with "error: ", since walk begins each one with a quote, a
    // bracket, a brace, a kind letter, or null, true or false.
    const bool pull_ok = pulled.rfind("error: ", 0) != 0;
    if (pull_ok) {
      CHECK_EQ(skipped, std::string("ok"));
      ++both_ok;
    } else if (skipped == "ok") {
      // The complete list of reasons that only pull mode may give. A new check in pull mode that
      // skip mode lacks has to be added here, or this test fails.
      const bool pull_only = pulled.find("invalid unicode code point") != std::string::npos ||
                             pulled.find("surrogate") != std::string::npos ||
                             pulled.find("number out of range") != std::string::npos ||
                             pulled.find("recursion limit exceeded") != std::string::npos;
      if (!pull_only) std::fprintf(stderr, "pull refused %s: %s\n", text.c_str(), pulled.c_str());
      CHECK(pull_only);
    }
  }
  // Keeps the test from passing on nothing: if nearly all edits broke the document, the comparison
  // above would hardly ever run.
  CHECK(both_ok > 100);
}

TEST_MAIN()
