# Puts the built inference server into its folder beside the program, as cmake -P script: `llama-server`,
# the libraries it links (found through its run path, $ORIGIN), the CPU backends and, when given, the
# Vulkan backend (both loaded by ggml from the server's folder at run time). Whatever an earlier build
# left there is removed first, so no stale backend is loaded beside the new ones.
#   BIN_DIR (the build's bin folder), DEST, VULKAN_BACKEND (optional: the fetched libggml-vulkan.so)
foreach(var BIN_DIR DEST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install-llama-server: ${var} is not set")
  endif()
endforeach()

file(GLOB stale ${DEST}/llama-server ${DEST}/lib*.so ${DEST}/lib*.so.*)
if(stale)
  file(REMOVE ${stale})
endif()
file(GLOB libraries ${BIN_DIR}/lib*.so)
if(NOT EXISTS ${BIN_DIR}/llama-server OR NOT libraries)
  message(FATAL_ERROR "install-llama-server: ${BIN_DIR} holds no llama-server and libraries")
endif()
file(COPY ${BIN_DIR}/llama-server ${libraries} DESTINATION ${DEST})
if(VULKAN_BACKEND)
  file(COPY ${VULKAN_BACKEND} DESTINATION ${DEST})
endif()
