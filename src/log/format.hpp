#pragma once
// Line formatting of the log: the JSON and the coloured text line, built into a caller's buffer.
// Pure functions apart from the local-time conversion; safe from any thread as long as each
// thread uses its own TimeCache and buffer.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace tarnix::log {

enum class LineFormat { Json, Text };

/// One key/value pair of a line besides level, message and time. Lines take them sorted by key.
struct Field {
    std::string_view key;
    std::string_view value;
};

/// An instant as whole seconds since the epoch and milliseconds within the second.
struct Instant {
    std::int64_t seconds = 0;
    int millis = 0;
};

/// The current time; the test clock when one is set. Any thread.
Instant Now();

/// The current time where only its whole second will be written (the text line): read from the
/// kernel's coarse clock, which costs a fraction of the precise one, unless the second it gives
/// could already be over (see CoarseSecondHolds); then read as Now() reads it. The test clock when
/// one is set. Any thread.
Instant NowToTheSecond();

/// True when the true time's second is certainly that of `coarse`, a reading of the coarse clock
/// that lags the true time by at most `lagNs`: the second has more than that left to run.
bool CoarseSecondHolds(std::int64_t coarseNanosInSecond, std::int64_t lagNs);

/// Replaces the clock (nullptr: the system clock) and drops every cached time stamp. For tests;
/// call while no other thread logs.
void SetClockForTesting(Instant (*clock)());

/// The lower-case level name ("warning"); the text line uses its upper-case form.
std::string_view LevelName(Level level);

/// Formats local time stamps, converting to local time once per second and reusing the result.
/// Not shared between threads.
class TimeCache {
  public:
    /// "2006-01-02T15:04:05.000Z07:00" with the zone as "Z" for UTC, written at `w`, which has
    /// room for kJsonStampMax bytes; returns its end.
    char* PutJson(char* w, Instant t);
    static constexpr std::size_t kJsonStampMax = 29;
    /// "2006-01-02 15:04:05" written at `w`, which has room for kTextStampSize bytes; returns its
    /// end.
    char* PutText(char* w, Instant t);
    static constexpr std::size_t kTextStampSize = 19;

    /// Forces every cache to convert again (after the zone or the clock changed).
    static void Invalidate();

  private:
    void refresh(std::int64_t seconds);

    std::int64_t seconds_ = INT64_MIN;
    std::uint64_t generation_ = 0;
    char dateTime_[kTextStampSize] = {};  // "2006-01-02 15:04:05"
    char zone_[6] = {};
    std::size_t zoneLen_ = 0;
};

/// Appends one whole line, newline included. `fields` must be sorted by key.
void FormatLine(fmt::memory_buffer& out, TimeCache& clock, LineFormat format, Level level,
                Instant time, std::string_view message, std::span<const Field> fields);

/// What follows the message in a JSON line with these fields, from the message's closing quote to
/// the opening quote of the time (`","service":"x","time":"`), when every field's key sorts
/// between "msg" and "time"; otherwise nothing. Lets a logger with fixed fields render them once.
std::optional<std::string> JsonTailAfterMessage(std::span<const Field> fields);

/// The pieces of that line, for building it in place around a message formatted straight into
/// the buffer: `{"level":"info","msg":"`, and from the tail on to the end of the line.
void AppendJsonLineHead(fmt::memory_buffer& out, Level level);
void AppendJsonLineTail(fmt::memory_buffer& out, TimeCache& clock, Instant time,
                        std::string_view tail);

/// The fixed pieces of a text line for one set of fields, rendered once per level: what comes
/// before the time stamp, and everything after the message's padding.
struct TextLineParts {
    std::string head[6];
    std::string tail[6];
};
TextLineParts TextLinePartsFor(std::span<const Field> fields);

/// The text line that FormatLine writes for the fields `parts` was made from.
void FormatTextLine(fmt::memory_buffer& out, TimeCache& clock, const TextLineParts& parts,
                    Level level, Instant time, std::string_view message);
/// The same line built in place around a message formatted straight into `out`: the head
/// appends everything before the message, the tail (given where the message starts) drops one
/// trailing newline of the message, pads it and appends the rest.
void AppendTextLineHead(fmt::memory_buffer& out, TimeCache& clock, const TextLineParts& parts,
                        Level level, Instant time);
void AppendTextLineTail(fmt::memory_buffer& out, std::size_t messageStart,
                        const TextLineParts& parts, Level level);

/// The JSON line that FormatLine writes for the fields `tail` was made from.
void FormatJsonLine(fmt::memory_buffer& out, TimeCache& clock, Level level, Instant time,
                    std::string_view message, std::string_view tail);

/// True when a text-line value must be quoted: it holds a character other than letters, digits
/// and - . _ / @ ^ +.
bool NeedsQuoting(std::string_view s);

/// Appends `s` in double quotes with escapes (\" \\ \n \t \xNN \uNNNN ...), printable
/// characters kept as they are.
void AppendQuoted(fmt::memory_buffer& out, std::string_view s);

/// Number of characters (code points; each invalid byte counts as one) in `s`.
std::size_t CharCount(std::string_view s);

}  // namespace tarnix::log
