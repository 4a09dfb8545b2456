// The stored name of an attachment: the last component of a Windows-style path, or none.
#include "chat/attachment_name.h"

#include <gtest/gtest.h>

namespace varno {
namespace {

TEST(AttachmentName, KeepsLastComponentOnly) {
  struct Case {
    std::string_view name;
    std::optional<std::string> stored;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"C:\\Users\\me\\notes.txt", "notes.txt"},
      {"docs/notes.txt", "notes.txt"},
      {"/etc/passwd", "passwd"},
      {"../../etc/passwd", "passwd"},
      {"docs\\", "docs"},
      {"docs\\.\\", "docs"},
      {"a:b.txt", "b.txt"},
      {"\\\\server\\share\\dir\\r.txt", "r.txt"},
      {"\\\\?\\C:\\x\\y.bin", "y.bin"},
      {"\\\\?\\UNC\\server\\share\\z.txt", "z.txt"},
      {" spaced .txt", " spaced .txt"},
      {"star*.txt", "star*.txt"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"docs\\..", std::nullopt},
      {"C:\\", std::nullopt},
      {"C:", std::nullopt},
      {"\\", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\\\?\\C:\\", std::nullopt},
      {"\\\\.\\COM1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_file_name(c.name), c.stored) << "name: " << c.name;
  }
}

}  // namespace
}  // namespace varno
