// The model hub's record of one file in its large-file storage: the object id (taken as the file's
// SHA-256) and the size. One POST per call; prints and writes nothing. Runs inside the caller's task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "orvane/hub_io.h"

namespace orvane {

struct FileFacts {
  std::string sha256;  // the hub's "oid" text, unchanged
  std::uint64_t bytes = 0;
};

// POST <hub>/api/models/<repo>/paths-info/main with {"paths":[file]}. Throws varno::Error: the client's
// text, "HF paths-info <status> for <repo>/<file>", "<repo>/<file> not found on HF", "<repo>/<file> is
// not an LFS file (no checksum)", "no lfs.oid for <repo>/<file>" or "no lfs.size for <repo>/<file>".
boost::asio::awaitable<FileFacts> fetch_paths_info(const HubHttp& client, const std::string& repo,
                                                   const std::string& file);

// The checks on a paths-info answer body, as above (the JSON reader's text when it is not JSON).
FileFacts read_paths_info(const std::string& body, const std::string& repo, const std::string& file);

}  // namespace orvane
