# The one text replacement the changes to the pinned llama.cpp source are made of; included by
# cmake/patch-llama-source.cmake, which sets SOURCE_DIR.
#
# patch(FILE ORIGINAL PATCHED): replaces the one text ORIGINAL of FILE (under SOURCE_DIR) with PATCHED.
# A text that FILE holds nowhere, or more than once, fails the build: a change is made exactly where it
# was written for.
function(patch file original patched)
  set(path ${SOURCE_DIR}/${file})
  file(READ ${path} text)
  string(FIND "${text}" "${original}" at)
  if(at LESS 0)
    message(FATAL_ERROR "patch-llama-source: ${file} no longer holds the text this change replaces:\n"
                        "${original}")
  endif()
  string(LENGTH "${original}" length)
  math(EXPR after "${at} + ${length}")
  string(SUBSTRING "${text}" ${after} -1 rest)
  string(FIND "${rest}" "${original}" again)
  if(again GREATER_EQUAL 0)
    message(FATAL_ERROR "patch-llama-source: ${file} holds the text this change replaces more than once:\n"
                        "${original}")
  endif()
  string(REPLACE "${original}" "${patched}" text "${text}")
  file(WRITE ${path} "${text}")
  message(STATUS "llama.cpp: patched ${file}")
endfunction()
