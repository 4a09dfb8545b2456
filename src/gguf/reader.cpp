/*
 * Parses the front of a GGUF file, from a path or from bytes in memory, into a GgufFile: magic,
 * version and counts, then the metadata pairs, then the tensor records. Both entry points wrap
 * their input in a ByteReader, and a Parser pulls the fields from it in file order, so a read that
 * takes too much or too little shifts everything after it. Array counts and string lengths are
 * held against limits and against the bytes left before memory is sized by them. Input that breaks
 * a limit ends the parse with an Error, and no partial result is returned.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "base/unique_fd.h"
#include "gguf/array_builder.h"
#include "gguf/byte_reader.h"
#include "gguf/gguf.h"
#include "gguf/utf8_fault.h"
#include "platform/os_error.h"

namespace varno {
namespace {

using gguf_detail::ByteReader;

// The file starts with the bytes 47 47 55 46, which read as a little-endian number give this
// value.
constexpr uint32_t kMagic = 0x46554747;  // "GGUF"
// Room set aside for an array before its elements are read; a longer array grows as it is read.
constexpr uint64_t kArrayReserve = 10'000;
// The fewest bytes one element of an array of strings (its length) or of arrays (type and count) takes,
// and one tensor record (name length, n_dims, ggml_type, offset).
constexpr uint64_t kMinStringBytes = 8;
constexpr uint64_t kMinArrayBytes = 12;
// An empty name and no dimensions leave 8 + 4 + 4 + 8 = 24 bytes.
constexpr uint64_t kMinTensorBytes = 24;

[[noreturn]] void throw_truncated() {
  throw Error("failed to fill whole buffer");
}

class Parser {
 public:
  explicit Parser(ByteReader& in) : in_(in) {}

  GgufFile parse() {
    uint32_t magic = in_.read_le<uint32_t>();
    if (magic != kMagic) {
      char text[48];
      std::snprintf(text, sizeof text, "not a GGUF file (magic: 0x%08X)", static_cast<unsigned>(magic));
      throw Error(text);
    }
    GgufFile file;
    file.version = in_.read_le<uint32_t>();
    file.tensor_count = in_.read_le<uint64_t>();
    file.kv_count = in_.read_le<uint64_t>();

    for (uint64_t i = 0; i < file.kv_count; ++i) {
      std::string key;
      read_string(key);
      uint32_t type = in_.read_le<uint32_t>();
      // A repeated key replaces the earlier value. Depth 0 makes an array read here count as level
      // 1.
      file.metadata.insert_or_assign(std::move(key), read_value(type, 0));
    }

    if (file.tensor_count > kGgufMaxTensors) {
      throw Error("gguf tensor count " + std::to_string(file.tensor_count) + " exceeds the limit of " +
                  std::to_string(kGgufMaxTensors));
    }
    // Just the capacity is cut down to what fits; the loop still goes for the full count.
    file.tensors.reserve(fitting(file.tensor_count, kMinTensorBytes));
    for (uint64_t i = 0; i < file.tensor_count; ++i) file.tensors.push_back(read_tensor());
    return file;
  }

 private:
  // How many of `count` items of at least `min_bytes` each the rest of the input can hold.
  uint64_t fitting(uint64_t count, uint64_t min_bytes) const {
    // With 240 bytes left and 24 per item, a count of 1000 gives 10.
    return std::min(count, in_.left() / min_bytes);
  }

  // Fails unless the input still holds `count` items of `size` bytes each.
  void require(uint64_t count, uint64_t size) {
    // The division comes first because the product below could wrap: 2^61 items of 8 bytes would
    // come to 2^64, which is 0 in 64 bits.
    if (size != 0 && count > UINT64_MAX / size) throw_truncated();
    if (!in_.can_give(count * size)) throw_truncated();
  }

  // Reads a string field (64-bit length, bytes, UTF-8 check), appending its bytes to `out`.
  template <typename String>
  void read_string(String& out) {
    uint64_t len = in_.read_le<uint64_t>();
    if (len > kGgufMaxStringBytes) {
      throw Error("gguf string of " + std::to_string(len) + " bytes exceeds the limit of " +
                  std::to_string(kGgufMaxStringBytes) + " bytes");
    }
    // When the reader can hand out the bytes where they lie, they are checked before the append,
    // so a faulty string never reaches out. Null means they have to be copied.
    const unsigned char* bytes = in_.take_in_place(len);
    if (bytes == nullptr) {
      // Must come before the resize, or a length the input cannot back would size the buffer.
      require(len, 1);
      // For an array of strings, out already holds the earlier ones; this string goes after them
      // and only its own bytes are checked.
      size_t start = out.size();
      out.resize(start + len);
      in_.read(out.data() + start, len);
      bytes = reinterpret_cast<const unsigned char*>(out.data() + start);
      check_utf8(bytes, len);
      return;
    }
    check_utf8(bytes, len);
    out.append(reinterpret_cast<const char*>(bytes), len);
  }

  // Strings are checked one by one, so the index in the message counts from the start of the
  // string, not of the file.
  static void check_utf8(const unsigned char* p, size_t n) {
    gguf_detail::Utf8Fault fault;
    if (gguf_detail::find_utf8_fault(p, n, fault))
      throw Error("invalid utf8: " + gguf_detail::describe(fault));
  }

  [[noreturn]] static void throw_unsupported(uint32_t type) {
    throw Error("unsupported gguf value type: " + std::to_string(type));
  }

  // Nested arrays recurse inside read_array, so this runs once for each metadata pair. A type
  // number without a case falls out of the switch to the throw below it.
  GgufValue read_value(uint32_t type, unsigned depth) {
    switch (static_cast<GgufType>(type)) {
      case GgufType::kUint8:
        return GgufValue(in_.read_le<uint8_t>());
      case GgufType::kInt8:
        return GgufValue(in_.read_le<int8_t>());
      case GgufType::kUint16:
        return GgufValue(in_.read_le<uint16_t>());
      case GgufType::kInt16:
        return GgufValue(in_.read_le<int16_t>());
      case GgufType::kUint32:
        return GgufValue(in_.read_le<uint32_t>());
      case GgufType::kInt32:
        return GgufValue(in_.read_le<int32_t>());
      case GgufType::kFloat32:
        return GgufValue(in_.read_le<float>());
      case GgufType::kBool:
        return GgufValue(in_.read_le<uint8_t>() != 0);
      case GgufType::kString: {
        std::string s;
        read_string(s);
        return GgufValue(std::move(s));
      }
      case GgufType::kArray:
        return GgufValue(read_array(depth + 1));
      case GgufType::kUint64:
        return GgufValue(in_.read_le<uint64_t>());
      case GgufType::kInt64:
        return GgufValue(in_.read_le<int64_t>());
      case GgufType::kFloat64:
        return GgufValue(in_.read_le<double>());
    }
    throw_unsupported(type);
  }

  template <typename T>
  void read_numbers(GgufArray& array, uint64_t count) {
    // Checked before the resize, so a count larger than the input can back is refused without
    // allocating. One read then fills the whole vector, with no step per element.
    require(count, sizeof(T));
    auto& numbers = GgufArrayBuilder::numbers<T>(array);
    numbers.resize(count);
    in_.read(numbers.data(), count * sizeof(T));
  }

  // `depth` counts this array: 1 for an array that is a metadata value.
  GgufArray read_array(unsigned depth) {
    // Bounds the recursion, and with it the stack used, before anything of the deeper array is
    // read.
    if (depth > kGgufMaxArrayDepth) {
      throw Error("gguf arrays nested more than " + std::to_string(kGgufMaxArrayDepth) + " levels deep");
    }
    uint32_t type = in_.read_le<uint32_t>();
    uint64_t count = in_.read_le<uint64_t>();
    GgufArray array;
    if (count == 0) return array;  // no element, so the element type is never checked
    // Relies on kFloat64 having the highest type number: a type added above it would be refused
    // here until this bound moves. An unknown type is reported ahead of an excessive count.
    if (type > static_cast<uint32_t>(GgufType::kFloat64)) throw_unsupported(type);
    if (count > kGgufMaxArrayElements) {
      throw Error("gguf array of " + std::to_string(count) + " elements exceeds the limit of " +
                  std::to_string(kGgufMaxArrayElements) + " elements");
    }
    switch (static_cast<GgufType>(type)) {
      case GgufType::kUint8:
        read_numbers<uint8_t>(array, count);
        break;
      case GgufType::kInt8:
        read_numbers<int8_t>(array, count);
        break;
      case GgufType::kUint16:
        read_numbers<uint16_t>(array, count);
        break;
      case GgufType::kInt16:
        read_numbers<int16_t>(array, count);
        break;
      case GgufType::kUint32:
        read_numbers<uint32_t>(array, count);
        break;
      case GgufType::kInt32:
        read_numbers<int32_t>(array, count);
        break;
      case GgufType::kFloat32:
        read_numbers<float>(array, count);
        break;
      case GgufType::kUint64:
        read_numbers<uint64_t>(array, count);
        break;
      case GgufType::kInt64:
        read_numbers<int64_t>(array, count);
        break;
      case GgufType::kFloat64:
        read_numbers<double>(array, count);
        break;
      case GgufType::kBool: {
        require(count, 1);
        auto& bytes = GgufArrayBuilder::bools(array);
        bytes.resize(count);
        in_.read(bytes.data(), count);
        // The file may write true as any nonzero byte; holding it as 1 gives the same storage as
        // an array built from bool values.
        for (auto& b : bytes) b = b != 0 ? 1 : 0;
        break;
      }
      case GgufType::kString: {
        // The strings share one byte buffer, and end_string after each one marks where it stops.
        // Leaving out a call would merge two neighbours.
        auto sink = GgufArrayBuilder::strings(array);
        // With 80 bytes left, at most 10 ends are reserved, whatever the count says.
        sink.ends.reserve(std::min(kArrayReserve, fitting(count, kMinStringBytes)));
        for (uint64_t i = 0; i < count; ++i) {
          read_string(sink.bytes);
          sink.end_string();
        }
        break;
      }
      case GgufType::kArray: {
        auto& values = GgufArrayBuilder::values(array);
        values.reserve(std::min(kArrayReserve, fitting(count, kMinArrayBytes)));
        for (uint64_t i = 0; i < count; ++i) values.emplace_back(read_array(depth + 1));
        break;
      }
    }
    return array;
  }

  GgufTensorInfo read_tensor() {
    GgufTensorInfo t;
    read_string(t.name);
    t.n_dims = in_.read_le<uint32_t>();
    if (t.n_dims > kGgufMaxTensorDims) {
      throw Error("gguf tensor '" + t.name + "' has " + std::to_string(t.n_dims) +
                  " dimensions, more than the limit of " + std::to_string(kGgufMaxTensorDims));
    }
    // Zero dimensions are accepted and leave dims empty; three need 24 more bytes in the input.
    require(t.n_dims, 8);
    t.dims.resize(t.n_dims);
    in_.read(t.dims.data(), t.dims.size() * sizeof(uint64_t));
    t.ggml_type = in_.read_le<uint32_t>();
    t.offset = in_.read_le<uint64_t>();
    return t;
  }

  ByteReader& in_;
};

}  // namespace

GgufFile read_gguf_header(const std::filesystem::path& path) {
  int fd;
  // A signal can interrupt open before it finishes, so that one failure is retried.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Error(platform::system_text(errno));
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Error(platform::system_text(errno));
  // st_size is signed, so a value that is not positive is passed as 0 instead of becoming a huge
  // unsigned size.
  ByteReader in(fd, st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0);
  return Parser(in).parse();
}

// Strings are copied out of bytes while parsing, so the result does not point into it.
GgufFile parse_gguf_header(std::string_view bytes) {
  ByteReader in(bytes);
  return Parser(in).parse();
}

}  // namespace varno
