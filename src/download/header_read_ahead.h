// The downloaded model's architecture, read from the file's header on a thread of its own while the rest
// of the file still arrives (or while a file found complete is hashed), so that the installed row does not
// wait for it. The reader takes only the header's bytes, and the file only grows while it is written:
// a read that succeeds on the file as it is then gives what a read of the finished file would give. A
// read that gives none (the header not all there yet, a file that is no GGUF, or one naming none) counts
// for nothing, and the finished file is read again when the architecture is asked for.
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

  // Waits for the read, and reads the file again when that gave none (called once the file is finished):
  // the architecture it names, none when it cannot be read or names none.
  std::optional<std::string> architecture();

 private:
  const std::filesystem::path path_;
  std::optional<std::string> architecture_;  // written by the thread until joined
  std::thread thread_;                       // after path_ and architecture_: it uses them
};

}  // namespace varno
