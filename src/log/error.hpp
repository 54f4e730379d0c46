#pragma once
// The error value that fallible steps return: a text of this system's own words, optionally
// wrapping the error that caused it ("failed to read token: <cause>").

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace tarnix {

class Error {
  public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    /// "<phrase>: <cause's text>", keeping the cause reachable.
    static Error Wrap(std::string_view phrase, const Error& cause) {
        Error e(std::string(phrase) + ": " + cause.text_);
        e.cause_ = std::make_shared<Error>(cause);
        return e;
    }

    const std::string& message() const { return text_; }
    const Error* cause() const { return cause_.get(); }

    friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

  private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = boost::system::result<T, Error>;

/// Called by Result<T>::value() on an error: only programmer errors get here.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace tarnix
