/*
 * Renders log records into a caller's buffer, as one-line JSON objects or as coloured text
 * columns. A line can be written whole, or piecewise in the order head, message, tail, so that the
 * message can be produced straight in the buffer. Fields that stay the same from line to line are
 * rendered ahead into a tail string or a TextLineParts. Time stamps come from a TimeCache that the
 * caller passes in, which redoes the calendar work only when the second or a global generation
 * counter changes. That counter and the replaceable clock are atomics; a TimeCache takes no lock.
 */
#include "log/format.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "base/ascii.hpp"
#include "base/json_escape.hpp"
#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnix::log {
namespace {

// Each TimeCache compares this with the value it last saw, so one increment makes them all rebuild
// their text at the next use, even within the same second.
std::atomic<std::uint64_t> g_timeGeneration{1};
// Null means the system clock is read.
std::atomic<Instant (*)()> g_clock{nullptr};

// Indexed by the numeric value of Level, as are the two tables below, so all three must keep the
// enum's order and length.
constexpr std::string_view kLowerNames[] = {"panic", "fatal", "error", "warning", "info", "debug"};
// Padded to the widest name so the columns line up.
constexpr std::string_view kUpperNames[] = {"PANIC  ", "FATAL  ", "ERROR  ",
                                            "WARNING", "INFO   ", "DEBUG  "};
constexpr std::string_view kColours[] = {"31", "31", "31", "33", "36", "37"};

// Counted in characters, not bytes, so messages with non-ASCII text still line up.
constexpr std::size_t kMessageWidth = 44;

// A value outside the enum falls back to Info, which keeps every table lookup in range; a negative
// one becomes huge in the cast and is caught by the same test.
std::size_t LevelIndex(Level level) {
    auto i = static_cast<std::size_t>(level);
    return i < std::size(kLowerNames) ? i : static_cast<std::size_t>(Level::Info);
}

void Append(fmt::memory_buffer& out, std::string_view s) {
    out.append(s.data(), s.data() + s.size());
}

// Non-ASCII characters that are not graphic: controls, separators other than the ASCII blank,
// format characters and private use. They are written as escapes in quoted values.
bool IsPrintable(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    // The C1 controls and the no-break space, then the soft hyphen.
    if (r <= 0xA0 || r == 0xAD) return false;
    if (r == 0x061C || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;
    if (r >= 0x2028 && r <= 0x202F) return false;
    if (r >= 0x205F && r <= 0x206F) return false;
    // Surrogates and the private use area are adjacent, so one range covers both.
    if (r >= 0xD800 && r <= 0xF8FF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    if (r == 0xFFFE || r == 0xFFFF) return false;
    if (r >= 0xE0000 && r <= 0xE007F) return false;
    if (r >= 0xF0000) return false;
    return true;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first at a fixed width, keeping leading zeros: v = 0x1b with two digits
// gives 1 and then b, after the backslash and the kind letter.
void AppendHexEscape(fmt::memory_buffer& out, char kind, std::uint32_t v, int digits) {
    out.push_back('\\');
    out.push_back(kind);
    for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(v >> (4 * d)) & 0xFu]);
}

// Needs v in 0..99; 7 becomes "07".
void Put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// Bytes that a text field's value may hold without quotes. Bytes from 0x80 up stay false, so any
// non-ASCII value is quoted.
struct BareTable {
    bool bare[256] = {};
    constexpr BareTable() {
        for (int c = 'a'; c <= 'z'; ++c) bare[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) bare[c] = true;
        for (int c = '0'; c <= '9'; ++c) bare[c] = true;
        for (char c : std::string_view("-._/@^+")) bare[static_cast<unsigned char>(c)] = true;
    }
};
constexpr BareTable kBare;

// Bytes that a quoted value takes as they are: printable ASCII apart from " and \.
struct PlainQuotedTable {
    bool plain[256] = {};
    constexpr PlainQuotedTable() {
        for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
        plain[static_cast<unsigned char>('"')] = false;
        plain[static_cast<unsigned char>('\\')] = false;
    }
};
constexpr PlainQuotedTable kPlainQuoted;

}  // namespace

// Milliseconds are cut, not rounded: 1,999,999 ns gives 1.
Instant Now() {
    if (auto clock = g_clock.load(std::memory_order_relaxed)) return clock();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000000)};
}

// True if the real time must still be in the coarse clock's second, even at the greatest lag. With
// a lag of 8,000,000 ns, 991,999,999 passes (sum 999,999,999) and 992,000,000 does not.
bool CoarseSecondHolds(std::int64_t coarseNanosInSecond, std::int64_t lagNs) {
    return coarseNanosInSecond + lagNs < 1000000000;
}

