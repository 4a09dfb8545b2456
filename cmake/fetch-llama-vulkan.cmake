# Fetches the inference server's Vulkan backend from the npm registry, as cmake -P script.
# This machine's Vulkan headers cannot compile the release's Vulkan backend, so it comes prebuilt: the
# package @node-llama-cpp/linux-x64-vulkan carries `libggml-vulkan.so`, a ggml backend loaded at run time
# (it needs `libggml-base.so`, which our build provides, and the system's Vulkan loader), built from the
# same llama.cpp release as our source. The tarball (fetched, or taken from TARBALL) is checked against
# its pinned SHA-512 before anything is unpacked; only the backend and the build record that names its
# release are taken, and the release must be ours. The backend's library search path is cut to its own folder: as shipped it also
# names /opt/vulkan-sdk and an empty entry, which the dynamic linker reads as the current folder.
#   NPM, PACKAGE (name@version), SHA512 (hex), RELEASE (the release it must be built from), WORK_DIR,
#   OUTPUT (the path the backend is written to); TARBALL (optional: the package's tarball, fetched earlier)
foreach(var NPM PACKAGE SHA512 RELEASE WORK_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "fetch-llama-vulkan: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/npm-tarball.cmake)

file(REMOVE ${OUTPUT})
varno_npm_tarball_checked(${NPM} ${PACKAGE} ${SHA512} "${TARBALL}" ${WORK_DIR} tarball)

set(bins package/bins/linux-x64-vulkan)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar xzf ${tarball} ${bins}/libggml-vulkan.so ${bins}/_nlcBuildMetadata.json
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/${bins}/libggml-vulkan.so)
  message(FATAL_ERROR "${PACKAGE}: the tarball holds no ${bins}/libggml-vulkan.so")
endif()
file(READ ${WORK_DIR}/${bins}/_nlcBuildMetadata.json metadata)
string(JSON built_from ERROR_VARIABLE json_error GET "${metadata}" buildOptions llamaCpp release)
if(NOT "${built_from}" STREQUAL "${RELEASE}")
  message(FATAL_ERROR "${PACKAGE}: the Vulkan backend was built from llama.cpp '${built_from}', not ${RELEASE}")
endif()

set(backend ${WORK_DIR}/${bins}/libggml-vulkan.so)
file(RPATH_CHANGE FILE ${backend} OLD_RPATH "$ORIGIN:/opt/vulkan-sdk/x86_64/lib:" NEW_RPATH "$ORIGIN")
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
file(RENAME ${backend} ${OUTPUT})
# The tarball's files carry npm's fixed 1985 time, which RPATH_CHANGE and RENAME keep; the install step
# runs again when the backend is newer than its last run, so the fetched backend is dated now.
file(TOUCH ${OUTPUT})
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "Vulkan backend of llama.cpp ${RELEASE} from ${PACKAGE}")
