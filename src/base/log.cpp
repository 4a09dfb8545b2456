/*
 * Hands out one named spdlog logger per target, all writing through a single colour sink on
 * standard error. The filter text, the sink and the map of loggers sit in one process-wide
 * registry, and both functions that use it hold its lock throughout. A logger takes its level from
 * the filter when it is created. A later init_logging reads the environment again and puts the new
 * sink and level into the loggers already handed out, so pointers held by callers follow the
 * change.
 */
#include "base/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"

namespace varno {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"off", spdlog::level::off},   {"error", spdlog::level::err},   {"warn", spdlog::level::warn},
      {"info", spdlog::level::info}, {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  for (auto [name, level] : kLevels) {
    if (equals_ignore_case(s, name)) return level;
  }
  return std::nullopt;
}

// `prefix` covers `target` when equal, or when `target` continues with "::".
bool covers(std::string_view prefix, std::string_view target) {
  // The "::" test keeps "varno::down" from covering "varno::download", where the next two
  // characters are "lo".
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

struct Registry {
  Mutex mu;
  // State below is protected by `mu`.
  std::string filter VARNO_GUARDED_BY(mu);
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink VARNO_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers VARNO_GUARDED_BY(mu);
};

// Built on the first call, which C++ makes thread-safe, so a logger can be requested even during
// static initialisation.
Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> make_sink() {
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  if (const char* style = std::getenv("VARNO_LOG_STYLE")) {
    std::string_view s = style;
    if (s == "always") mode = spdlog::color_mode::always;
    if (s == "never") mode = spdlog::color_mode::never;
  }
  return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
}

}  // namespace

// The longest covering name wins wherever it stands in the filter; between equal lengths the later
// one wins, because of the >=. With "varno=warn,varno::download=debug", the target
// "varno::download" is covered by names of length 5 and 15 and gets debug, while "varno::runtime"
// gets warn.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target) {
  std::optional<spdlog::level::level_enum> fallback;
  std::optional<spdlog::level::level_enum> best;
  size_t best_len = 0;
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    std::string_view directive = trim(filter.substr(0, comma), kSpaceTab);
    // The npos case needs its own branch: npos + 1 wraps to 0, which would keep the whole filter
    // and loop forever.
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (directive.empty()) continue;
    size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        fallback = level;
      } else if (covers(directive, target) && directive.size() >= best_len) {
        // A bare target name enables everything for it.
        best = spdlog::level::trace;
        best_len = directive.size();
      }
      continue;
    }
    std::string_view name = trim(directive.substr(0, eq), kSpaceTab);
    auto level = parse_level(trim(directive.substr(eq + 1), kSpaceTab));
    // A directive with an unknown level or no name is skipped, and the rest of the filter still
    // counts.
    if (!level || name.empty()) continue;
    if (covers(name, target) && name.size() >= best_len) {
      best = level;
      best_len = name.size();
    }
  }
  if (best) return *best;
  if (fallback) return *fallback;
  return spdlog::level::err;
}

void init_logging() {
  auto& r = registry();
  MutexLock lock(r.mu);
  const char* filter = std::getenv("VARNO_LOG");
  r.filter = filter ? filter : "";
  r.sink = make_sink();
  for (auto& [name, log] : r.loggers) {
    log->sinks().assign(1, r.sink);
    log->set_level(level_for(r.filter, name));
  }
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  MutexLock lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  // A logger requested before init_logging sets up the filter and sink itself.
  if (!r.sink) {
    const char* filter = std::getenv("VARNO_LOG");
    r.filter = filter ? filter : "";
    r.sink = make_sink();
  }
  auto log = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  log->set_level(level_for(r.filter, target));
  log->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), log);
  return log;
}

}  // namespace varno