namespace {
// The coarse clock is the time of the last tick; between ticks it stands still, so it lags by up
// to one tick. Twice the tick leaves room for a tick handled late.
std::int64_t CoarseLagBound() {
    timespec res{};
    // A lag of one whole second makes CoarseSecondHolds false for every reading, so an unusable
    // coarse clock sends all callers to the exact one.
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || res.tv_sec != 0) return 1000000000;
    return 2 * static_cast<std::int64_t>(res.tv_nsec);
}
}  // namespace

// Reads the cheaper coarse clock and turns to Now() near the end of a second, where the coarse one
// could still show the old second. Only the seconds count: millis is 0 on the coarse path but real
// on the other.
Instant NowToTheSecond() {
    if (g_clock.load(std::memory_order_relaxed) != nullptr) return Now();
    static const std::int64_t lag = CoarseLagBound();
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0 && CoarseSecondHolds(ts.tv_nsec, lag)) {
        return Instant{static_cast<std::int64_t>(ts.tv_sec), 0};
    }
    return Now();
}

// Null restores the system clock. The caches are invalidated because the new clock may return a
// second they already hold.
void SetClockForTesting(Instant (*clock)()) {
    g_clock.store(clock, std::memory_order_relaxed);
    TimeCache::Invalidate();
}

std::string_view LevelName(Level level) { return kLowerNames[LevelIndex(level)]; }

// Letter case is ignored; an empty, unknown or overlong word gives Info.
Level ParseLevel(std::string_view word) {
    char lower[16];
    // Guards the fixed buffer that the loop below fills.
    if (word.size() > sizeof(lower)) return Level::Info;
    for (std::size_t i = 0; i < word.size(); ++i) lower[i] = base::AsciiLower(word[i]);
    std::string_view w(lower, word.size());
    if (w == "panic") return Level::Panic;
    if (w == "fatal") return Level::Fatal;
    if (w == "error") return Level::Error;
    if (w == "warn" || w == "warning") return Level::Warning;
    if (w == "debug") return Level::Debug;
    return Level::Info;
}

void TimeCache::Invalidate() { g_timeGeneration.fetch_add(1, std::memory_order_relaxed); }

// Rebuilds the cached date, time and zone text in local time, unless both the second and the
// generation are unchanged.
void TimeCache::refresh(std::int64_t seconds) {
    // Read before the formatting, so an invalidation that arrives during it leaves an older number
    // stored and forces another rebuild.
    std::uint64_t generation = g_timeGeneration.load(std::memory_order_relaxed);
    if (seconds == seconds_ && generation == generation_) return;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    // Put2 takes two digits at a time, so the year must fit in four: 12026 is written as 9999.
    if (year < 0 || year > 9999) year = year < 0 ? 0 : 9999;
    char* p = dateTime_;
    Put2(p, year / 100);
    Put2(p + 2, year % 100);
    p[4] = '-';
    Put2(p + 5, tm.tm_mon + 1);
    p[7] = '-';
    Put2(p + 8, tm.tm_mday);
    p[10] = ' ';
    Put2(p + 11, tm.tm_hour);
    p[13] = ':';
    Put2(p + 14, tm.tm_min);
    p[16] = ':';
    Put2(p + 17, tm.tm_sec);

    // Seconds east of UTC: -12600 gives '-', then 210 minutes, so "-03:30". UTC itself is the
    // single letter Z.
    long offset = tm.tm_gmtoff;
    if (offset == 0) {
        zone_[0] = 'Z';
        zoneLen_ = 1;
    } else {
        zone_[0] = offset < 0 ? '-' : '+';
        long minutes = (offset < 0 ? -offset : offset) / 60;
        Put2(zone_ + 1, static_cast<int>(minutes / 60 % 100));
        zone_[3] = ':';
        Put2(zone_ + 4, static_cast<int>(minutes % 60));
        zoneLen_ = 6;
    }
    seconds_ = seconds;
    generation_ = generation;
}

// Writes 24 bytes for UTC and 29 otherwise, without a terminator, and returns the position after
// them; the caller must have made the room.
char* TimeCache::PutJson(char* w, Instant t) {
    refresh(t.seconds);
    std::memcpy(w, dateTime_, 19);
    // Replaces the blank in the output only; the cached text keeps it for PutText.
    w[10] = 'T';
    w[19] = '.';
    w[20] = static_cast<char>('0' + t.millis / 100 % 10);
    w[21] = static_cast<char>('0' + t.millis / 10 % 10);
    w[22] = static_cast<char>('0' + t.millis % 10);
    std::memcpy(w + 23, zone_, zoneLen_);
    return w + 23 + zoneLen_;
}

