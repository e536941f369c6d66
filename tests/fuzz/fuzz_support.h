// What the harnesses share: a check that ends the run with a reason, so that
// libFuzzer keeps the input that broke a rule.
//
// The key file harness and the whole program read and write "zindrel.cfg"
// in the current directory: run them in an empty folder (tools/fuzz.sh does).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_support {

[[noreturn]] inline void fail(const char* harness, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", harness, what.c_str());
  std::abort();
}

inline void check(bool ok, const char* harness, const std::string& what) {
  if (!ok) {
    fail(harness, what);
  }
}

} // namespace fuzz_support
