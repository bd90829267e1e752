// Shared helpers of the fuzz targets: a check that stops the run with a crash
// report (so libFuzzer saves the input), and the exception policy.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tallyframe/error.hpp"

namespace tallyframe::fuzz {

// A property that must hold: on failure print what and crash, so the input is
// kept as a crash artifact.
[[noreturn]] inline void violated(const char* file, int line, const char* what,
                                  const std::string& detail) {
  std::fprintf(stderr, "%s:%d: fuzz property violated: %s\n%s\n", file, line, what, detail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

// Any exception but the allowed UserError is a finding: call from a catch-all.
[[noreturn]] inline void unexpected_exception(const char* file, int line) {
  try {
    throw;
  } catch (const InternalFault& fault) {
    violated(file, line, "InternalFault", fault.message);
  } catch (const UserError& error) {
    violated(file, line, "UserError not allowed here", error.message);
  } catch (const std::exception& error) {
    violated(file, line, "std::exception", error.what());
  } catch (...) {
    violated(file, line, "unknown exception", "");
  }
}

}  // namespace tallyframe::fuzz

#define FUZZ_CHECK(cond, detail)                                                    \
  do {                                                                              \
    if (!(cond)) ::tallyframe::fuzz::violated(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
#define FUZZ_UNEXPECTED() ::tallyframe::fuzz::unexpected_exception(__FILE__, __LINE__)
