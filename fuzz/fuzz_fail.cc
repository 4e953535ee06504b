#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_input.h"

namespace fuzz {

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace fuzz
