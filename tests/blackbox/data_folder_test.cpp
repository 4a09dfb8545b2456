// The data folder and the database files are the user's alone: the real program on a temporary $HOME
// under the usual umask 022.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_client.h"
#include "support/varno_process.h"

namespace varno::testing {
namespace {

namespace fs = std::filesystem;

unsigned rights(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataFolder, IsTheUsersAloneAndAnOpenOneIsTightened) {
  const mode_t old_mask = ::umask(022);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing 0755 folder" : "a first start");
    TempDir home;
    if (existing) {
      fs::create_directories(home.path() / ".varno");
      ::chmod((home.path() / ".varno").c_str(), 0755);
    }
    VarnoProcess varno({"VARNO_LOG=warn"}, home.path());
    // A write, so that the engine's -wal and -shm files exist.
    const auto r = curl_request("POST", VarnoProcess::base_url() + "/api/privacy/telemetry/toggle",
                                {"Content-Type: application/json"}, R"({"enabled":false})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rights(varno.data_dir()), 0700u);
    for (const char* name : {"varno.db", "varno.db-wal", "varno.db-shm"}) {
      if (fs::exists(varno.data_dir() / name) || std::string(name) == "varno.db") {
        EXPECT_EQ(rights(varno.data_dir() / name), 0600u) << name;
      }
    }
    const bool warned = varno.stderr_text().find("tightened to 700") != std::string::npos;
    EXPECT_EQ(warned, existing) << varno.stderr_text();
  }
  ::umask(old_mask);
}

}  // namespace
}  // namespace varno::testing
