// Structured logging shared by both programs.
//
// One line per event on standard error:
//   2026-12-14T09:56:45.123456Z  INFO tw_proxy::lease::manager: lease allocated lease_id=... agent_id=...
// Filter directives come from TW_LOG ("info", "warn,tw_proxy::lease=debug", ...), default "info".
// Colour is on unless NO_COLOR is set to a non-empty value.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tw::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// One named value of an event. The value is written as it is (name=value).
struct Field {
    std::string_view name;
    std::string value;
};

// Name of the variable that holds the filter directives.
inline constexpr std::string_view filter_variable = "TW_LOG";

// Installs the process-wide logger. Reads TW_LOG and NO_COLOR once.
void init();

// Installs the logger with explicit settings (tests).
void init_with(std::string_view filter_directives, bool colour);

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one event when the filter lets it through. Thread-safe; one write per line.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::error, target, message, fields);
}

}  // namespace tw::log
