// The build's source tree as a place the program looks in: a build from source finds the inference
// server in its binaries/llama/ folder and, as the interface fallback's last choice, the interface in
// <source tree>/../src/dist. A build for packaging (VARNO_SOURCE_TREE_LOOKUPS off) has none, so that an
// installed program never looks at a folder of the machine it was built on, which another user of the
// user's machine may be able to create. This is the one place that holds the folder's path.
#pragma once

#include <filesystem>
#include <optional>

namespace varno {

// The source folder fixed at build time, or none in a build for packaging.
std::optional<std::filesystem::path> source_tree_folder();

}  // namespace varno
