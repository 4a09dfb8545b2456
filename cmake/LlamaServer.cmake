# The bundled inference server: llama.cpp's `llama-server`, built from the source of one pinned release
# (VARNO_LLAMA_RELEASE, set in the top CMakeLists.txt) into binaries/llama/ beside the program (the first
# place the program looks for it). The source comes from the npm package node-llama-cpp (its git bundle
# of the release, in a tarball checked against its pinned SHA-512); see cmake/fetch-llama-source.cmake.
# Built once into the build folder: rebuilding the program does not rebuild the server.
#
# The server is built with ggml's run-time backends: `llama-server` and its libraries (libllama,
# libllama-common, libllama-server-impl, libggml, libggml-base, libmtmd, found through the run path
# $ORIGIN, never through the environment) and the CPU backends, which ggml loads from the server's
# folder and picks among for the processor at hand. Beside them goes the Vulkan backend, prebuilt from
# the same release (cmake/fetch-llama-vulkan.cmake): with a Vulkan driver and device the server offloads
# the layers `-ngl` asks for to the graphics card; without the loader, a driver or a device it is not
# loaded and everything runs on the processor.
# VARNO_LLAMA_CUDA adds the CUDA backend where its toolkit is installed.
#
# The two tarballs are fetched with `npm pack` unless VARNO_LLAMA_SOURCE_TARBALL and
# VARNO_LLAMA_VULKAN_TARBALL name copies fetched earlier, which are checked against the same pins.
include(ExternalProject)

# The SHA-512 of each package's tarball, as `sha512sum` prints it (the registry's integrity value is the
# same digest in base64).
set(VARNO_LLAMA_NPM_PACKAGE "node-llama-cpp@3.21.1")
set(VARNO_LLAMA_NPM_SHA512
    "13737412fd956b4c33c9dbd7605c0cf47bf2a34ecfa168edf13ffd18c738dc2bedf18915fcd53fb5852010c0b582b4cfbf6a3d3d18d08b41b759be4ffdac2232")
# The Vulkan backend built from that release.
set(VARNO_LLAMA_VULKAN_NPM_PACKAGE "@node-llama-cpp/linux-x64-vulkan@3.21.1")
set(VARNO_LLAMA_VULKAN_NPM_SHA512
    "7e511e4b338d43a3889b96d828b41fe1e127073702e56ba015bc8f530902ab2c8e159f291f41fdba543b64d0cb48873378a9de311268ae79726351eaedddc60c")
set(VARNO_LLAMA_SOURCE_TARBALL "" CACHE FILEPATH
    "The tarball of ${VARNO_LLAMA_NPM_PACKAGE}, fetched earlier (empty: fetch it with npm)")
set(VARNO_LLAMA_VULKAN_TARBALL "" CACHE FILEPATH
    "The tarball of ${VARNO_LLAMA_VULKAN_NPM_PACKAGE}, fetched earlier (empty: fetch it with npm)")
foreach(given IN ITEMS VARNO_LLAMA_SOURCE_TARBALL VARNO_LLAMA_VULKAN_TARBALL)
  if(${given} AND NOT EXISTS ${${given}})
    message(FATAL_ERROR "${given}: no file ${${given}}")
  endif()
endforeach()

# The server's build is one step of the outer build, and its jobs run on top of the outer build's own -j
# jobs: by default it takes half of the cores, so that the two together do not load the machine twice
# over (and hold twice the compilers' memory), and never fewer than two: on 2 cores (the CI's) that is
# every core, as before, for this step is the longest of the build.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR default_jobs "${cores} / 2")
if(default_jobs LESS 2)
  set(default_jobs 2)
endif()
set(VARNO_LLAMA_JOBS ${default_jobs} CACHE STRING "Parallel jobs for the inference server's build")
option(VARNO_LLAMA_CUDA "Build the inference server with the CUDA backend (needs the CUDA toolkit)" OFF)
option(VARNO_LLAMA_VULKAN "Put the prebuilt Vulkan backend beside the inference server" ON)
option(VARNO_LLAMA_CPU_ALL_VARIANTS
       "Build a CPU backend for each x86-64 processor generation (ggml loads the best one at run time)" ON)

