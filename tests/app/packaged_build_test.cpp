// A build for packaging (VARNO_SOURCE_TREE_LOOKUPS off) looks in no source tree: the program's lookups,
// compiled here without the source tree's folder as such a build compiles them, look for the inference
// server beside the program and then through the variable and the search path alone, and for the
// interface in VARNO_UI_DIR and beside the program alone, with VARNO_ROOT still the user's to set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/static_ui.h"
#include "platform/source_tree.h"
#include "runtime/server_command.h"
#include "support/temp_home.h"

namespace varno {
namespace {

// Unsets the variables a lookup reads for the test's length.
class WithoutVariables {
 public:
  explicit WithoutVariables(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  ~WithoutVariables() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(PackagedBuild, LooksInNoSourceTree) {
  WithoutVariables unset({"VARNO_UI_DIR", "VARNO_ROOT", "VARNO_LLAMA_SERVER"});
  EXPECT_EQ(source_tree_folder(), std::nullopt);

  const ServerLocation server = current_server_location();
  EXPECT_EQ(server.source_dir, std::nullopt);
  EXPECT_NE(server.exe_dir, std::nullopt);
  // Nothing beside this test program: the bare name, for the search path.
  EXPECT_EQ(locate_llama_server(server), "llama-server");

  const UiLocation ui = current_ui_location();
  EXPECT_EQ(ui.root, std::nullopt);
  EXPECT_NE(ui.exe_dir, std::nullopt);
  // No "dist" beside this test program: no folder, so the built-in page.
  EXPECT_EQ(choose_ui_dir(ui), std::nullopt);
  const auto answer = serve_static_ui("/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("Varno backend is running"), std::string::npos) << answer.body;

  // VARNO_ROOT is the user's: it still names the last choice.
  testing::TempDir root;
  ::setenv("VARNO_ROOT", root.path().c_str(), 1);
  EXPECT_EQ(choose_ui_dir(current_ui_location()), root.path() / ".." / "src" / "dist");
  ::unsetenv("VARNO_ROOT");
}

}  // namespace
}  // namespace varno
