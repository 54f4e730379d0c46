#pragma once
// Secret values in log lines: a header whose name marks it as secret is logged as a fixed mask
// in place of its value. Pure functions; any thread.

#include <initializer_list>
#include <string_view>

#include "base/ascii.hpp"

namespace tarnix::base {

/// The text that stands for a secret value in the log.
inline constexpr std::string_view kRedacted = "[REDACTED]";

/// The header fields that carry credentials: the forwarder masks these.
inline constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Proxy-Authorization",
                                                          "Cookie", "Set-Cookie"};

/// True when `name` is one of `secretNames`, letter case aside.
template <class Names>
constexpr bool IsSecretName(std::string_view name, const Names& secretNames) {
    for (std::string_view secret : secretNames) {
        if (AsciiEqualFold(name, secret)) return true;
    }
    return false;
}
constexpr bool IsSecretName(std::string_view name,
                            std::initializer_list<std::string_view> secretNames) {
    return IsSecretName<std::initializer_list<std::string_view>>(name, secretNames);
}

/// `value` as the log shows it: kRedacted when `secret`.
constexpr std::string_view Redacted(std::string_view value, bool secret) {
    return secret ? kRedacted : value;
}

}  // namespace tarnix::base
