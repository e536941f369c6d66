// The version and the --version text, the same for both executables.
#pragma once

#include <string>

namespace platform {

inline constexpr const char* BUG_REPORT_ADDRESS = "team@zindrel.invalid";

// The version of this build ("1.0"), as the project's build files set it.
const char* program_version();

// What `program --version` prints (GNU form): "program (Zindrel) 1.0", the
// copyright and the licence.
std::string version_text(const char* program);

} // namespace platform
