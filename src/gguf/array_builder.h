// How the reader fills a `GgufArray` in place: straight into its compact storage, with no
// per-element values for numbers and strings.
#pragma once

#include <string>
#include <vector>

#include "gguf/gguf.h"

namespace varno {

struct GgufArrayBuilder {
  // Makes `a` an array of numbers of type T and returns their vector.
  template <typename T>
  static GgufArray::Numbers<T>& numbers(GgufArray& a) {
    return a.storage_.emplace<GgufArray::Numbers<T>>();
  }
  // Makes `a` an array of booleans and returns their bytes (each must be 0 or 1).
  static GgufArray::Numbers<uint8_t>& bools(GgufArray& a) {
    return a.storage_.emplace<GgufArray::Bools>().bytes;
  }
  // Makes `a` an array of values (arrays of arrays) and returns them.
  static std::vector<GgufValue>& values(GgufArray& a) { return a.storage_.emplace<std::vector<GgufValue>>(); }

  // Makes `a` an array of strings: append each string's bytes to `bytes`, then call `end_string`.
  struct StringSink {
    GgufArray::Bytes& bytes;
    GgufArray::Numbers<size_t>& ends;
    void end_string() { ends.push_back(bytes.size()); }
  };
  static StringSink strings(GgufArray& a) {
    auto& s = a.storage_.emplace<GgufArray::Strings>();
    return StringSink{s.bytes, s.ends};
  }
};

}  // namespace varno
