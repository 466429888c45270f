// Structured logging shared by both programs.
//
// One line per event on standard error:
//   2026-12-14T09:56:45.123456Z  INFO tw_proxy::lease::manager: lease allocated lease_id=... agent_id="..."
// Filter directives come from TW_LOG ("info", "warn,tw_proxy::lease=debug", ...), default "info".
// Colour is on unless NO_COLOR is set to a non-empty value.
//
// Every event is exactly one line, whatever its message and values hold, and each field stays one
// field: a value taken from a request can never start a line of its own, send a control sequence to
// a terminal, make a terminal show the rest of the line in another order, or pass for another field.
// - A string value is written in its debug form (tw::debug_quoted): in double quotes, quotation marks
//   and backslashes escaped, line breaks, tabs and NUL as \n \r \t \0, and every character that
//   is not printable or that combines with the one before as \u{..} with lower-case hexadecimal
//   digits: controls (\u{1b} for ESC), format characters (\u{202e}, \u{2066}, \u{200b}, \u{feff}),
//   separators other than the ASCII space (\u{2028}, \u{a0}), combining marks (\u{301}). It is
//   always read back exactly.
// - A display value (the default kind) that holds a space, an equals sign or a quotation mark is
//   written as a string value, as logfmt does. Any other display value is written as it is, with
//   the same escapes for the same characters; a backslash in it stays as it is, so a display value
//   that already holds such escape text cannot be told apart from one with the character itself
//   (use a string value where that matters).
// - The message is written like a display value that is never quoted. Targets and field names are
//   the program's own text.
// - A value or message that is not well-formed UTF-8 has each invalid sequence replaced by U+FFFD.
// - A value or message longer than max_value_bytes is cut at the last character boundary within that
//   many bytes and followed by "… (N bytes left out)" (a value then always as a string value), so that
//   no event makes a line of more than a few such bounds, whatever a request or a reply holds.
// With colour on, the line also holds the logger's own colour sequences (ESC [ ... m) around the time,
// level, target and field names; values and the message never add one.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tw::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// How a field's value is written (see above).
enum class FieldKind { display, string };

// One named value of an event: name=value, the value written by its kind.
struct Field {
    std::string_view name;
    std::string value;
    FieldKind kind = FieldKind::display;
};

// A field recorded as a string value: name="value", quoted and escaped.
inline Field string_value(std::string_view name, std::string value) {
    return Field{name, std::move(value), FieldKind::string};
}

// The bound of a value or a message in a line, in bytes of the text given (see above).
inline constexpr std::size_t max_value_bytes = 64 * 1024;

// Name of the variable that holds the filter directives.
inline constexpr std::string_view filter_variable = "TW_LOG";

// How events reach standard error. Without it (tw_proxy), the thread that logs an event writes it
// and waits for standard error to take it, so no line is ever lost. With it (tw_remote_mcp, whose
// host may never read standard error), that thread only puts the line in a bounded queue, and one
// logging thread writes the queue out and is the only thread that ever waits for standard error
// (tw/log_queue.hpp). A line that finds the queue full is dropped and counted; once standard error
// takes bytes again, the count is logged as the WARN event "log lines dropped" with a `count` field
// under `target`. A line that cannot be built or queued for want of memory is dropped and counted the
// same way. Standard error that never keeps a writer waiting (a regular file, /dev/null) is written at
// once by the thread that logs, and loses no line. Lines keep their layout and their order.
struct QueuedDelivery {
    std::string target;                          // of the "log lines dropped" event
    std::size_t capacity_bytes = 1024 * 1024;    // of the lines waiting
    int fd = 2;                                  // standard error; tests give a pipe
};

// Installs the process-wide logger. Reads TW_LOG and NO_COLOR once.
void init();
void init(const QueuedDelivery& delivery);

// Installs the logger with explicit settings (tests).
void init_with(std::string_view filter_directives, bool colour);
void init_with(std::string_view filter_directives, bool colour, const QueuedDelivery& delivery);

// Writes text that is no event (a program's last "Error: " line) after the events logged before it,
// the way events are written (with queued delivery: never waiting for standard error).
void write_text(std::string_view text);

// Counts an event that its caller could not log for want of memory (its fields could not be made) as a
// dropped line (with queued delivery; otherwise nothing).
void count_dropped_line();

// For the exit: writes what standard error takes at once of the lines still queued and never waits
// for it; nothing is written after it. Without queued delivery everything is written already.
void flush_without_waiting();

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// The event as the logger writes it, stamped with the current time and ending in one line feed.
// Applies no filter and writes nothing (tests and the fuzzer read it).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour);

// Writes one event when the filter lets it through. Thread-safe; one write per line. Without the
// memory for its line, the event is dropped (and counted, with queued delivery).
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
