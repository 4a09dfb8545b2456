/*
 * Splits a policy into its directives, appends each hash to the first directive of its kind, and
 * joins the pieces again with "; ".
 */
#include "shell/content_policy.h"

#include <vector>

namespace varno::shell {

std::string policy_with_hashes(std::string_view policy, std::span<const PolicyHash> hashes) {
  std::vector<std::string> directives;
  // The bound is inclusive, so an empty policy gives one empty directive, after which the join
  // writes no separator.
  for (std::size_t at = 0; at <= policy.size();) {
    std::size_t end = policy.find("; ", at);
    if (end == std::string_view::npos) end = policy.size();
    directives.emplace_back(policy.substr(at, end - at));
    at = end + 2;
  }
  for (const PolicyHash& h : hashes) {
    const std::string name = h.kind == PolicyHash::Kind::script ? "script-src" : "style-src";
    bool found = false;
    for (auto& d : directives) {
      // The added space keeps "script-src" from matching "script-src-elem".
      if (d == name || d.starts_with(name + " ")) {
        d += " ";
        d += h.text;
        found = true;
        break;
      }
    }
    if (!found) directives.push_back(name + " " + std::string(h.text));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace varno::shell
