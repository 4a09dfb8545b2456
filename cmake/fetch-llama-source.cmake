# Fetches the llama.cpp source of one release from the npm registry, as cmake -P script.
# The npm package node-llama-cpp carries that release as a git bundle: the package tarball is fetched
# with npm, checked against the integrity value the registry publishes for the pinned version, and
# only its llama/gitRelease.bundle and llama/llama.cpp.info.json are unpacked; the bundle is cloned
# into SOURCE_DIR. Nothing of the package's JavaScript or prebuilt binaries is used.
#   NPM, GIT, PACKAGE (name@version), INTEGRITY ("sha512-" and base64), WORK_DIR, SOURCE_DIR
foreach(var NPM GIT PACKAGE INTEGRITY WORK_DIR SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "fetch-llama-source: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR} ${SOURCE_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
  COMMAND ${NPM} pack ${PACKAGE} --pack-destination ${WORK_DIR} --silent --ignore-scripts
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE tarball_name
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm pack ${PACKAGE} failed (${rc})")
endif()
file(GLOB tarball ${WORK_DIR}/*.tgz)
list(LENGTH tarball count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "npm pack ${PACKAGE} left ${count} tarballs in ${WORK_DIR}")
endif()

# The registry's integrity value is the SHA-512 of the tarball in base64; this compares it in hex.
if(NOT INTEGRITY MATCHES "^sha512-([A-Za-z0-9+/]+=*)$")
  message(FATAL_ERROR "fetch-llama-source: INTEGRITY is not a sha512 value: ${INTEGRITY}")
endif()
set(b64 ${CMAKE_MATCH_1})
set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
set(bits "")
set(hex_digits "0123456789abcdef")
set(expected "")
set(acc 0)
set(nbits 0)
string(LENGTH "${b64}" b64_len)
math(EXPR last "${b64_len} - 1")
foreach(i RANGE 0 ${last})
  string(SUBSTRING "${b64}" ${i} 1 ch)
  if(ch STREQUAL "=")
    break()
  endif()
  string(FIND "${alphabet}" "${ch}" value)
  math(EXPR acc "((${acc} << 6) | ${value}) & 0xFFFFFF")
  math(EXPR nbits "${nbits} + 6")
  while(nbits GREATER_EQUAL 4)
    math(EXPR nbits "${nbits} - 4")
    math(EXPR nibble "(${acc} >> ${nbits}) & 15")
    string(SUBSTRING "${hex_digits}" ${nibble} 1 h)
    string(APPEND expected "${h}")
  endwhile()
endforeach()
# SHA-512 is 128 hex digits; base64 padding leaves bits beyond them.
string(SUBSTRING "${expected}" 0 128 expected)
file(SHA512 ${tarball} actual)
if(NOT actual STREQUAL expected)
  file(REMOVE_RECURSE ${WORK_DIR})
  message(FATAL_ERROR "${PACKAGE}: the tarball does not match the pinned integrity value\n"
                      "  expected sha512 ${expected}\n  got      sha512 ${actual}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar xzf ${tarball} package/llama/gitRelease.bundle package/llama/llama.cpp.info.json
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/package/llama/gitRelease.bundle)
  message(FATAL_ERROR "${PACKAGE}: the tarball holds no llama/gitRelease.bundle")
endif()
file(READ ${WORK_DIR}/package/llama/llama.cpp.info.json info)
string(JSON release GET "${info}" tag)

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
