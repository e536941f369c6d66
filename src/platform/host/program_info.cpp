// The version comes from the build (ZINDREL_VERSION), set once in the
// project's CMakeLists.txt.

#include "platform/host/program_info.h"

#ifndef ZINDREL_VERSION
#error "ZINDREL_VERSION is set by CMakeLists.txt"
#endif

namespace platform {

const char* program_version() {
  return ZINDREL_VERSION;
}

std::string version_text(const char* program) {
  return std::string(program) + " (Zindrel) " + ZINDREL_VERSION +
         "\n"
         "Copyright (C) 2026 The Zindrel Team.\n"
         "License MIT: <https://opensource.org/licenses/MIT>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

} // namespace platform
