// The rules that name a discovered model from its model-hub repository: the model name, parameter
// size, family, licence and entry id. Pure functions of their arguments, safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varno {

// The known family names, in order of priority: the first one contained in a model name wins.
inline constexpr std::array<std::string_view, 16> known_families = {
    "Llama", "Qwen",   "Gemma",   "Phi",      "Mistral", "DeepSeek", "SmolLM",    "StableLM",
    "Yi",    "Falcon", "Command", "Nemotron", "Granite", "Hermes",   "Codestral", "Mixtral"};

// A parameter count as written in a model name ("8B", "0.5B") and its value in billions.
struct ParamSize {
  std::string text;
  double value = 0;

  bool operator==(const ParamSize&) const = default;
};

// "owner/Org_Model-7B-GGUF" gives "Model-7B": the last segment, without a "-GGUF"/"-gguf" ending and
// without an organisation prefix before a "_" that holds no "-".
std::string model_name_from_repo(std::string_view repo_id);

// The greatest "<digits and dots>B" count standing alone in the name (the first of equal values).
std::optional<ParamSize> parse_params(std::string_view model_name);

// The first family of `known_families` the name contains, ignoring ASCII case.
std::optional<std::string> guess_family(std::string_view model_name);

// The text after "license:" of the first tag that starts so; "see model card" without one.
std::string license_from_tags(const std::vector<std::string>& tags);

// Lower-case ASCII letters and digits, every other run of characters one "-", no "-" at either end.
std::string slugify(std::string_view model_name);

}  // namespace varno
