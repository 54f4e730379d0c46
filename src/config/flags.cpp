/*
 * Parses command-line flags, along with the integers and booleans in their values, and builds the
 * texts that errors and the flag listing show. The three Var methods register a flag: they write
 * its default to the target and keep the pointer, so targets must outlive parsing. Parse then
 * walks the arguments, looks each name up in `flags_` and lets Set convert the value and store it.
 * Parsing stops at the first error, and targets set before it keep their new values.
 */
#include "config/flags.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tarnix::config {
namespace {

using base::AsciiLower;

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    char l = AsciiLower(c);
    if (l >= 'a' && l <= 'z') return l - 'a' + 10;
    // Larger than any base in use, so the caller's `d >= base` test refuses the character; letters
    // past "f" give 16 to 35 and fail the same way.
    return 99;
}

// Underscores are digit separators only: between digits, or right after a base prefix.
bool UnderscoresOk(std::string_view s) {
    // `saw` is the kind of the last character: '^' for the start, '0' for a digit or base prefix,
    // '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a digit
    // after it, so "1_000" and "0x_ff" pass, while "_1", "1__0" and "1_" fail.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
        i = 2;
        // The prefix counts as a digit, which is what lets an underscore follow it directly.
        saw = '0';
        hex = AsciiLower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// Magnitude of an unsigned number with a base prefix; overflow is reported as soon as it occurs.
bool ParseMagnitude(std::string_view s, std::uint64_t& value, NumberError& error) {
    if (s.empty()) {
        error = NumberError::Syntax;
        return false;
    }
    // Kept with its prefix for UnderscoresOk, which would otherwise refuse the underscore in
    // "0x_ff" as a leading one.
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // Three characters are needed so that at least one follows the prefix. A bare "0x" falls
        // to the octal branch, where "x" is no digit and gives a syntax error.
        if (s.size() >= 3 && AsciiLower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && AsciiLower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && AsciiLower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // A leading zero alone means octal: "010" is 8 and "09" is a syntax error. For "0"
            // nothing remains, the loop does not run and the result is 0.
            base = 8;
            s.remove_prefix(1);
        }
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The smallest `n` whose product with `base` no longer fits 64 bits; for base 10 it is
    // 1844674407370955162.
    const std::uint64_t cutoff = kMax / base + 1;
    bool underscores = false;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        auto d = static_cast<unsigned>(DigitValue(c));
        if (d >= base) {
            error = NumberError::Syntax;
            return false;
        }
        if (n >= cutoff) {
            error = NumberError::Range;
            return false;
        }
        n *= base;
        std::uint64_t next = n + d;
        // The product may fit while the added digit wraps: 18446744073709551610 plus 6 becomes 0,
        // which is less than `n`.
        if (next < n) {
            error = NumberError::Range;
            return false;
        }
        n = next;
    }
    // The loop only skipped the underscores; their places are checked once the digits have proved
    // good.
    if (underscores && !UnderscoresOk(whole)) {
        error = NumberError::Syntax;
        return false;
    }
    value = n;
    return true;
}

// Invisible and formatting characters are escaped so that an error line shows what was typed.
bool Printable(char32_t r) {
    // The plain space U+0020 passes, but the ranges below take out wider and zero-width spaces,
    // direction marks, line separators, the byte order mark and private-use characters, which
    // could hide or reorder text in a terminal.
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r <= 0xA0) return false;
    if (r == 0xAD) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;
    if (r >= 0x2028 && r <= 0x202F) return false;
    if (r >= 0x205F && r <= 0x206F) return false;
    if (r == 0x3000 || r == 0xFEFF) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFF) return false;
    if (r >= 0xF0000) return false;
    return true;
}

}  // namespace

std::string_view NumberErrorText(NumberError e) {
    return e == NumberError::Range ? "value out of range" : "parse error";
}

bool ParseInt64(std::string_view text, std::int64_t& value, NumberError& error) {
    if (text.empty()) {
        error = NumberError::Syntax;
        return false;
    }
    bool negative = false;
    std::string_view s = text;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    // Only one sign is removed above: "-" leaves an empty text and "+-5" a second sign, both
    // syntax errors here.
    if (!ParseMagnitude(s, magnitude, error)) return false;
    constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
    // 2^63 fits only with a minus sign: "-9223372036854775808" is accepted, and the same digits
    // without the sign are out of range.
    if ((!negative && magnitude >= kCutoff) || (negative && magnitude > kCutoff)) {
        error = NumberError::Range;
        return false;
    }
    if (negative) {
        value = magnitude == kCutoff ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    } else {
        value = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

// Accepts these twelve spellings only, so "yes" or "tRUE" fails, and `value` is then left as it
// was.
bool ParseBool(std::string_view text, bool& value) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) {
            value = true;
            return true;
        }
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) {
            value = false;
            return true;
        }
    }
    return false;
}

