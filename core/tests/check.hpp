// A minimal test harness for the core's C++ unit tests: TEST cases register
// themselves, CHECK/CHECK_EQ record failures, main() runs every case or the ones
// named on the command line (`core_test_rle_codec encode_rows`; `--list` lists them).
//
// A table-driven test iterates `rows(table)` instead of `table`, so that a failed
// check says which row it was checking; an exception escaping a case is reported
// with its message.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <random>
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

// The table row being checked, or -1 outside rows().
inline long& current_row() {
  static long row = -1;
  return row;
}

inline void report_row() {
  if (current_row() >= 0) std::fprintf(stderr, "  in table row %ld\n", current_row());
}

// rows(table): iterates `table`, recording the index of the element in use.
template <class Table>
class Rows {
 public:
  explicit Rows(const Table& table) : table_(table) {}
  ~Rows() { current_row() = -1; }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  class Iterator {
   public:
    using Inner = decltype(std::begin(std::declval<const Table&>()));
    Iterator(Inner inner, long index) : inner_(inner), index_(index) {}
    decltype(auto) operator*() const {
      current_row() = index_;
      return *inner_;
    }
    Iterator& operator++() {
      ++inner_;
      ++index_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return inner_ != other.inner_; }

   private:
    Inner inner_;
    long index_;
  };

  Iterator begin() const { return {std::begin(table_), 0}; }
  Iterator end() const { return {std::end(table_), -1}; }

 private:
  const Table& table_;
};

template <class Table>
Rows<Table> rows(const Table& table) {
  return Rows<Table>(table);
}

// The random engine of the tests: std::mt19937's sequence with a 32-bit result type,
// so that `rng() % n` needs no casts.
using Rng = std::independent_bits_engine<std::mt19937, 32, uint32_t>;

// a == b, and element by element for vectors whose allocators differ (the engine's
// large outputs leave their elements uninitialised on resize).
template <class A, class B>
bool equal(const A& a, const B& b) {
  return a == b;
}
template <class T, class AllocatorA, class AllocatorB>
bool equal(const std::vector<T, AllocatorA>& a, const std::vector<T, AllocatorB>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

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
      ::tallyframe::testing::report_row();                                          \
      ++::tallyframe::testing::failures();                                          \
    }                                                                               \
  } while (0)

#define CHECK_EQ(a, b)                                                                     \
  do {                                                                                     \
    const auto& tf_a = (a);                                                                \
    const auto& tf_b = (b);                                                                \
    if (!::tallyframe::testing::equal(tf_a, tf_b)) {                                       \
      std::fprintf(stderr, "%s:%d: CHECK_EQ failed: %s == %s\n  left:  %s\n  right: %s\n", \
                   __FILE__, __LINE__, #a, #b, ::tallyframe::testing::show(tf_a).c_str(),  \
                   ::tallyframe::testing::show(tf_b).c_str());                             \
      ::tallyframe::testing::report_row();                                                 \
      ++::tallyframe::testing::failures();                                                 \
    }                                                                                      \
  } while (0)

namespace tallyframe::testing {

// Runs the cases named in argv (all when none is named); 2 for an unknown name.
inline int run_cases(int argc, char** argv) {
  std::vector<const Case*> selected;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0) {
      for (const Case& c : registry()) std::printf("%s\n", c.name);
      return 0;
    }
    const Case* found = nullptr;
    for (const Case& c : registry()) {
      if (std::strcmp(c.name, argv[i]) == 0) found = &c;
    }
    if (found == nullptr) {
      std::fprintf(stderr, "no test case named %s (--list lists them)\n", argv[i]);
      return 2;
    }
    selected.push_back(found);
  }
  if (argc < 2) {
    for (const Case& c : registry()) selected.push_back(&c);
  }
  for (const Case* c : selected) {
    const int before = failures();
    try {
      c->body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: unexpected exception: %s\n", c->name, e.what());
      ++failures();
    } catch (...) {
      std::fprintf(stderr, "%s: unexpected exception of a non-standard type\n", c->name);
      ++failures();
    }
    current_row() = -1;
    if (failures() != before) std::fprintf(stderr, "FAILED %s\n", c->name);
  }
  std::printf("%zu cases, %d failed checks\n", selected.size(), failures());
  return failures() == 0 ? 0 : 1;
}

}  // namespace tallyframe::testing

// Include in exactly one place per test executable, after the TEST cases.
#define TEST_MAIN() \
  int main(int argc, char** argv) { return ::tallyframe::testing::run_cases(argc, argv); }
