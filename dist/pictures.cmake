# Draws the screenshots from the game's own screens: plays the recording
# docs/match.zrp on the headless machine, takes frames of it, and scales
# them with zindrel-picture.
#
#   cmake -DHEADLESS=... -DPICTURE=... -DRECORDING=... -DOUT=DIR -P pictures.cmake

# The moment of the recording each picture is taken from, in milliseconds.
set(SETUP_MS 1300)   # the setup screen with four computer players chosen
set(MATCH_MS 81000)  # four snakes round a loop, an item and a block

foreach(variable HEADLESS PICTURE RECORDING OUT)
  if(NOT ${variable})
    message(FATAL_ERROR "pictures.cmake needs -D${variable}=...")
  endif()
endforeach()

# frame(MS NAME): the screen at MS as OUT/NAME.png (320x200 or 640x400).
function(frame ms name)
  set(dir ${OUT}/frame-${ms})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  # The recording ends at its time limit: status 3 is its own ending.
  execute_process(COMMAND ${HEADLESS} --replay ${RECORDING} --png-every ${ms} --frames-from ${ms}
                          --frames-to ${ms} --dump-dir ${dir}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT (status EQUAL 0 OR status EQUAL 3) OR NOT EXISTS ${dir}/frame-000001.png)
    message(FATAL_ERROR "zindrel-headless made no frame at ${ms} ms (status ${status}): ${errors}")
  endif()
  file(RENAME ${dir}/frame-000001.png ${OUT}/${name}.png)
  file(REMOVE_RECURSE ${dir})
endfunction()

# scale(IN X Y W H OUT_W OUT_H OUT)
function(scale in x y w h out_w out_h out)
  execute_process(COMMAND ${PICTURE} ${OUT}/${in}.png ${x} ${y} ${w} ${h} ${out_w} ${out_h} ${OUT}/${out}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "zindrel-picture failed on ${out}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${OUT})
frame(${SETUP_MS} setup-frame)
frame(${MATCH_MS} match-frame)

# The screenshots as the window shows them: 4:3, four times as wide.
scale(match-frame 0 0 320 200 1280 960 screenshot-match.png)
scale(setup-frame 0 0 640 400 1280 960 screenshot-setup.png)
file(REMOVE ${OUT}/setup-frame.png ${OUT}/match-frame.png)
