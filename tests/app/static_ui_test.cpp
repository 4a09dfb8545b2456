// The interface fallback's choice of folder, first match wins: VARNO_UI_DIR as it is, "dist" beside the
// program when it is a folder, then <root>/../src/dist unchecked; with no root (a build for packaging
// without VARNO_ROOT) no folder at all.
#include "app/static_ui.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace varno {
namespace {

namespace fs = std::filesystem;

TEST(StaticUi, TheFolderIsTheFirstChoiceThatIsThere) {
  testing::TempDir with_dist, without_dist;
  fs::create_directory(with_dist.path() / "dist");
  testing::write_file(without_dist.path() / "dist", "a file, not a folder");
  const fs::path root = "/srv/tree";
  struct Case {
    const char* name;
    UiLocation where;
    std::optional<fs::path> chosen;
  } cases[] = {
      {"the variable, unchecked", {"/nowhere/ui", with_dist.path(), root}, fs::path("/nowhere/ui")},
      {"dist beside the program", {std::nullopt, with_dist.path(), root}, with_dist.path() / "dist"},
      {"a file named dist is passed over",
       {std::nullopt, without_dist.path(), root},
       root / ".." / "src" / "dist"},
      {"no program folder", {std::nullopt, std::nullopt, root}, root / ".." / "src" / "dist"},
      {"no root: none", {std::nullopt, without_dist.path(), std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_ui_dir(c.where), c.chosen) << c.name;
}

}  // namespace
}  // namespace varno