// Has neither milliseconds nor zone, so its length is fixed and text lines can be sized exactly
// beforehand.
char* TimeCache::PutText(char* w, Instant t) {
    refresh(t.seconds);
    std::memcpy(w, dateTime_, sizeof(dateTime_));
    return w + sizeof(dateTime_);
}

namespace {

// Worst-case growth factor per input byte, used to size a JSON line before it is written.
constexpr std::size_t kMaxEscape = base::kJsonEscapeRoom;

// Checks no bounds: the caller sizes the buffer first and continues from the returned pointer.
char* PutRaw(char* w, std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    return w + s.size();
}

}  // namespace

// An empty value needs no quotes, so its field shows as the key and '=' alone.
bool NeedsQuoting(std::string_view s) {
    for (char c : s) {
        if (!kBare.bare[static_cast<unsigned char>(c)]) return true;
    }
    return false;
}

// Copies each run of plain bytes in one append, then decodes the one character that stopped the
// run and escapes it if needed.
void AppendQuoted(fmt::memory_buffer& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        while (i < s.size() && kPlainQuoted.plain[static_cast<unsigned char>(s[i])]) ++i;
        if (i > start) out.append(s.data() + start, s.data() + i);
        if (i == s.size()) break;
        char32_t r = 0;
        std::size_t width = base::DecodeUtf8(s.substr(i), r);
        // Malformed UTF-8 is escaped one byte at a time, so decoding resumes at the very next byte
        // and no input is lost: a stray 0xFF becomes \xff.
        if (width == 0) {
            width = 1;
            AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
        } else if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (IsPrintable(r)) {
            out.append(s.data() + i, s.data() + i + width);
        } else {
            switch (r) {
                case '\a':
                    Append(out, "\\a");
                    break;
                case '\b':
                    Append(out, "\\b");
                    break;
                case '\f':
                    Append(out, "\\f");
                    break;
                case '\n':
                    Append(out, "\\n");
                    break;
                case '\r':
                    Append(out, "\\r");
                    break;
                case '\t':
                    Append(out, "\\t");
                    break;
                case '\v':
                    Append(out, "\\v");
                    break;
                default:
                    if (r < 0x80) {
                        AppendHexEscape(out, 'x', r, 2);
                    } else if (r < 0x10000) {
                        AppendHexEscape(out, 'u', r, 4);
                    } else {
                        AppendHexEscape(out, 'U', r, 8);
                    }
            }
        }
        i += width;
    }
    out.push_back('"');
}

// Counts code points, with each malformed byte as one. A wide or combining character also counts
// as one.
std::size_t CharCount(std::string_view s) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < s.size()) {
#if defined(__SSE2__)
        // A block of plain ASCII counts one per byte.
        while (i + 16 <= s.size()) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            // Collects the top bit of each of the 16 bytes; zero means that all are ASCII.
            const int high = _mm_movemask_epi8(v);
            if (high == 0) {
                i += 16;
                count += 16;
                continue;
            }
            // The lowest set bit is the offset of the first non-ASCII byte: mask 0x20 means five
            // ASCII bytes precede it. The mask is not zero here, which __builtin_ctz requires.
            const auto run = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
            i += run;
            count += run;
            break;
        }
        // The blocks may have used up the string exactly, as with 32 ASCII bytes; s[i] would then
        // be past the end.
        if (i >= s.size()) break;
#endif
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
        } else {
            char32_t r = 0;
            const std::size_t width = base::DecodeUtf8(s.substr(i), r);
            i += width == 0 ? 1 : width;
        }
        ++count;
    }
    return count;
}

// Prepares what follows the message in a JSON line, from the quote that closes it to the one that
// opens the time. A field path=/a gives ","path":"/a","time":" and no fields give ","time":".
// Fields keep the order given, so they must come sorted.
std::optional<std::string> JsonTailAfterMessage(std::span<const Field> fields) {
    std::string tail;
    for (const Field& field : fields) {
        // Keys are written in sorted order, so a fixed tail works only if every key falls strictly
        // between the two: "path" does, "id" and "user" do not.
        if (!(field.key > std::string_view("msg") && field.key < std::string_view("time")))
            return std::nullopt;
        fmt::memory_buffer buf;
        buf.push_back('"');
        buf.push_back(',');
        buf.push_back('"');
        base::AppendJsonEscaped(buf, field.key, base::JsonControls::Short);
        Append(buf, "\":\"");
        base::AppendJsonEscaped(buf, field.value, base::JsonControls::Short);
        tail.append(buf.data(), buf.size());
    }
    tail += "\",\"time\":\"";
    return tail;
}

