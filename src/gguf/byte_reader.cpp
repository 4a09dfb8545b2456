/*
 * Serves fields from memory and goes to the file when the buffer runs short. The bytes from pos_
 * up to end_ are the unread ones; read_slow uses them up first, then reads on. Over bytes in
 * memory there is no file, so running short throws at once.
 */
#include "gguf/byte_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "gguf/gguf.h"
#include "gguf/kept_memory.h"
#include "platform/os_error.h"

namespace varno::gguf_detail {
namespace {

[[noreturn]] void throw_truncated() {
  throw Error("failed to fill whole buffer");
}

}  // namespace

ByteReader::Buffer::Buffer() = default;

ByteReader::Buffer::~Buffer() {
  if (bytes != nullptr) give_back_memory(bytes, kGgufReadBufferBytes);
}

ByteReader::ByteReader(std::string_view bytes)
    : pos_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(pos_ + bytes.size()) {}

ByteReader::ByteReader(int fd, uint64_t size) : fd_(fd), file_size_(size) {
  buffer_.bytes = static_cast<unsigned char*>(take_memory(kGgufReadBufferBytes));
  pos_ = end_ = buffer_.bytes;
}

bool ByteReader::can_give_after_stat(uint64_t n) {
  // The file may still be growing (another task writing it): look at its size once more.
  struct stat st {};
  // When fstat fails, the size last seen stays in use.
  if (::fstat(fd_, &st) == 0 && st.st_size >= 0) file_size_ = static_cast<uint64_t>(st.st_size);
  return n <= left();
}

size_t ByteReader::read_file(unsigned char* dst, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, dst, n);
    if (got >= 0) {
      file_read_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
    // A read that a signal interrupted is tried again.
    if (errno != EINTR) throw Error(platform::system_text(errno));
  }
}

void ByteReader::read_slow(unsigned char* dst, size_t n) {
  size_t have = static_cast<size_t>(end_ - pos_);
  if (have > 0) std::memcpy(dst, pos_, have);
  dst += have;
  n -= have;
  // The direct path below leaves the buffer unfilled, so without this the bytes just copied would
  // be handed out twice.
  pos_ = end_;
  if (fd_ < 0) throw_truncated();

  if (n >= kGgufReadBufferBytes) {
    // A field at least as large as the buffer goes straight to its destination.
    while (n > 0) {
      size_t got = read_file(dst, n);
      if (got == 0) throw_truncated();
      dst += got;
      n -= got;
    }
    return;
  }

  unsigned char* buf = buffer_.bytes;
  size_t filled = 0;
  while (filled < n) {
    // Asks for all the room left, not just n, so later fields come from memory: with n = 8 and
    // 4096 bytes got, 4088 stay unread.
    size_t got = read_file(buf + filled, kGgufReadBufferBytes - filled);
    if (got == 0) throw_truncated();
    filled += got;
  }
  std::memcpy(dst, buf, n);
  pos_ = buf + n;
  end_ = buf + filled;
}

}  // namespace varno::gguf_detail
