# A depfile (Make's syntax, which Ninja reads) for a build step whose inputs are whole folders: the step's
# output depends on every file under the folders and on every folder among them, so that editing, adding
# or removing a file runs the step again, and nothing else does. Written after each run of the step, it
# always lists the folders as they are now (no glob at configure time to go stale or to re-check).
#
# varno_write_folder_depfile(DEPFILE OUTPUT FOLDERS...), or as cmake -P script with DEPFILE, OUTPUT and
# FOLDER (one folder).
function(varno_write_folder_depfile depfile output)
  set(inputs "")
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true ${folder}/*)
    list(APPEND inputs ${folder} ${entries})
  endforeach()
  list(SORT inputs)
  set(text "")
  foreach(path IN LISTS output inputs)
    # Make's escapes for the characters a path may hold.
    string(REPLACE " " "\\ " path "${path}")
    string(REPLACE "#" "\\#" path "${path}")
    string(REPLACE "$" "$$" path "${path}")
    if(text STREQUAL "")
      set(text "${path}:")
    else()
      string(APPEND text " \\\n  ${path}")
    endif()
  endforeach()
  file(WRITE ${depfile} "${text}\n")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(var DEPFILE OUTPUT FOLDER)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "folder-depfile: ${var} is not set")
    endif()
  endforeach()
  varno_write_folder_depfile(${DEPFILE} ${OUTPUT} ${FOLDER})
endif()
