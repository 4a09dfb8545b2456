// The bundled server's option table as its release's source writes it (common/arg.cpp): every option
// that source adds, whether or not this build's server shows it (an option of a backend that is not
// loaded is left out of its --help and still read from the environment by a build that loads it).
#pragma once

#include <string>
#include <vector>

namespace varno::testing {

struct TableOption {
  std::vector<std::string> flags;    // the spellings that set it, or turn a switch on
  std::vector<std::string> negated;  // the spellings that turn a switch off ("--no-...")
  bool takes_value = false;
  bool for_server = false;  // one of the server's options (by its examples and excludes)
  std::string variable;     // the environment variable it reads (set_env), or empty
  std::string text;         // its value's name and help text, the literals before its handler
};

// Every option added to the table (`add_opt(common_arg(...))`), in the source's order.
std::vector<TableOption> read_option_table(const std::string& source);

// The variables the server reads for `option`: its variable and, for a switch that can be turned off,
// the LLAMA_ARG_NO_ form of it as well.
std::vector<std::string> variables_of(const TableOption& option);

}  // namespace varno::testing
