# Run by the varno_ui_dist target: installs the locked packages when needed, then builds ui/dist, and
# writes DEPFILE, the interface's source folders as the step's inputs (cmake/folder-depfile.cmake).
# With NPM_CACHE (a folder holding every package of the lock) the packages come from that cache alone,
# never from the network.
# A lock keeps two build folders from running npm in this one source folder at the same time.
file(LOCK ${UI_DIR}/.build.lock GUARD PROCESS TIMEOUT 900)

# npm ci records what it installed in node_modules/.package-lock.json; reinstall when that is missing
# or older than the committed lock.
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  set(from_cache "")
  if(NPM_CACHE)
    set(from_cache --offline --cache ${NPM_CACHE})
  endif()
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund ${from_cache} WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    if(NPM_CACHE)
      message(FATAL_ERROR "npm ci failed (${rc}): is every package of ui/package-lock.json in ${NPM_CACHE}?")
    endif()
    message(FATAL_ERROR "npm ci failed (${rc})")
  endif()
endif()

execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the interface build failed (${rc})")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/folder-depfile.cmake)
varno_write_folder_depfile(${DEPFILE} ${UI_DIR}/dist/index.html ${UI_DIR}/src ${UI_DIR}/public)
