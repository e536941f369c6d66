# Writes rules_fingerprint.h: a 64-bit fingerprint of the game's rules, the
# SHA-256 of every source file that what the program does comes from (the
# game's folders and the machine it runs on), each with its path. Two
# builds of the same sources have the same fingerprint; network play turns
# a peer of another fingerprint away.
#
# usage: cmake -DROOT=<source folder> -DOUT=<header> -P rules_fingerprint.cmake
include("${CMAKE_CURRENT_LIST_DIR}/folders.cmake")
zindrel_rules_sources(files "${ROOT}/src")
set(sources "")
foreach(file ${files})
  file(RELATIVE_PATH source "${ROOT}" "${file}")
  list(APPEND sources "${source}")
endforeach()
list(SORT sources)
set(all "")
foreach(source ${sources})
  file(SHA256 "${ROOT}/${source}" digest)
  string(APPEND all "${source} ${digest}\n")
endforeach()
string(SHA256 total "${all}")
string(SUBSTRING "${total}" 0 16 fingerprint)
set(text "// Made by tools/rules_fingerprint.cmake from the game's sources.\n#pragma once\n#include <cstdint>\nnamespace platform::net {\ninline constexpr uint64_t RULES_FINGERPRINT = 0x${fingerprint}ull;\n}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
