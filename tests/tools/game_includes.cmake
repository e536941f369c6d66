# Game code reaches the machine only through platform/machine.h: every quoted
# include in the game folders names a header of a game folder or that one,
# every bracketed include a standard C++ header (no SDL, no system headers).
#
# usage: cmake -DSOURCE_DIR=<the src folder> -P game_includes.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../tools/folders.cmake")
string(REPLACE ";" "|" GAME_FOLDER_PATTERN "${ZINDREL_GAME_FOLDERS}")

set(found 0)
set(faults "")
foreach(folder ${ZINDREL_GAME_FOLDERS})
  file(GLOB sources "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.h")
  foreach(source ${sources})
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      math(EXPR found "${found} + 1")
      if(line MATCHES "\"([^\"]+)\"")
        set(header "${CMAKE_MATCH_1}")
        if(header STREQUAL "platform/machine.h" OR header MATCHES "^(${GAME_FOLDER_PATTERN})/[A-Za-z0-9_]+\\.h$")
          continue()
        endif()
      elseif(line MATCHES "<([^>]+)>")
        if(CMAKE_MATCH_1 MATCHES "^[a-z_]+$")
          continue()
        endif()
      endif()
      file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
      string(APPEND faults "\n  ${name}: ${line}")
    endforeach()
  endforeach()
endforeach()

if(found EQUAL 0)
  message(FATAL_ERROR "no includes found under ${SOURCE_DIR}: is SOURCE_DIR the src folder?")
endif()
if(faults)
  message(FATAL_ERROR "game code may include only game headers, platform/machine.h and standard C++ headers:${faults}")
endif()
message(STATUS "${found} includes checked")