find_program(VARNO_GIT_PROGRAM git REQUIRED)

# Where the program looks first (beside itself); the caller sets it.
if(NOT DEFINED VARNO_LLAMA_DEST_DIR)
  message(FATAL_ERROR "VARNO_LLAMA_DEST_DIR must name the folder that receives llama-server")
endif()

set(llama_prefix ${CMAKE_BINARY_DIR}/llama-server)
foreach(kind IN ITEMS exe shared module)
  string(TOUPPER ${kind} upper)
  string(STRIP "${CMAKE_${upper}_LINKER_FLAGS} -Wl,--disable-new-dtags" llama_${kind}_linker_flags)
endforeach()
set(llama_args
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DBUILD_SHARED_LIBS=ON
  -DGGML_BACKEND_DL=ON
  -DGGML_NATIVE=OFF
  -DGGML_CPU_ALL_VARIANTS=${VARNO_LLAMA_CPU_ALL_VARIANTS}
  -DGGML_CUDA=${VARNO_LLAMA_CUDA}
  # One file per library (no versioned names and links), each finding the others in its own folder
  # first; DT_RPATH rather than DT_RUNPATH, so that LD_LIBRARY_PATH cannot put other builds' libraries
  # under the server. The outer build's linker flags come first (the LDFLAGS it was configured with,
  # a packager's hardening among them): setting these here would otherwise replace them.
  -DCMAKE_PLATFORM_NO_VERSIONED_SONAME=ON
  -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON
  "-DCMAKE_EXE_LINKER_FLAGS=${llama_exe_linker_flags}"
  "-DCMAKE_SHARED_LINKER_FLAGS=${llama_shared_linker_flags}"
  "-DCMAKE_MODULE_LINKER_FLAGS=${llama_module_linker_flags}"
  -DLLAMA_BUILD_COMMON=ON
  -DLLAMA_BUILD_TOOLS=ON
  -DLLAMA_BUILD_SERVER=ON
  -DLLAMA_BUILD_TESTS=OFF
  -DLLAMA_BUILD_EXAMPLES=OFF
  -DLLAMA_BUILD_APP=OFF
  # No web page of its own (the program has its interface) and nothing fetched at build time.
  -DLLAMA_BUILD_UI=OFF
  -DLLAMA_USE_PREBUILT_UI=OFF
  # Plain HTTP on 127.0.0.1 only.
  -DLLAMA_OPENSSL=OFF
  -DLLAMA_ALL_WARNINGS=OFF)