namespace {
// `{"level":"<name>","msg":"` for each level, written in one piece at the start of every line.
struct JsonHeads {
    std::string text[std::size(kLowerNames)];
    JsonHeads() {
        for (std::size_t i = 0; i < std::size(kLowerNames); ++i) {
            text[i] = "{\"level\":\"";
            text[i] += kLowerNames[i];
            text[i] += "\",\"msg\":\"";
        }
    }
};
}  // namespace

void AppendJsonLineHead(fmt::memory_buffer& out, Level level) {
    // Built on the first call and shared by all later ones.
    static const JsonHeads heads;
    Append(out, heads.text[LevelIndex(level)]);
}

// The message must already be in the buffer, escaped; `tail` closes its string and opens the
// time's.
void AppendJsonLineTail(fmt::memory_buffer& out, TimeCache& clock, Instant time,
                        std::string_view tail) {
    const std::size_t base = out.size();
    // Grows to the upper bound and is cut back at the end, because the stamp's length depends on
    // the zone. The 3 is for the closing quote, brace and newline.
    out.resize(base + tail.size() + TimeCache::kJsonStampMax + 3);
    char* w = PutRaw(out.data() + base, tail);
    w = clock.PutJson(w, time);
    w = PutRaw(w, "\"}\n");
    out.resize(static_cast<std::size_t>(w - out.data()));
}

// `tail` must have the shape that JsonTailAfterMessage returns.
void FormatJsonLine(fmt::memory_buffer& out, TimeCache& clock, Level level, Instant time,
                    std::string_view message, std::string_view tail) {
    AppendJsonLineHead(out, level);
    base::AppendJsonEscaped(out, message, base::JsonControls::Short);
    AppendJsonLineTail(out, clock, time, tail);
}

namespace {

// What comes before a text line's time stamp at level index `li`.
std::string TextHead(std::size_t li) {
    // Only the level name is coloured; the last piece resets the colour and opens the bracket that
    // the stamp's writer closes.
    fmt::memory_buffer head;
    Append(head, "\x1b[");
    Append(head, kColours[li]);
    head.push_back('m');
    Append(head, kUpperNames[li]);
    Append(head, "\x1b[0m[");
    return fmt::to_string(head);
}

// Everything after a text line's padded message: the fields and the newline.
std::string TextTail(std::size_t li, std::span<const Field> fields) {
    // With no fields this is just the newline.
    fmt::memory_buffer tail;
    for (const Field& field : fields) {
        Append(tail, " \x1b[");
        Append(tail, kColours[li]);
        tail.push_back('m');
        Append(tail, field.key);
        Append(tail, "\x1b[0m=");
        if (NeedsQuoting(field.value)) {
            AppendQuoted(tail, field.value);
        } else {
            Append(tail, field.value);
        }
    }
    tail.push_back('\n');
    return fmt::to_string(tail);
}

// A text line's message is padded with blanks to kMessageWidth characters, then one blank.
std::size_t TextPadding(std::string_view message) {
    // A 5-character message gets 39 + 1 = 40 blanks; one of 44 or more gets a single blank and is
    // never cut.
    const std::size_t chars = CharCount(message);
    return (chars < kMessageWidth ? kMessageWidth - chars : 0) + 1;
}

void PutTextLine(fmt::memory_buffer& out, TimeCache& clock, std::string_view head,
                 std::string_view tail, Instant time, std::string_view message) {
    // Drops one trailing newline, since the tail brings its own. This must precede the padding and
    // size sums, which count what is left.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    const std::size_t pad = TextPadding(message);
    const std::size_t base = out.size();
    // The exact size, with 2 for the bracket and blank after the stamp, so nothing is trimmed
    // afterwards.
    out.resize(base + head.size() + TimeCache::kTextStampSize + 2 + message.size() + pad +
               tail.size());
    char* w = out.data() + base;
    w = PutRaw(w, head);
    w = clock.PutText(w, time);
    *w++ = ']';
    *w++ = ' ';
    w = PutRaw(w, message);
    std::memset(w, ' ', pad);
    w += pad;
    PutRaw(w, tail);
}

}  // namespace

// Renders the pieces for every level at once, since the level is known only when a line is
// written.
TextLineParts TextLinePartsFor(std::span<const Field> fields) {
    TextLineParts parts;
    for (std::size_t li = 0; li < std::size(kLowerNames); ++li) {
        parts.head[li] = TextHead(li);
        parts.tail[li] = TextTail(li, fields);
    }
    return parts;
}

