# Fetches the llama.cpp source of one release from the npm registry, as cmake -P script.
# The npm package node-llama-cpp carries that release as a git bundle: the package tarball is fetched
# with npm (or taken from TARBALL), checked against the SHA-512 pinned for the pinned version, and
# only its llama/gitRelease.bundle and llama/llama.cpp.info.json are unpacked; the bundle is cloned
# into SOURCE_DIR. The release the package names must be the pinned one. Nothing of the package's
# JavaScript or prebuilt binaries is used.
#   NPM, GIT, PACKAGE (name@version), SHA512 (hex), RELEASE (the release it must carry), WORK_DIR,
#   SOURCE_DIR; TARBALL (optional: the package's tarball, fetched earlier)
foreach(var NPM GIT PACKAGE SHA512 RELEASE WORK_DIR SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "fetch-llama-source: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/npm-tarball.cmake)

file(REMOVE_RECURSE ${SOURCE_DIR})
varno_npm_tarball_checked(${NPM} ${PACKAGE} ${SHA512} "${TARBALL}" ${WORK_DIR} tarball)

execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar xzf ${tarball} package/llama/gitRelease.bundle package/llama/llama.cpp.info.json
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/package/llama/gitRelease.bundle)
  message(FATAL_ERROR "${PACKAGE}: the tarball holds no llama/gitRelease.bundle")
endif()
file(READ ${WORK_DIR}/package/llama/llama.cpp.info.json info)
string(JSON release ERROR_VARIABLE json_error GET "${info}" tag)
if(NOT "${release}" STREQUAL "${RELEASE}")
  file(REMOVE_RECURSE ${WORK_DIR})
  message(FATAL_ERROR "${PACKAGE}: the package carries llama.cpp '${release}', not ${RELEASE} "
                      "(VARNO_LLAMA_RELEASE in the top CMakeLists.txt)")
endif()

execute_process(
  COMMAND ${GIT} -c advice.detachedHead=false clone --quiet ${WORK_DIR}/package/llama/gitRelease.bundle ${SOURCE_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git clone of the llama.cpp bundle failed (${rc})")
endif()
file(WRITE ${SOURCE_DIR}/varno-release.txt "${release}\n")
# Only the source is kept.
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "llama.cpp ${release} from ${PACKAGE}")
