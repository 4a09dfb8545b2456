# Run by the varno_ui_dist target: installs the locked packages when needed, then builds ui/dist.
# A lock keeps two build folders from running npm in this one source folder at the same time.
file(LOCK ${UI_DIR}/.build.lock GUARD PROCESS TIMEOUT 900)

# npm ci records what it installed in node_modules/.package-lock.json; reinstall when that is missing
# or older than the committed lock.
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc})")
  endif()
endif()

execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the interface build failed (${rc})")
endif()
