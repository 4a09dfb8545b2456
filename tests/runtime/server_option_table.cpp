#include "server_option_table.h"

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

namespace varno::testing {
namespace {

// The source without its comments; string and character literals (raw strings too) are kept whole, so a
// "//" inside one stays.
std::string without_comments(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "//") == 0) {
      i = s.find('\n', i);
      if (i == std::string::npos) break;
    } else if (s.compare(i, 2, "/*") == 0) {
      const auto end = s.find("*/", i + 2);
      if (end == std::string::npos) break;
      out += ' ';
      i = end + 2;
    } else if (s.compare(i, 2, "R\"") == 0) {
      const auto open = s.find('(', i + 2);
      const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      const auto end = s.find(close, open) + close.size();
      out.append(s, i, end - i);
      i = end;
    } else if (s[i] == '"' || s[i] == '\'') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != s[i]) j += s[j] == '\\' ? 2 : 1;
      out.append(s, i, j + 1 - i);
      i = j + 1;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The string literals of a piece of source, in order.
std::vector<std::string> literals_in(const std::string& s) {
  static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(s.begin(), s.end(), literal), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// The braced list that starts at `at` ("{...}", no nesting), as its literals; `at` moves past it.
std::vector<std::string> braced_literals(const std::string& s, std::size_t& at) {
  const auto end = s.find('}', at);
  if (s[at] != '{' || end == std::string::npos)
    throw std::runtime_error("no braced list at " + s.substr(at, 40));
  auto items = literals_in(s.substr(at + 1, end - at - 1));
  at = end + 1;
  return items;
}

std::size_t skip_blanks(const std::string& s, std::size_t at) {
  while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
  return at;
}

// The examples a set_examples or set_excludes call names: its braced list, or a list named in the source.
std::set<std::string> examples_named(const std::string& argument,
                                     const std::map<std::string, std::set<std::string>>& named) {
  static const std::regex example(R"(LLAMA_EXAMPLE_\w+)");
  if (const auto it = named.find(argument); it != named.end()) return it->second;
  std::set<std::string> out;
  for (std::sregex_iterator it(argument.begin(), argument.end(), example), end; it != end; ++it) {
    out.insert(it->str());
  }
  if (out.empty()) throw std::runtime_error("unknown list of examples: " + argument);
  return out;
}

}  // namespace

std::vector<TableOption> read_option_table(const std::string& original) {
  const std::string source = without_comments(original);
  // Lists of examples kept under a name ("mmproj_examples = { LLAMA_EXAMPLE_MTMD, ... }").
  std::map<std::string, std::set<std::string>> named;
  static const std::regex named_list(R"((\w+)\s*=\s*\{([^{}]*LLAMA_EXAMPLE_[^{}]*)\})");
  for (std::sregex_iterator it(source.begin(), source.end(), named_list), end; it != end; ++it) {
    named[(*it)[1]] = examples_named((*it)[2], {});
  }

  static const std::regex env(R"re(\.set_env\("(\w+)"\))re");
  static const std::regex examples(R"(\.set_examples\((\{[^}]*\}|\w+)\))");
  static const std::regex excludes(R"(\.set_excludes\((\{[^}]*\}|\w+)\))");
  const std::string marker = "add_opt(common_arg(";
  std::vector<TableOption> table;
  for (auto at = source.find(marker); at != std::string::npos;) {
    const auto begin = at + marker.size();
    const auto next = source.find(marker, begin);
    // The option's own text: up to the ")" of add_opt, found as the next add_opt or the end of the table.
    const std::string piece =
        source.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
    at = next;

    TableOption option;
    std::size_t pos = skip_blanks(piece, 0);
    option.flags = braced_literals(piece, pos);
    pos = skip_blanks(piece, pos);
    if (piece[pos] != ',') throw std::runtime_error("no handler after " + option.flags.front());
    pos = skip_blanks(piece, pos + 1);
    if (piece[pos] == '{') option.negated = braced_literals(piece, pos);
    // The handler: a lambda whose parameters after the parameters object are the values it takes.
    const auto handler = piece.find("[](", pos);
    if (handler == std::string::npos) throw std::runtime_error("no handler of " + option.flags.front());
    const auto parameters = piece.substr(handler + 3, piece.find(')', handler) - handler - 3);
    option.takes_value = option.negated.empty() && parameters.find(',') != std::string::npos;
    for (const auto& literal : literals_in(piece.substr(pos, handler - pos))) {
      option.text += (option.text.empty() ? "" : " ") + literal;
    }
    if (std::smatch m; std::regex_search(piece, m, env)) option.variable = m[1];
    std::set<std::string> in = {"LLAMA_EXAMPLE_COMMON"};
    std::set<std::string> out;
    if (std::smatch m; std::regex_search(piece, m, examples)) in = examples_named(m[1], named);
    if (std::smatch m; std::regex_search(piece, m, excludes)) out = examples_named(m[1], named);
    // As the table's add_opt keeps them for the server: its own example, or the common one, unless excluded.
    option.for_server = (in.count("LLAMA_EXAMPLE_SERVER") > 0 || in.count("LLAMA_EXAMPLE_COMMON") > 0) &&
                        out.count("LLAMA_EXAMPLE_SERVER") == 0;
    table.push_back(std::move(option));
  }
  return table;
}

std::vector<std::string> variables_of(const TableOption& option) {
  if (option.variable.empty()) return {};
  std::vector<std::string> names = {option.variable};
  const std::string prefix = "LLAMA_ARG_";
  if (!option.negated.empty() && option.variable.rfind(prefix, 0) == 0) {
    names.push_back("LLAMA_ARG_NO_" + option.variable.substr(prefix.size()));
  }
  return names;
}

}  // namespace varno::testing
