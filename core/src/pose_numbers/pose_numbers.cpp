// Keypoints straight from their text: split at commas, trim, convert.
#include "tallyframe/pose_numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "tallyframe/parse_double.hpp"

namespace tallyframe {
namespace {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

std::string_view trimmed(const char* begin, const char* end) {
  while (begin < end && is_space(*begin)) ++begin;
  while (end > begin && is_space(end[-1])) --end;
  return {begin, static_cast<size_t>(end - begin)};
}

// The JSON number grammar, exactly: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
// (from_chars alone would also take "inf", "nan", "1." or leading zeros).
bool is_json_number(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i == n || !is_digit(t[i])) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i == n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  return i == n;
}

// A coordinate token as a finite double; false sends the array to the reader.
bool convert(std::string_view t, double& value) {
  if (t == "true") {
    value = 1.0;
    return true;
  }
  if (t == "false") {
    value = 0.0;
    return true;
  }
  if (!is_json_number(t)) return false;
  // Correctly rounded, as the reader's own conversion. Out of range (overflow, or
  // underflow, which the reader turns into a signed zero) goes to the reader.
  const auto result = parse_double(t.data(), t.data() + t.size(), value);
  return result.ec == std::errc() && result.ptr == t.data() + t.size() && std::isfinite(value);
}

bool is_plain_visibility(std::string_view t) {
  if (t.empty() || t.size() > 300 || !(t[0] == '-' || is_digit(t[0]))) return false;
  return t.find_first_of("eE") == std::string_view::npos;
}

// Whether a visibility token that read_pose_numbers accepts is above 0. A plain
// one is a JSON number without exponent, so it is above 0 exactly when it has no
// sign and a digit other than 0 (at most 300 characters: neither overflow nor
// underflow can reach it); the others are true, false or converted numbers.
bool is_labelled(std::string_view t) {
  if (t == "true") return true;
  if (t == "false") return false;
  if (is_plain_visibility(t)) return t[0] != '-' && t.find_first_of("123456789") != t.npos;
  double value = 0;
  return convert(t, value) && value > 0;
}

// The powers of ten that are exact doubles.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common token in one pass: spaces, -?(0|[1-9][0-9]*)(.[0-9]+)? of at most 19
// digits, spaces, then a comma or `end`. Its value is m / 10^f with m the digits
// as an integer and f the fraction's length; with m <= 2^53 and f <= 22 both are
// exact doubles, so their one rounded quotient is the correctly rounded value, the
// reader's. Without `want_value` (a visibility, or a check only) the token is
// only scanned and `value` is left alone: the division is the costly step.
// Returns where the token stops (its comma or `end`), or null for any other
// token, which the general rules then read.
const char* scan_common(const char* p, const char* end, bool want_value, double& value,
                        bool& above_zero) {
  while (p < end && is_space(*p)) ++p;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  uint64_t m = 0;
  int digits = 0;
  int fraction = 0;
  if (*p == '0') {
    ++p;
  } else {
    for (; p < end && is_digit(*p); ++p) {
      if (++digits > 19) return nullptr;
      m = m * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    for (; p < end && is_digit(*p); ++p) {
      if (++digits > 19) return nullptr;
      m = m * 10 + static_cast<uint64_t>(*p - '0');
      ++fraction;
    }
  }
  while (p < end && is_space(*p)) ++p;
  if (p != end && *p != ',') return nullptr;
  above_zero = !negative && m != 0;
  if (want_value) {
    if (m > (uint64_t{1} << 53) || fraction > 22) return nullptr;
    const double magnitude = fraction == 0 || m == 0
                                 ? static_cast<double>(m)
                                 : static_cast<double>(m) / kExactPowers[fraction];
    value = negative ? -magnitude : magnitude;
  }
  return p;
}

}  // namespace

bool read_pose_numbers(std::string_view text, uint64_t triplets, double* out, uint8_t* labelled) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  const char* cursor = text.data() + 1;
  const char* const end = text.data() + text.size() - 1;
  const uint64_t expected = 3 * triplets;
  uint64_t token = 0;
  // An empty array holds no token (and "[ ]" one empty one, refused below).
  if (cursor == end) return expected == 0;
  for (;;) {
    if (token == expected) return false;  // more tokens than triplets allow
    const uint64_t role = token % 3;
    double common = 0;
    bool above_zero = false;
    const char* stop = scan_common(cursor, end, role != 2 && out != nullptr, common, above_zero);
    if (stop != nullptr) {
      if (role == 2) {
        if (labelled != nullptr) labelled[token / 3] = above_zero ? 1 : 0;
      } else if (out != nullptr) {
        out[2 * (token / 3) + role] = common;
      }
      ++token;
      if (stop == end) break;
      cursor = stop + 1;
      continue;
    }
    const void* found = std::memchr(cursor, ',', static_cast<size_t>(end - cursor));
    stop = found ? static_cast<const char*>(found) : end;
    const std::string_view t = trimmed(cursor, stop);
    if (role == 2 || out == nullptr) {
      // Checked only: a plain number's value is not needed.
      double ignored;
      if (!is_plain_visibility(t) && !convert(t, ignored)) return false;
      if (role == 2 && labelled != nullptr) labelled[token / 3] = is_labelled(t) ? 1 : 0;
    } else {
      double value;
      if (!convert(t, value)) return false;
      out[2 * (token / 3) + role] = value;
    }
    ++token;
    if (stop == end) break;
    cursor = stop + 1;
  }
  return token == expected;
}

}  // namespace tallyframe
