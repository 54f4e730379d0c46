#pragma once
// A small command-line flag parser with the usual conventions of this tool family: one or two
// leading hyphens, "-name value" or "-name=value", boolean flags without a value, parsing stops
// at the first non-flag argument or after "--". Pure: it never prints or exits; the caller turns
// the outcome into output and an exit status. Not thread-safe; one parse at a time.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::config {

/// Why a value did not parse: "parse error" or "value out of range".
enum class NumberError { Syntax, Range };
std::string_view NumberErrorText(NumberError e);

/// Parses a signed 64-bit integer with the base taken from its prefix: "0x"/"0X" hexadecimal,
/// "0o"/"0O" or a lone leading "0" octal, "0b"/"0B" binary, else decimal; an optional sign;
/// underscores only between digits (or after a prefix). Returns false and sets `error` on failure.
bool ParseInt64(std::string_view text, std::int64_t& value, NumberError& error);

/// Accepts 1 t T TRUE true True and 0 f F FALSE false False.
bool ParseBool(std::string_view text, bool& value);

/// Double-quoted form with backslash escapes for quotes, backslashes, control characters and
/// bytes that are not valid UTF-8 (as in the parser's error texts).
std::string Quote(std::string_view text);

class FlagSet {
  public:
    enum class Outcome { Ok, Help, Error };

    struct ParseResult {
        Outcome outcome = Outcome::Ok;
        /// The error line without its newline (Outcome::Error only).
        std::string error;
        /// The arguments left after the flags.
        std::vector<std::string> args;
    };

    /// Registration binds a flag to a variable and stores its default there. Names are unique.
    void BoolVar(bool* target, std::string name, bool defaultValue, std::string help);
    void Int64Var(std::int64_t* target, std::string name, std::int64_t defaultValue,
                  std::string help);
    void StringVar(std::string* target, std::string name, std::string defaultValue,
                   std::string help);

    /// Parses the arguments after the program path, setting the bound variables.
    ParseResult Parse(const std::vector<std::string>& args);

    /// "Usage of <program>:" and one entry per flag in alphabetical order.
    std::string Usage(std::string_view program) const;

  private:
    enum class Kind { Bool, Int, String };
    struct Flag {
        Kind kind;
        void* target;
        std::string defaultText;  // empty for a zero default
        std::string help;
    };

    bool Set(const Flag& flag, const std::string& name, std::string_view value,
             std::string& error) const;

    std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace tarnix::config
