// The program's one reader of GGUF model files: the format version, the counts, every typed metadata value
// and every tensor record, never the tensor data. Results are plain values that own all they hold (dropping
// a `GgufFile` releases everything in it, into the reader's kept memory for the next read). Reads share
// nothing else: any number may run at once on any threads; a `GgufFile` itself is safe to read from many
// threads while nobody changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "gguf/kept_memory.h"

namespace varno {

// The GGUF value types, with the numeric codes of the format.
enum class GgufType : uint32_t {
  kUint8 = 0,
  kInt8 = 1,
  kUint16 = 2,
  kInt16 = 3,
  kUint32 = 4,
  kInt32 = 5,
  kFloat32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kUint64 = 10,
  kInt64 = 11,
  kFloat64 = 12,
};

// Bounds on what a file may declare before memory is set aside for it. A file that declares more is
// refused with an error naming the bound. Below them, no room is set aside beyond what the rest of the
// file can hold: a string or array of numbers longer than that fails at once with "failed to fill whole
// buffer", as reading on would; other arrays and the tensor list reserve only what fits and grow as read.
inline constexpr uint64_t kGgufMaxStringBytes = 64ull << 20;   // one key, string value or tensor name
inline constexpr uint64_t kGgufMaxArrayElements = 1ull << 24;  // 16,777,216 elements in one array
inline constexpr unsigned kGgufMaxArrayDepth = 16;             // arrays of arrays, counting the outermost
inline constexpr uint32_t kGgufMaxTensorDims = 64;             // n_dims of one tensor (ggml writes at most 4)
inline constexpr uint64_t kGgufMaxTensors = 1ull << 20;        // 1,048,576 tensor records
inline constexpr size_t kGgufReadBufferBytes = 1u << 20;       // the reader's one buffer

class GgufValue;

// The elements of an ARRAY value, a list of `GgufValue`s that all have the same type. Only the elements
// are kept, not the declared element type: an empty array has no type. Numbers and booleans are held
// compactly and strings share one buffer, so a vocabulary of many tokens costs a few allocations.
class GgufArray {
 public:
  GgufArray() = default;
  // The array of `elements` (which should all be of one type).
  explicit GgufArray(std::vector<GgufValue> elements);

  size_t size() const;
  bool empty() const { return size() == 0; }
  // The type of every element; nothing for an empty array (or a mixed list built by hand).
  std::optional<GgufType> element_type() const;

  // Element `i` as a value (a string or nested array is copied). Requires: i < size().
  GgufValue operator[](size_t i) const;

  // The elements when they are numbers of C++ type T (uint8_t ... int64_t, float, double); else empty.
  template <typename T>
  std::span<const T> numbers() const {
    if (auto* v = std::get_if<Numbers<T>>(&storage_)) return *v;
    return {};
  }
  // Element `i` of an array of strings. Requires: element_type() is kString and i < size().
  std::string_view string_at(size_t i) const;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = GgufValue;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const GgufArray* array, size_t index) : array_(array), index_(index) {}
    GgufValue operator*() const;
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++index_;
      return old;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const GgufArray* array_ = nullptr;
    size_t index_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  friend bool operator==(const GgufArray& a, const GgufArray& b);

 private:
  friend struct GgufArrayBuilder;

  // The large parts of an array live in the reader's kept memory (gguf/kept_memory.h).
  template <typename T>
  using Numbers = std::vector<T, gguf_detail::KeptAllocator<T>>;
  using Bytes = std::basic_string<char, std::char_traits<char>, gguf_detail::KeptAllocator<char>>;
  // Strings of an array: their bytes back to back, and where each one ends.
  struct Strings {
    Bytes bytes;
    Numbers<size_t> ends;
    bool operator==(const Strings&) const = default;
  };
  // Booleans of an array, one byte each (0 or 1).
  struct Bools {
    Numbers<uint8_t> bytes;
    bool operator==(const Bools&) const = default;
  };
  // `values` holds arrays of arrays, mixed lists built by hand and the empty array.
  using Storage = std::variant<std::vector<GgufValue>, Numbers<uint8_t>, Numbers<int8_t>, Numbers<uint16_t>,
                               Numbers<int16_t>, Numbers<uint32_t>, Numbers<int32_t>, Numbers<float>, Bools,
                               Strings, Numbers<uint64_t>, Numbers<int64_t>, Numbers<double>>;
  Storage storage_;
};