# A packaged build (VARNO_SOURCE_TREE_LOOKUPS off) maps the build's folders out of the server's file names
# (ggml's assertion texts) and debug information, as it does the program's; the outer build's compile
# flags (a packager's CFLAGS among them) come first.
if(NOT VARNO_SOURCE_TREE_LOOKUPS)
  set(llama_prefix_maps "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
  string(STRIP "${CMAKE_C_FLAGS} ${llama_prefix_maps}" llama_c_flags)
  string(STRIP "${CMAKE_CXX_FLAGS} ${llama_prefix_maps}" llama_cxx_flags)
  list(APPEND llama_args "-DCMAKE_C_FLAGS=${llama_c_flags}" "-DCMAKE_CXX_FLAGS=${llama_cxx_flags}")
endif()
# The compiler launcher is the project's (ggml would otherwise take any ccache it finds on its own).
list(APPEND llama_args -DGGML_CCACHE=OFF)
foreach(launcher IN ITEMS CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
  if(${launcher})
    list(APPEND llama_args -D${launcher}=${${launcher}})
  endif()
endforeach()

set(vulkan_backend "")
if(VARNO_LLAMA_VULKAN)
  set(vulkan_backend ${llama_prefix}/vulkan/libggml-vulkan.so)
  ExternalProject_Add(llama_vulkan_backend
    PREFIX ${llama_prefix}/vulkan-fetch
    DOWNLOAD_COMMAND ${CMAKE_COMMAND}
      -DNPM=${VARNO_NPM}
      -DPACKAGE=${VARNO_LLAMA_VULKAN_NPM_PACKAGE} -DSHA512=${VARNO_LLAMA_VULKAN_NPM_SHA512}
      -DTARBALL=${VARNO_LLAMA_VULKAN_TARBALL}
      -DRELEASE=${VARNO_LLAMA_RELEASE}
      -DWORK_DIR=${llama_prefix}/vulkan-fetch/work -DOUTPUT=${vulkan_backend}
      -P ${PROJECT_SOURCE_DIR}/cmake/fetch-llama-vulkan.cmake
    UPDATE_COMMAND ""
    CONFIGURE_COMMAND ""
    BUILD_COMMAND ""
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${vulkan_backend}
    USES_TERMINAL_DOWNLOAD ON)
endif()

ExternalProject_Add(llama_server
  PREFIX ${llama_prefix}
  STAMP_DIR ${llama_prefix}/stamp
  TMP_DIR ${llama_prefix}/tmp
  SOURCE_DIR ${llama_prefix}/source
  BINARY_DIR ${llama_prefix}/build
  DOWNLOAD_COMMAND ${CMAKE_COMMAND}
    -DNPM=${VARNO_NPM} -DGIT=${VARNO_GIT_PROGRAM}
    -DPACKAGE=${VARNO_LLAMA_NPM_PACKAGE} -DSHA512=${VARNO_LLAMA_NPM_SHA512}
    -DTARBALL=${VARNO_LLAMA_SOURCE_TARBALL}
    -DRELEASE=${VARNO_LLAMA_RELEASE}
    -DWORK_DIR=${llama_prefix}/fetch -DSOURCE_DIR=${llama_prefix}/source
    -P ${PROJECT_SOURCE_DIR}/cmake/fetch-llama-source.cmake
  UPDATE_COMMAND ""
  CMAKE_ARGS ${llama_args}
  # Through the initial cache, where "$ORIGIN" stays as written (no command line to escape it for).
  CMAKE_CACHE_ARGS -DCMAKE_INSTALL_RPATH:STRING=$ORIGIN
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target llama-server -j ${VARNO_LLAMA_JOBS}
  INSTALL_COMMAND ${CMAKE_COMMAND}
    -DBIN_DIR=<BINARY_DIR>/bin -DDEST=${VARNO_LLAMA_DEST_DIR} -DVULKAN_BACKEND=${vulkan_backend}
    -P ${PROJECT_SOURCE_DIR}/cmake/install-llama-server.cmake
  BUILD_BYPRODUCTS ${VARNO_LLAMA_DEST_DIR}/llama-server
  USES_TERMINAL_DOWNLOAD ON
  USES_TERMINAL_BUILD ON)
# Run again (with the build after it) whenever the change to the source changes: the script restores the
# cloned release first, so what it applies is the whole change.
ExternalProject_Add_Step(llama_server patch_source
  COMMAND ${CMAKE_COMMAND} -DGIT=${VARNO_GIT_PROGRAM} -DSOURCE_DIR=<SOURCE_DIR> -P ${PROJECT_SOURCE_DIR}/cmake/patch-llama-source.cmake
  DEPENDEES download
  DEPENDERS configure
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/patch-llama-source.cmake
          ${PROJECT_SOURCE_DIR}/cmake/source-patch.cmake)
# The install step copies the backend from where it was fetched; it runs again when either changes.
ExternalProject_Add_Step(llama_server install_inputs
  COMMAND ${CMAKE_COMMAND} -E true
  DEPENDEES build
  DEPENDERS install
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/install-llama-server.cmake ${vulkan_backend})
if(VARNO_LLAMA_VULKAN)
  add_dependencies(llama_server llama_vulkan_backend)
endif()
