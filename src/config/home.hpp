#pragma once
// The user's home directory, as the log set-up, the credentials and the update's files find it.
// Any thread.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tarnix::config {

/// $HOME when it is set and not empty, else the home directory of the password database's entry
/// for the real user; an error when neither gives one.
Result<std::filesystem::path> UserHomeDir();

/// The same rule over explicit inputs: the value of HOME (nullptr when unset) and the user ID
/// whose password entry is the fallback.
Result<std::filesystem::path> HomeDirFrom(const char* homeEnv, uid_t uid);

}  // namespace tarnix::config
