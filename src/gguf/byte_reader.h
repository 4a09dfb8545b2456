// The reader's input: little-endian fields from bytes in memory or from an open file read through one
// buffer of 1 MiB with large reads. One `ByteReader` serves one read on one thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varno::gguf_detail {

static_assert(std::endian::native == std::endian::little,
              "the reader copies little-endian fields as they are");

class ByteReader {
 public:
  // Over `bytes`, which must outlive the reader.
  explicit ByteReader(std::string_view bytes);
  // Over the open file `fd` (not owned), read from its current position; `size` is its size now.
  ByteReader(int fd, uint64_t size);
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // Copies the next `n` bytes to `dst`. Throws "failed to fill whole buffer" when the input ends first.
  void read(void* dst, size_t n) {
    if (n <= static_cast<size_t>(end_ - pos_)) {
      if (n != 0) std::memcpy(dst, pos_, n);  // dst may be null for nothing
      pos_ += n;
      return;
    }
    read_slow(static_cast<unsigned char*>(dst), n);
  }

  template <typename T>
  T read_le() {
    T v;
    read(&v, sizeof v);
    return v;
  }

  // The next `n` bytes in place when they are already in memory (the pointer stays valid until the next
  // call), else nullptr and nothing is consumed.
  const unsigned char* take_in_place(size_t n) {
    if (n > static_cast<size_t>(end_ - pos_)) return nullptr;
    const unsigned char* p = pos_;
    pos_ += n;
    return p;
  }

  // Whether the input can still give `n` bytes. False means a read of `n` bytes would fail.
  bool can_give(uint64_t n) { return n <= left() || (fd_ >= 0 && can_give_after_stat(n)); }

  // The bytes the input is known to hold still (without looking at the file's size again).
  uint64_t left() const {
    uint64_t in_buffer = static_cast<uint64_t>(end_ - pos_);
    uint64_t in_file = file_size_ > file_read_ ? file_size_ - file_read_ : 0;
    return in_buffer + in_file;
  }

 private:
  void read_slow(unsigned char* dst, size_t n);
  bool can_give_after_stat(uint64_t n);
  // Reads up to `n` bytes of the file into `dst`; 0 at its end. Throws the operating system's text.
  size_t read_file(unsigned char* dst, size_t n);

  const unsigned char* pos_ = nullptr;
  const unsigned char* end_ = nullptr;
  int fd_ = -1;
  uint64_t file_size_ = 0;  // the file's size as last seen
  uint64_t file_read_ = 0;  // bytes taken from the file so far
  struct Buffer {
    unsigned char* bytes = nullptr;
    Buffer();
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
  };
  Buffer buffer_;  // empty over bytes in memory
};

}  // namespace varno::gguf_detail
