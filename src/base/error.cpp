/*
 * Defines Error's move constructor and the hook that throws an Error's text, without code or
 * cause.
 */
#include "base/error.hpp"

#include <stdexcept>

namespace tarnix {

Error::Error(Error&& other) noexcept
    : text_(std::move(other.text_)), code_(other.code_), cause_(std::move(other.cause_)) {}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

}  // namespace tarnix
