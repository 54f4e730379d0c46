#pragma once
// The error value that fallible steps return: a code that the decisions branch on, and a text
// of this system's own words, optionally wrapping the error that caused it ("failed to read
// token: <cause>"). The text is what users and the log see; no decision reads it.

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace tarnix {

/// What kind of failure an Error is, as far as some decision depends on it.
enum class Errc {
    Unknown,       // nothing depends on the kind
    AuthRefused,   // the service refused the credentials (a refused WebSocket upgrade, or the
                   // service's own refusal): the run ends
    Closed,        // the link was closed by this side
    NotConnected,  // no link to use
    TooLarge,      // a size limit was exceeded (a response body, a message)
};

class Error {
  public:
    Error() = default;
    explicit Error(std::string text, Errc code = Errc::Unknown)
        : text_(std::move(text)), code_(code) {}
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    // Out of line: inlined into Result's variant, GCC 12 takes the string move for a read of
    // uninitialized memory and warns (at -O1 and above).
    Error(Error&& other) noexcept;
    Error& operator=(Error&& other) noexcept = default;
    ~Error() = default;

    /// "<phrase>: <cause's text>", keeping the cause reachable and its code.
    static Error Wrap(std::string_view phrase, const Error& cause) {
        return Wrap(phrase, cause, cause.code_);
    }
    /// The same with a code of its own.
    static Error Wrap(std::string_view phrase, const Error& cause, Errc code) {
        Error e(std::string(phrase) + ": " + cause.text_, code);
        e.cause_ = std::make_shared<Error>(cause);
        return e;
    }

    Errc code() const { return code_; }
    const std::string& message() const { return text_; }
    const Error* cause() const { return cause_.get(); }

    /// Errors compare by their text: two failures that read the same are the same to a user.
    friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

  private:
    std::string text_;
    Errc code_ = Errc::Unknown;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = boost::system::result<T, Error>;

/// Called by Result<T>::value() on an error: only programmer errors get here.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace tarnix
