# Our changes to the pinned llama.cpp source, as cmake -P script (run again whenever this script
# changes). The tracked files are first restored to the release as cloned, then every change is applied,
# so an edited change replaces the one before it and a removed one is undone.
#
# 1. ggml looks for its run-time backends (libggml-<name>-*.so) in the server's own folder and in the
# current folder, and loads every match it finds to ask it how well it suits the machine. The server is
# started in whatever folder the program runs in, so any such file there would run inside it. The
# current folder is dropped: backends come from the server's folder alone.
# 2. The lines that say how many layers went to the GPU, and how many bytes of weights and of KV cache
# each device holds, are printed at the server's default verbosity.
# 3. Seven of ggml's fifteen x86-64 CPU variants are built (below).
# 4. A streamed answer leaves its connection open for the next request (below).
# 5. The server reads no configuration file (below).
#   GIT: the git program; SOURCE_DIR: the llama.cpp tree (a git clone)
foreach(var GIT SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "patch-llama-source: ${var} is not set")
  endif()
endforeach()

# The release as cloned (the untracked varno-release.txt stays).
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} checkout -- . RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "patch-llama-source: git checkout in ${SOURCE_DIR} failed (${rc})")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/source-patch.cmake)

patch(ggml/src/ggml-backend-reg.cpp
  "            search_paths.push_back(cwd);\n"
  "            (void) cwd; // varno: backends are loaded from the executable's folder only\n")
# How many layers went to the GPU is logged at llama's informational level, which the server prints only
# with -lv 4 and more; the program keeps the server's output as its log, and this line belongs in it.
patch(src/llama-model.cpp
  "        LLAMA_LOG_INFO(\"%s: offloaded %d/%d layers to GPU\\n\""
  "        LLAMA_LOG(\"%s: offloaded %d/%d layers to GPU\\n\"")
# So are the buffer sizes per device (the model's weights, the KV cache): with the layer count they say
# where the model went and whether it kept within what the fit gave it.
patch(src/llama-model.cpp
  "            LLAMA_LOG_INFO(\"%s: %12s model buffer size = %8.2f MiB\\n\","
  "            LLAMA_LOG(\"%s: %12s model buffer size = %8.2f MiB\\n\",")
patch(src/llama-kv-cache.cpp
  "        LLAMA_LOG_INFO(\"%s: %10s KV buffer size = %8.2f MiB\\n\""
  "        LLAMA_LOG(\"%s: %10s KV buffer size = %8.2f MiB\\n\"")

# 3. With every CPU variant (VARNO_LLAMA_CPU_ALL_VARIANTS) ggml builds fifteen x86-64 backends, at about
# a minute and a half of one core each. Seven cover the generations that matter: the baseline, SSE4.2,
# AVX, AVX2 (Haswell on), AVX-512 (Skylake-X), AVX-512 with VBMI and VNNI (Ice Lake, which Zen 4 and
# Sapphire Rapids also take) and AVX-VNNI (Alder Lake). A processor between two of them loads the lower
# one; none loses the server.
foreach(variant IN ITEMS
    "ivybridge      SSE42 AVX F16C"
    "piledriver     SSE42 AVX F16C FMA"
    "cannonlake         SSE42 AVX F16C FMA AVX2 BMI2 AVX512 AVX512_VBMI"
    "cascadelake        SSE42 AVX F16C FMA AVX2 BMI2 AVX512 AVX512_VNNI"
    "cooperlake     SSE42 AVX F16C FMA AVX2 BMI2 AVX512 AVX512_VNNI AVX512_BF16"
    "zen4           SSE42 AVX F16C FMA AVX2 BMI2 AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16"
    "sapphirerapids SSE42 AVX F16C FMA AVX2 BMI2 AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16 AMX_TILE AMX_INT8")
  string(REGEX MATCH "^[a-z0-9]+" name "${variant}")
  patch(ggml/src/CMakeLists.txt
    "ggml_add_cpu_backend_variant(${variant})\n"
    "# varno: no ${name} variant\n")
endforeach()

# 4. The server's streamed answers end with the provider returning false once the stream is done; the HTTP
# library reads false as a cancel and closes the connection after every streamed answer, so a client that
# keeps its connection (the agent, turn after turn) finds it closed and connects anew. Once done() has
# ended the body, true lets the connection serve the next request. A failed write still returns false.
patch(tools/server/server-http.cpp
  "            return has_next;\n        };\n"
  "            return true; // varno: the body ended with done(); false would close the connection\n        };\n")

# 5. Before its command line the server applies /etc/llama.cpp/config.ini and
# ${XDG_CONFIG_HOME:-~/.config}/llama.cpp/config.ini, a file shared by every llama.cpp program the user
# runs by hand: a key, a hub repository, a projector URL or a path prefix set there would reach the
# program's server past the check of its arguments. The program gives the server all its settings.
patch(common/arg.cpp
  "    common_params_apply_system_config(params, ctx_arg.ex);\n"
  "    (void) common_params_apply_system_config; // varno: no configuration file\n")
