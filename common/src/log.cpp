/*
 * Writes leveled log lines, filtered per target. A filter string, normally read from the
 * environment, is parsed into directives, and init or init_with installs a Logger holding that
 * filter and the colour choice through an atomic pointer, replacing and deleting any earlier one.
 * event checks the filter, formats one text line with format_line and hands it to write_text,
 * which sends it to the queued writer when one is installed, else to the spdlog stderr sink, else
 * straight to stderr. Before any init, a fallback logger shows info and above, uncoloured.
 */
#include "tw/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "tw/log_queue.hpp"
#include "tw/log_testing.hpp"
#include "tw/text.hpp"

namespace tw::log {
namespace {

constexpr Level off_level = static_cast<Level>(5);

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

// Parsed filter: the most specific directive (longest matching target) decides.
struct Filter {
    std::vector<Directive> directives;

    // Every directive whose target is a prefix of this target takes part, and the longest one
    // wins. Because of the >=, a later directive of equal length overrides an earlier one: for
    // "info,warn" the threshold is warn. With no match the target is off.
    Level threshold(std::string_view target) const {
        const Directive* best = nullptr;
        for (const auto& directive : directives) {
            if (!target_matches(directive.target, target)) continue;
            if (!best || directive.target.size() >= best->target.size()) best = &directive;
        }
        return best ? best->level : off_level;
    }

    bool shows(Level level, std::string_view target) const {
        return static_cast<int>(level) >= static_cast<int>(threshold(target));
    }

    static bool target_matches(std::string_view directive_target, std::string_view target) {
        // The match is a byte prefix, so an empty directive target matches every target, and
        // "tw_proxy" also matches "tw_proxy_extra".
        return target.substr(0, directive_target.size()) == directive_target;
    }
};

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // Level names match in any case, so "WARN" and "Warn" both parse.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return off_level;
    return std::nullopt;
}

bool is_target_text(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// "info", "tw_proxy=debug", "warn,tw_proxy::lease=trace", a bare target (all levels).
std::optional<Filter> parse_filter(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty()) continue;
        auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            // A bare word is tried as a level first, so a target that is spelt like a level name
            // can only be given as target=level.
            if (auto level = parse_level(item)) {
                filter.directives.push_back({"", *level});
            } else if (is_target_text(item)) {
                filter.directives.push_back({std::string(item), Level::trace});
            } else {
                // One bad item rejects the whole filter.
                return std::nullopt;
            }
            continue;
        }
        auto target = item.substr(0, equals);
        auto level = parse_level(item.substr(equals + 1));
        if (!level || !is_target_text(target)) return std::nullopt;
        filter.directives.push_back({std::string(target), *level});
    }
    // An empty or all-blank filter does not parse either, so an unset variable ends up as the
    // "info" default in make_logger.
    if (filter.directives.empty()) return std::nullopt;
    return filter;
}

struct Logger {
    Filter filter;
    bool colour = true;
    std::shared_ptr<spdlog::logger> sink;
    // When this is set, sink stays null.
    std::unique_ptr<QueuedWriter> queued;  // queued delivery, which then writes instead of `sink`
};

std::atomic<Logger*> current{nullptr};

Logger& logger() {
    Logger* installed = current.load(std::memory_order_acquire);
    if (installed) return *installed;
    // Used until init installs a logger; having neither sink nor queue, its lines go to stderr
    // through fwrite.
    static Logger fallback{*parse_filter("info"), false, nullptr, nullptr};
    return fallback;
}

std::string utc_timestamp() {
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::system_clock::to_time_t(now);
    // Only the part below one second, printed as six digits after the seconds of the UTC time.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];  // room for any field values, so the text is never cut
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<long long>(micros));
    return text;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        // Padded to five characters so that the targets line up.
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    return "";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
    }
    return "";
}

// A value or message cut to max_value_bytes: the part kept, and how many bytes were left out.
struct Bounded {
    std::string_view kept;
    std::size_t left_out = 0;
};

Bounded bounded(std::string_view text) {
    if (text.size() <= max_value_bytes) return {text, 0};
    std::size_t end = max_value_bytes;
    // Back to the start of the character the bound falls in, when it falls in one.
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
    return {text.substr(0, end), text.size() - end};
}

std::string left_out_note(std::size_t bytes) { return "\u2026 (" + std::to_string(bytes) + " bytes left out)"; }

// A display value that holds a space, an equals sign or a quotation mark could pass for more than one
// field: it is written as a string value instead, as logfmt does.
bool needs_quotes(std::string_view value) { return value.find_first_of(" =\"") != std::string_view::npos; }

void append_value(std::string& line, std::string_view value, FieldKind kind) {
    const Bounded shown = bounded(value);
    if (kind == FieldKind::string || shown.left_out || needs_quotes(shown.kept)) {
        std::string quoted = debug_quoted(shown.kept);
        // The note goes before the last character of the quoted text, inside the quotation marks.
        if (shown.left_out) quoted.insert(quoted.size() - 1, left_out_note(shown.left_out));
        line += quoted;
    } else {
        append_debug_escaped(line, shown.kept);
    }
}

