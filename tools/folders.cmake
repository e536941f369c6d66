# The folders of the source tree, named once: the build (CMakeLists.txt),
# the rules fingerprint (tools/rules_fingerprint.cmake) and the include
# fence (tests/tools/game_includes.cmake) all take them from here. Paths are
# relative to src/.

# The game: every subsystem above the machine. It builds without SDL, and
# its code includes nothing of the platform but platform/machine.h.
set(ZINDREL_GAME_FOLDERS app match display snake items input setup)
# The emulated PC that the game runs on: its two doors and its folder.
set(ZINDREL_MACHINE_PATHS platform/machine.h platform/backend.h platform/machine)
# The platform core: the machine, the host computer's services, and the
# features that every backend shares (recordings, pads).
set(ZINDREL_PLATFORM_FOLDERS platform/machine platform/host platform/replay platform/pads)

# out: the files matching pattern in each of the folders (or the file
# itself, for a path that names one) under root, as absolute paths; the
# build looks again whenever one is added or removed.
function(zindrel_files out root pattern)
  set(files "")
  set(again CONFIGURE_DEPENDS)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(again "") # a script runs once
  endif()
  foreach(path ${ARGN})
    if(IS_DIRECTORY "${root}/${path}")
      file(GLOB found ${again} "${root}/${path}/${pattern}")
      list(APPEND files ${found})
    else()
      list(APPEND files "${root}/${path}")
    endif()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# out: every source file that what the program does comes from (the game's
# folders and the machine it runs on), for the rules fingerprint.
function(zindrel_rules_sources out root)
  zindrel_files(files "${root}" "*" ${ZINDREL_GAME_FOLDERS} ${ZINDREL_MACHINE_PATHS})
  set(${out} ${files} PARENT_SCOPE)
endfunction()
