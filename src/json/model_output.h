// nlohmann's parse of what the inference server writes for the model: its streamed chunks, its answers
// and a tool call's argument text. The model's own text may hold what nlohmann refuses outright (bytes
// that are not UTF-8, a `\u` escape of a lone surrogate), and refusing the whole text would drop the rest
// of the model's words with it: here each such piece reads as U+FFFD instead, and the rest is kept.
// Request bodies are never read here: the strict reader (reader.h) refuses them whole. Pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace varno::json {

// How deep a value may nest. kBounded as `parse_foreign`: text nesting kMaxDepth levels or deeper gives a
// discarded value (for a value that is copied, compared or dumped, which nlohmann does by recursion).
// kAny: nlohmann's own parse at any depth (for a value that is only looked into).
enum class Nesting { kBounded, kAny };

// The value of `text`, every ill-formed UTF-8 sequence and every lone-surrogate escape read as U+FFFD;
// text that is not one JSON value gives a discarded value.
nlohmann::json parse_model_output(std::string_view text, Nesting nesting = Nesting::kBounded);

// `text` with every `\u` escape of a lone surrogate (a high one not followed by the escape of a low one,
// or a low one without a high one before it) written as `\ufffd`; none when it holds no such escape.
// Escaped backslashes are passed over, so `\\ud800` stays six characters of text.
std::optional<std::string> mend_lone_surrogates(std::string_view text);

}  // namespace varno::json
