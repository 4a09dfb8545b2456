/*
 * Builds a GgufArray from loose values and reads it back through one interface over several
 * storage layouts. The constructor looks for a compact layout that suits all elements: a vector of
 * one number type, bytes for bools, or joined text with end offsets for strings; otherwise it
 * keeps the values as they are. Element access visits the layout in use and makes a new GgufValue
 * each time.
 */
#include <algorithm>
#include <type_traits>

#include "gguf/array_builder.h"
#include "gguf/gguf.h"

namespace varno {
namespace {

template <typename T>
bool all_of_type(const std::vector<GgufValue>& values) {
  return std::all_of(values.begin(), values.end(),
                     [](const GgufValue& v) { return v.get_if<T>() != nullptr; });
}

// Tests all elements before touching out, so a false return leaves the array as it was for the
// next type to try.
template <typename T>
bool pack_numbers(std::vector<GgufValue>& elements, GgufArray& out) {
  if (!all_of_type<T>(elements)) return false;
  auto& numbers = GgufArrayBuilder::numbers<T>(out);
  numbers.reserve(elements.size());
  for (const auto& v : elements) numbers.push_back(*v.get_if<T>());
  return true;
}

}  // namespace

GgufArray::GgufArray(std::vector<GgufValue> elements) {
  if (elements.empty()) return;
  // Stops at the first type that fits. Nothing is widened: a uint8 next to an int8 matches no
  // number type, and both stay separate values.
  if (pack_numbers<uint8_t>(elements, *this) || pack_numbers<int8_t>(elements, *this) ||
      pack_numbers<uint16_t>(elements, *this) || pack_numbers<int16_t>(elements, *this) ||
      pack_numbers<uint32_t>(elements, *this) || pack_numbers<int32_t>(elements, *this) ||
      pack_numbers<float>(elements, *this) || pack_numbers<uint64_t>(elements, *this) ||
      pack_numbers<int64_t>(elements, *this) || pack_numbers<double>(elements, *this)) {
    return;
  }
  if (all_of_type<bool>(elements)) {
    auto& bytes = GgufArrayBuilder::bools(*this);
    for (const auto& v : elements) bytes.push_back(*v.get_if<bool>() ? 1 : 0);
    return;
  }
  if (all_of_type<std::string>(elements)) {
    auto sink = GgufArrayBuilder::strings(*this);
    for (const auto& v : elements) {
      sink.bytes += *v.as_string();
      sink.end_string();
    }
    return;
  }
  storage_ = std::move(elements);
}

size_t GgufArray::size() const {
  return std::visit(
      [](const auto& s) -> size_t {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Strings>) {
          return s.ends.size();
        } else if constexpr (std::is_same_v<S, Bools>) {
          return s.bytes.size();
        } else {
          return s.size();
        }
      },
      storage_);
}

std::optional<GgufType> GgufArray::element_type() const {
  if (empty()) return std::nullopt;
  if (auto* values = std::get_if<std::vector<GgufValue>>(&storage_)) {
    GgufType t = values->front().type();
    for (const auto& v : *values) {
      if (v.type() != t) return std::nullopt;
    }
    return t;
  }
  // The packed layouts hold a single type, so the first element answers for all.
  return (*this)[0].type();
}

GgufValue GgufArray::operator[](size_t i) const {
  return std::visit(
      [&](const auto& s) -> GgufValue {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Strings>) {
          return GgufValue(std::string(string_at(i)));
        } else if constexpr (std::is_same_v<S, Bools>) {
          return GgufValue(s.bytes[i] != 0);
        } else {
          return GgufValue(s[i]);
        }
      },
      storage_);
}

// The ends are running offsets: "ab", "" and "cde" are stored as "abcde" with ends 2, 2, 5, so
// string 2 covers bytes 2 to 5. The view points into this array and must not outlive it. On any
// other layout std::get throws.
std::string_view GgufArray::string_at(size_t i) const {
  const auto& s = std::get<Strings>(storage_);
  size_t begin = i == 0 ? 0 : s.ends[i - 1];
  return std::string_view(s.bytes).substr(begin, s.ends[i] - begin);
}

GgufValue GgufArray::Iterator::operator*() const {
  return (*array_)[index_];
}

bool operator==(const GgufArray& a, const GgufArray& b) {
  return a.storage_ == b.storage_;
}

}  // namespace varno