void append_message(std::string& line, std::string_view message) {
    const Bounded shown = bounded(message);
    // Messages are never quoted; only the note of a cut is added after them.
    append_debug_escaped(line, shown.kept);
    if (shown.left_out) line += left_out_note(shown.left_out);
}

void install(Logger* next) {
    // The load in logger pairs with this exchange, so a reader sees a fully built Logger.
    delete current.exchange(next, std::memory_order_acq_rel);
}

std::shared_ptr<spdlog::logger> stderr_sink() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("tw", sink);
    // The formatted line brings its own line feed.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, ""));
    logger->set_level(spdlog::level::trace);
    // Flushes after every line, as every level is at or above trace.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

// The logger of these settings; a filter that does not parse is "info".
std::unique_ptr<Logger> make_logger(std::string_view filter_directives, bool colour) {
    auto filter = parse_filter(filter_directives);
    // A filter that does not parse falls back to "info".
    return std::unique_ptr<Logger>(new Logger{filter ? *filter : *parse_filter("info"), colour, nullptr, nullptr});
}

std::unique_ptr<QueuedWriter> queued_writer(const Logger& logger, const QueuedDelivery& delivery) {
    // Decided once, when the writer is made. When warn is not shown for the delivery target, the
    // report of dropped lines is an empty string.
    const bool shown = logger.filter.shows(Level::warn, delivery.target);
    auto report_dropped = [shown, colour = logger.colour, target = delivery.target](std::uint64_t count) {
        if (!shown) return std::string();
        const Field fields[] = {{"count", std::to_string(count)}};
        return format_line(Level::warn, target, "log lines dropped", fields, colour);
    };
    return std::make_unique<QueuedWriter>(delivery.fd, delivery.capacity_bytes, std::move(report_dropped));
}

bool colour_from_environment() {
    const char* no_colour = std::getenv("NO_COLOR");
    // NO_COLOR set to any non-empty value turns colour off; set but empty leaves it on.
    return !(no_colour && *no_colour);
}

std::string_view filter_from_environment() {
    const char* directives = std::getenv(std::string(filter_variable).c_str());
    // An unset variable gives an empty filter, which does not parse, so it falls back to "info".
    return directives ? directives : "";
}

}  // namespace

void init() { init_with(filter_from_environment(), colour_from_environment()); }

void init(const QueuedDelivery& delivery) {
    init_with(filter_from_environment(), colour_from_environment(), delivery);
}

void init_with(std::string_view filter_directives, bool colour) {
    auto next = make_logger(filter_directives, colour);
    next->sink = stderr_sink();
    install(next.release());
}

void init_with(std::string_view filter_directives, bool colour, const QueuedDelivery& delivery) {
    auto next = make_logger(filter_directives, colour);
    // No sink is made here, so write_text sends every line to the queue.
    next->queued = queued_writer(*next, delivery);
    install(next.release());
}

bool enabled(Level level, std::string_view target) {
    return logger().filter.shows(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour) {
    std::string line;
    // 96 bytes leave room for the timestamp, level, target and escape codes, plus the message up
    // to its bound.
    line.reserve(96 + std::min(message.size(), max_value_bytes));
    // Dim timestamp, level in its own colour, dim target and italic field names, each followed by
    // a reset.
    if (colour) line += "\x1b[2m";
    line += utc_timestamp();
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += level_colour(level);
    line += level_name(level);
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += "\x1b[2m";
    line += target;
    line += ':';
    if (colour) line += "\x1b[0m";
    line += ' ';
    append_message(line, message);
    for (const auto& field : fields) {
        line += ' ';
        if (colour) line += "\x1b[3m";
        line += field.name;
        if (colour) line += "\x1b[0m";
        line += '=';
        append_value(line, field.value, field.kind);
    }
    line += '\n';
    return line;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // Filtered first, so that hidden lines cost no formatting.
    if (!enabled(level, target)) return;
    const Logger& active = logger();
    std::string line;
    try {
        // A test seam can force the allocation failure here.
        if (testing::step_fails(testing::LogStep::build_line)) throw std::bad_alloc();
        line = format_line(level, target, message, std::span<const Field>(fields.begin(), fields.size()), active.colour);
    } catch (const std::bad_alloc&) {
        // A line that could not be built is only counted; with no queued writer, the count is not
        // kept anywhere.
        count_dropped_line();
        return;
    }
    write_text(line);
}

void count_dropped_line() {
    const Logger& active = logger();
    if (active.queued) active.queued->count_dropped();
}

void write_text(std::string_view text) {
    const Logger& active = logger();
    // The queued writer comes first, then the spdlog sink, then raw stderr for the fallback
    // logger.
    if (active.queued) {
        active.queued->push(text);
    } else if (active.sink) {
        active.sink->info(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

void flush_without_waiting() {
    const Logger& active = logger();
    // Only a queued writer holds lines back, so without one there is nothing to flush.
    if (active.queued) active.queued->flush_without_waiting();
}

}  // namespace tw::log