// One metadata value. The variant's alternative index is the GGUF type code (0 UINT8 ... 12 FLOAT64).
class GgufValue {
 public:
  using Variant = std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool,
                               std::string, GgufArray, uint64_t, int64_t, double>;

  GgufValue() = default;
  // A value of the alternative that holds `v` exactly, e.g. GgufValue(uint16_t{32}) is a UINT16 and
  // GgufValue(std::string("llama")) a STRING.
  template <typename T>
  requires std::is_constructible_v<Variant, T&&>
  explicit GgufValue(T&& v) : value_(std::forward<T>(v)) {}

  GgufType type() const { return static_cast<GgufType>(value_.index()); }
  const Variant& variant() const { return value_; }

  // The value when it is of C++ type T, else nullptr.
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  const std::string* as_string() const { return get_if<std::string>(); }
  const GgufArray* as_array() const { return get_if<GgufArray>(); }

  friend bool operator==(const GgufValue& a, const GgufValue& b) { return a.value_ == b.value_; }

 private:
  Variant value_;
};

// Metadata by exact key; lookups take a string_view without building a std::string.
struct GgufKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
using GgufMetadata = std::unordered_map<std::string, GgufValue, GgufKeyHash, std::equal_to<>>;

// One tensor record, as stored.
struct GgufTensorInfo {
  std::string name;
  uint32_t n_dims = 0;
  std::vector<uint64_t> dims;  // n_dims entries, in file order
  uint32_t ggml_type = 0;      // the element type code, not interpreted here
  uint64_t offset = 0;         // relative to the start of the data section
  bool operator==(const GgufTensorInfo&) const = default;
};

// The result of one read.
struct GgufFile {
  uint32_t version = 0;                 // as stored, not checked
  uint64_t tensor_count = 0;            // as stored
  uint64_t kv_count = 0;                // as stored
  GgufMetadata metadata;                // a key stored twice keeps the later value
  std::vector<GgufTensorInfo> tensors;  // in file order; tensors.size() == tensor_count
  bool operator==(const GgufFile&) const = default;
};

// Reads the header, all metadata and all tensor records of the file at `path` through one buffer of
// 1 MiB; never the tensor data. The file is opened read-only with full sharing and closed before
// returning. Throws `Error` with the first fault met: the operating system's text when the file cannot
// be opened or read, "failed to fill whole buffer" when it ends inside a field, "not a GGUF file (magic:
// 0x04034B50)", "invalid utf8: ...", "unsupported gguf value type: 13", or a refused bound (above).
GgufFile read_gguf_header(const std::filesystem::path& path);

// The same reading rules over bytes in memory (the start of a file).
GgufFile parse_gguf_header(std::string_view bytes);

// The text of "general.architecture" when it is a STRING; else nothing.
std::optional<std::string> gguf_architecture(const GgufFile& file);

// The architecture of the file at `path` (read_gguf_header, then gguf_architecture); none when the file
// cannot be read, is no GGUF file or names none. Never throws what the read throws.
std::optional<std::string> gguf_read_architecture(const std::filesystem::path& path);

// The attention type: "<architecture>.attention.type" when it is a STRING; else "general.attention.type"
// when that key exists (nothing unless it is a STRING); else "attention.type" when it is a STRING.
std::optional<std::string> gguf_attention_info(const GgufFile& file);

// The number under "<arch>.<suffix>" (e.g. "llama" and "block_count": llama.block_count) when it is a
// UINT8, UINT16 or UINT32, or an INT32 whose 32 bits are taken as unsigned (-1 gives 4294967295).
// Any other kind, or a missing key, gives nothing.
std::optional<uint32_t> read_arch_u32(const GgufMetadata& metadata, std::string_view arch,
                                      std::string_view suffix);
std::optional<uint32_t> read_arch_u32(const GgufFile& file, std::string_view arch, std::string_view suffix);

}  // namespace varno
