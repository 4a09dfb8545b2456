# Runs every fuzz target over its seed folder, each input once, for the test `fuzz_seed_replay`:
#   cmake -DPROGRAMS=<folder of the targets> -DCORPUS=<fuzz/corpus> -DTARGETS=<name>,<name>...
#         [-DSEED_WRITER=<gguf_seed_writer> -DSEED_CHECK_DIR=<scratch folder>]
#         [-DENGINE_ARGS=<arguments for a fuzzer built with the engine>] -P replay_seeds.cmake
# First, with SEED_WRITER: the writer's seeds, made afresh in SEED_CHECK_DIR, must be the ones kept in
# <corpus>/gguf_header/. Then the seeds of <name>_fuzz are <corpus>/<name>/ (crash files kept there are
# replayed with them). Every target runs; a target that ends in a fault, or has no seed, fails the whole
# run with its output.
set(failed "")

if(SEED_WRITER)
  file(REMOVE_RECURSE "${SEED_CHECK_DIR}")
  execute_process(COMMAND "${SEED_WRITER}" "${SEED_CHECK_DIR}" RESULT_VARIABLE result)
  file(GLOB made RELATIVE "${SEED_CHECK_DIR}" "${SEED_CHECK_DIR}/*")
  if(NOT result STREQUAL "0" OR NOT made)
    message("gguf_seed_writer FAILED (${result})")
    list(APPEND failed gguf_seed_writer)
  endif()
  foreach(seed IN LISTS made)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${SEED_CHECK_DIR}/${seed}"
                            "${CORPUS}/gguf_header/${seed}" RESULT_VARIABLE differs)
    if(NOT differs STREQUAL "0")
      message("fuzz/corpus/gguf_header/${seed} is not what gguf_seed_writer writes: write the seeds again "
              "(fuzz/README.md)")
      list(APPEND failed gguf_seed_writer)
    endif()
  endforeach()
endif()

string(REPLACE "," ";" targets "${TARGETS}")
foreach(target IN LISTS targets)
  string(REGEX REPLACE "_fuzz$" "" seeds "${target}")
  execute_process(COMMAND "${PROGRAMS}/${target}" ${ENGINE_ARGS} "${CORPUS}/${seeds}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result STREQUAL "0")
    # The driver's count, or the fuzzer's last line ("Done N runs in ...").
    if(out STREQUAL "")
      string(REGEX MATCH "[^\n]+\n*$" out "${err}")
    endif()
    string(STRIP "${out}" out)
    message("${target}: ${out}")
  else()
    message("${target} FAILED (${result}):\n${out}${err}")
    list(APPEND failed ${target})
  endif()
endforeach()

if(failed)
  list(REMOVE_DUPLICATES failed)
  message(FATAL_ERROR "failed: ${failed}")
endif()
