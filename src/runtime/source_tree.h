// The source tree as a place to look for the inference server: a build from source leaves the server in
// its binaries/llama/ folder. A build for packaging (VARNO_SOURCE_TREE_SERVER off) has none, so that an
// installed program never looks at a folder of the machine it was built on, which another user of the
// user's machine may be able to create.
#pragma once

#include <filesystem>
#include <optional>

namespace varno {

// The source folder fixed at build time, or none in a build for packaging.
std::optional<std::filesystem::path> source_tree_folder();

}  // namespace varno