void FormatTextLine(fmt::memory_buffer& out, TimeCache& clock, const TextLineParts& parts,
                    Level level, Instant time, std::string_view message) {
    const std::size_t li = LevelIndex(level);
    PutTextLine(out, clock, parts.head[li], parts.tail[li], time, message);
}

// After this call out.size() is where the message starts; the caller keeps it for
// AppendTextLineTail.
void AppendTextLineHead(fmt::memory_buffer& out, TimeCache& clock, const TextLineParts& parts,
                        Level level, Instant time) {
    const std::string& head = parts.head[LevelIndex(level)];
    const std::size_t base = out.size();
    out.resize(base + head.size() + TimeCache::kTextStampSize + 2);
    char* w = PutRaw(out.data() + base, head);
    w = clock.PutText(w, time);
    *w++ = ']';
    *w = ' ';
}

// Finishes a line whose message was appended after AppendTextLineHead. Pass the same level as
// there, or the fields' colour will not match the head.
void AppendTextLineTail(fmt::memory_buffer& out, std::size_t messageStart,
                        const TextLineParts& parts, Level level) {
    // The size test keeps an empty message from touching the bytes before it.
    if (out.size() > messageStart && out[out.size() - 1] == '\n') out.resize(out.size() - 1);
    // Measured before the resize below, which may move the buffer and leave a view into it
    // dangling.
    const std::size_t pad =
        TextPadding(std::string_view(out.data() + messageStart, out.size() - messageStart));
    const std::string& tail = parts.tail[LevelIndex(level)];
    const std::size_t base = out.size();
    out.resize(base + pad + tail.size());
    char* w = out.data() + base;
    std::memset(w, ' ', pad);
    PutRaw(w + pad, tail);
}

// Renders everything for this one line. For JSON the fields must come sorted by key, as they are
// merged, not sorted.
void FormatLine(fmt::memory_buffer& out, TimeCache& clock, LineFormat format, Level level,
                Instant time, std::string_view message, std::span<const Field> fields) {
    const std::size_t li = LevelIndex(level);
    if (format == LineFormat::Json) {
        // Room for the worst case is made once; the line is then written through a pointer.
        std::size_t room = 96 + kMaxEscape * message.size();
        // The 6 covers a field's comma, its four quotes and its colon.
        for (const Field& field : fields)
            room += 6 + kMaxEscape * (field.key.size() + field.value.size());
        const std::size_t base = out.size();
        out.resize(base + room);
        char* w = out.data() + base;
        // The fixed keys merged with the fields in sorted key order.
        enum Fixed { kLevel, kMsg, kTime, kDone };
        constexpr std::string_view kFixedKeys[] = {"level", "msg", "time"};
        int fixed = kLevel;
        std::size_t f = 0;
        *w++ = '{';
        bool first = true;
        // A two-way merge: fields error, path and zone come out as error, level, msg, path, time,
        // zone. On an equal key the fixed one goes first.
        while (fixed != kDone || f < fields.size()) {
            if (!first) *w++ = ',';
            first = false;
            *w++ = '"';
            // Testing kDone first keeps kFixedKeys from being read past its end. Once it is
            // reached, the loop runs only while fields remain, so the else branch always has a
            // fixed key to write.
            if (f < fields.size() && (fixed == kDone || fields[f].key < kFixedKeys[fixed])) {
                w = base::PutJsonEscaped(w, fields[f].key, base::JsonControls::Short);
                w = PutRaw(w, "\":\"");
                w = base::PutJsonEscaped(w, fields[f].value, base::JsonControls::Short);
                ++f;
            } else {
                w = PutRaw(w, kFixedKeys[fixed]);
                w = PutRaw(w, "\":\"");
                if (fixed == kLevel) {
                    w = PutRaw(w, kLowerNames[li]);
                } else if (fixed == kMsg) {
                    w = base::PutJsonEscaped(w, message, base::JsonControls::Short);
                } else {
                    w = clock.PutJson(w, time);
                }
                ++fixed;
            }
            *w++ = '"';
        }
        w = PutRaw(w, "}\n");
        // Gives back the unused part of the worst-case room.
        out.resize(static_cast<std::size_t>(w - out.data()));
        return;
    }

    // Lines with fields of their own (an error): the fixed pieces are rendered for this line.
    PutTextLine(out, clock, TextHead(li), TextTail(li, fields), time, message);
}

}  // namespace tarnix::log
