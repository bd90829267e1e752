// A minimal test harness for the core's C++ unit tests: TEST cases register
// themselves, CHECK/CHECK_EQ record failures, main() runs everything.
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace tallyframe::testing {

struct Case {
  const char* name;
  std::function<void()> body;
};

inline std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

inline int& failures() {
  static int count = 0;
  return count;
}

struct Register {
  Register(const char* name, std::function<void()> body) {
    registry().push_back({name, std::move(body)});
  }
};

template <class T>
std::string show(const T& value) {
  std::ostringstream out;
  if constexpr (std::is_integral_v<T>) {
    out << +value;
  } else if constexpr (requires { out << value; }) {
    out << value;
  } else if constexpr (requires {
                         value.begin();
                         value.end();
                       }) {
    out << "{";
    bool first = true;
    for (const auto& item : value) {
      out << (first ? "" : ", ") << show(item);
      first = false;
    }
    out << "}";
  } else {
    out << "<value>";
  }
  return out.str();
}

}  // namespace tallyframe::testing

#define TF_CONCAT_(a, b) a##b
#define TF_CONCAT(a, b) TF_CONCAT_(a, b)
#define TEST(name)                                                                \
  static void name();                                                             \
  static ::tallyframe::testing::Register TF_CONCAT(register_, name)(#name, name); \
  static void name()

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++::tallyframe::testing::failures();                                          \
    }                                                                               \
  } while (0)

#define CHECK_EQ(a, b)                                                                     \
  do {                                                                                     \
    const auto& tf_a = (a);                                                                \
    const auto& tf_b = (b);                                                                \
    if (!(tf_a == tf_b)) {                                                                 \
      std::fprintf(stderr, "%s:%d: CHECK_EQ failed: %s == %s\n  left:  %s\n  right: %s\n", \
                   __FILE__, __LINE__, #a, #b, ::tallyframe::testing::show(tf_a).c_str(),  \
                   ::tallyframe::testing::show(tf_b).c_str());                             \
      ++::tallyframe::testing::failures();                                                 \
    }                                                                                      \
  } while (0)

// Include in exactly one place per test executable, after the TEST cases.
#define TEST_MAIN()                                                                      \
  int main() {                                                                           \
    int run = 0;                                                                         \
    for (auto& c : ::tallyframe::testing::registry()) {                                  \
      int before = ::tallyframe::testing::failures();                                    \
      try {                                                                              \
        c.body();                                                                        \
      } catch (...) {                                                                    \
        std::fprintf(stderr, "%s: unexpected exception\n", c.name);                      \
        ++::tallyframe::testing::failures();                                             \
      }                                                                                  \
      if (::tallyframe::testing::failures() != before)                                   \
        std::fprintf(stderr, "FAILED %s\n", c.name);                                     \
      ++run;                                                                             \
    }                                                                                    \
    std::printf("%d cases, %d failed checks\n", run, ::tallyframe::testing::failures()); \
    return ::tallyframe::testing::failures() == 0 ? 0 : 1;                               \
  }
