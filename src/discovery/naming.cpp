/*
 * Derives catalog fields from repository names and tags by scanning plain text.
 * `model_name_from_repo` runs first, and its result feeds the size, family and slug rules, so a
 * change there shifts entry ids too.
 */
#include "discovery/naming.h"

#include <charconv>
#include <system_error>

#include "base/text.h"

namespace varno {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string model_name_from_repo(std::string_view repo_id) {
  const auto slash = repo_id.rfind('/');
  std::string_view name = slash == std::string_view::npos ? repo_id : repo_id.substr(slash + 1);
  if (name.ends_with("-GGUF") || name.ends_with("-gguf")) name.remove_suffix(5);
  // The prefix goes only if no "-" comes before the first "_": "Model-7B_v2" therefore stays
  // whole.
  const auto underscore = name.find('_');
  if (underscore != std::string_view::npos &&
      name.substr(0, underscore).find('-') == std::string_view::npos) {
    return std::string(name.substr(underscore + 1));
  }
  return std::string(name);
}

std::optional<ParamSize> parse_params(std::string_view name) {
  std::optional<ParamSize> best;
  std::size_t i = 0;
  while (i < name.size()) {
    if (!is_digit(name[i])) {
      ++i;
      continue;
    }
    // Takes digits and dots as one run: "v1.5-7B" gives "1.5", dropped because "-" follows it, and
    // then "7".
    std::size_t end = i;
    while (end < name.size() && (is_digit(name[end]) || name[end] == '.')) ++end;
    const std::string_view run = name.substr(i, end - i);
    const bool unit = end < name.size() && (name[end] == 'b' || name[end] == 'B');
    // Only what follows the "B" is tested. "8Bit" is refused for its "i", while "8x7B" counts as
    // 7B because the text before a run is not looked at.
    const bool stands_alone = unit && (end + 1 == name.size() || name[end + 1] == ' ' ||
                                       name[end + 1] == '-' || name[end + 1] == '.' || name[end + 1] == '_');
    if (stands_alone) {
      double value = 0;
      const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
      // The whole run must parse: "1.2.3B" stops after "1.2" and is refused. The strict comparison
      // keeps the first of equal values.
      if (ec == std::errc() && ptr == run.data() + run.size() && (!best || value > best->value)) {
        best = ParamSize{std::string(run) + "B", value};
      }
    }
    i = end;
  }
  return best;
}

std::optional<std::string> guess_family(std::string_view model_name) {
  const std::string name = ascii_lower(model_name);
  // The order of the family list decides, not the position in the name:
  // "DeepSeek-R1-Distill-Llama-8B" gives "Llama".
  for (std::string_view family : known_families) {
    if (name.find(ascii_lower(family)) != std::string::npos) return std::string(family);
  }
  return std::nullopt;
}

std::string license_from_tags(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    // 8 is the length of "license:"; a tag with nothing after it returns an empty string.
    if (tag.starts_with("license:")) return tag.substr(8);
  }
  return "see model card";
}

std::string slugify(std::string_view model_name) {
  std::string out;
  for (char c : model_name) {
    if (is_alnum(c)) {
      out.push_back(ascii_lower(c));
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  // A name without ASCII letters or digits leaves only a dash, or nothing, and gives an empty
  // slug.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

}  // namespace varno