std::string Quote(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        char32_t rune = 0;
        std::size_t len = base::DecodeUtf8(text, rune);
        if (len == 0) {
            // A byte that starts no well-formed sequence is shown by its value, such as \xff, and
            // only that byte is skipped, so decoding resumes at the next one.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        switch (rune) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (Printable(rune)) {
                    out.append(text.substr(0, len));
                } else if (rune < 0x80) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
                } else if (rune < 0x10000) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
                } else {
                    out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
                }
        }
        text.remove_prefix(len);
    }
    out += '"';
    return out;
}

void FlagSet::BoolVar(bool* target, std::string name, bool defaultValue, std::string help) {
    *target = defaultValue;
    // A false default is stored as an empty text, which makes Usage leave out the "(default ...)"
    // part. Registering a name again replaces the earlier flag.
    flags_[std::move(name)] = Flag{Kind::Bool, target, defaultValue ? "true" : "", std::move(help)};
}

void FlagSet::Int64Var(std::int64_t* target, std::string name, std::int64_t defaultValue,
                       std::string help) {
    *target = defaultValue;
    // A default of 0 is likewise not listed.
    flags_[std::move(name)] = Flag{
        Kind::Int, target, defaultValue != 0 ? std::to_string(defaultValue) : "", std::move(help)};
}

void FlagSet::StringVar(std::string* target, std::string name, std::string defaultValue,
                        std::string help) {
    *target = defaultValue;
    // Quoted here once, so Usage can print the stored text as it is.
    flags_[std::move(name)] = Flag{
        Kind::String, target, defaultValue.empty() ? "" : Quote(defaultValue), std::move(help)};
}

// `flag.target` has lost its type, so `kind` alone decides the cast; the Var methods set the two
// together and must keep them matched. Booleans and integers are converted into a local first, so
// a refused value leaves the target untouched.
bool FlagSet::Set(const Flag& flag, const std::string& name, std::string_view value,
                  std::string& error) const {
    switch (flag.kind) {
        case Kind::Bool: {
            bool b = false;
            if (!ParseBool(value, b)) {
                error = fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                                    NumberErrorText(NumberError::Syntax));
                return false;
            }
            *static_cast<bool*>(flag.target) = b;
            return true;
        }
        case Kind::Int: {
            std::int64_t n = 0;
            NumberError why{};
            if (!ParseInt64(value, n, why)) {
                error = fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                                    NumberErrorText(why));
                return false;
            }
            *static_cast<std::int64_t*>(flag.target) = n;
            return true;
        }
        case Kind::String:
            *static_cast<std::string*>(flag.target) = std::string(value);
            return true;
    }
    return false;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
    ParseResult result;
    std::size_t i = 0;
    auto fail = [&](std::string text) {
        result.outcome = Outcome::Error;
        result.error = std::move(text);
        return result;
    };
    while (i < args.size()) {
        const std::string& arg = args[i];
        // The first argument that is not a flag ends the parsing, and a lone "-" counts as one. In
        // "3000 app -auth" all three are therefore positional.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t hyphens = 1;
        if (arg[1] == '-') {
            hyphens = 2;
            if (arg.size() == 2) {
                // A bare "--" ends the flags and is itself dropped, so what follows may start with
                // a hyphen.
                ++i;
                break;
            }
        }
        std::string name = arg.substr(hyphens);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + arg);
        }
        ++i;
        bool hasValue = false;
        std::string value;
        // Only the first "=" splits, so "-subdomain=a=b" has the value "a=b". "-subdomain=" has an
        // empty value, which is still a value and does not take the next argument.
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            // Checked only after the lookup fails, so a registered flag named "h" or "help" would
            // take precedence.
            if (name == "help" || name == "h") {
                result.outcome = Outcome::Help;
                return result;
            }
            return fail("flag provided but not defined: -" + name);
        }
        const Flag& flag = it->second;
        if (flag.kind == Kind::Bool) {
            // A boolean never takes the next argument as its value: "-auth 8080" is the flag
            // and a positional argument.
            std::string error;
            if (!Set(flag, name, hasValue ? std::string_view(value) : "true", error)) {
                return fail(std::move(error));
            }
            continue;
        }
        // The next argument is taken whatever it looks like: "-session-timeout -5" sets -5, and
        // "-port -auth" fails because "-auth" is no number.
        if (!hasValue && i < args.size()) {
            value = args[i++];
            hasValue = true;
        }
        if (!hasValue) return fail("flag needs an argument: -" + name);
        std::string error;
        if (!Set(flag, name, value, error)) return fail(std::move(error));
    }
    // `i` is the first argument not consumed, possibly the end of the list, which gives an empty
    // result.
    result.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return result;
}

std::string FlagSet::Usage(std::string_view program) const {
    std::string out = fmt::format("Usage of {}:\n", program);
    for (const auto& [name, flag] : flags_) {
        out += "  -" + name;
        if (flag.kind == Kind::Int) out += " int";
        if (flag.kind == Kind::String) out += " string";
        out += "\n    \t" + flag.help;
        if (!flag.defaultText.empty()) out += " (default " + flag.defaultText + ")";
        out += "\n";
    }
    return out;
}

}  // namespace tarnix::config
