// The downloaded model's architecture, read from the file's header on a thread of its own while the rest
// of the file still arrives (or while a file found complete is hashed), so that the installed row does not
// wait for it. The reader takes only the header's bytes, and the file only grows while it is written:
// a read that succeeds on the file as it is then gives what a read of the finished file would give. A
// read that fails (the header not all there yet, or a file that is no GGUF) counts for nothing, and the
// caller reads the finished file itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace varno {

class HeaderReadAhead {
 public:
  // Starts reading the header of `path`: the file as it is from now on, never truncated again.
  explicit HeaderReadAhead(std::filesystem::path path);
  ~HeaderReadAhead();  // waits for the read
  HeaderReadAhead(const HeaderReadAhead&) = delete;
  HeaderReadAhead& operator=(const HeaderReadAhead&) = delete;

  // Waits for the read. The architecture of a header read whole (none when it names none), or nothing
  // when the read failed.
  const std::optional<std::optional<std::string>>& architecture();

 private:
  std::optional<std::optional<std::string>> architecture_;  // written by the thread until joined
  std::thread thread_;
};

// The architecture of the header of `path`, none when it cannot be read or names none.
std::optional<std::string> read_architecture(const std::filesystem::path& path);

}  // namespace varno
