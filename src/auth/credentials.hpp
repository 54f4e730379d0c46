#pragma once
// The stored bearer token: prompt (no echo), save, load, and the set-up instructions.
// Called from the main thread during start-up, and (instructions) from the service's watcher.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace tarnix::auth {

struct Credentials {
    std::string Token;
    /// "Bearer " followed by the token.
    std::string GetBearerAuthHeader() const { return "Bearer " + Token; }
};

/// Prints "Authorization Token: " and reads one line from standard input, which must be a
/// terminal, with echo off. The terminal's mode is restored on return, and also when SIGINT or
/// SIGTERM arrives during the read (the signal then takes its previous course). Backspace and
/// DEL remove the last byte, carriage returns are dropped; the result is trimmed. Main thread.
Result<Credentials> PromptForCredentials();
/// Writes ~/.tarnix/credentials (directory 0700, new file 0600, an existing file keeps its mode)
/// and prints where.
Result<void> SaveCredentials(const Credentials& credentials);
/// Reads and trims ~/.tarnix/credentials.
Result<Credentials> LoadCredentials();
/// Prints the set-up instructions to standard output.
void PrintAuthSetupInstructions();

/// SaveCredentials and LoadCredentials under a home directory already looked up (or the error
/// of that look-up); the plain forms pass config::UserHomeDir().
Result<void> SaveCredentialsUnder(const Result<std::filesystem::path>& home,
                                  const Credentials& credentials);
Result<Credentials> LoadCredentialsUnder(const Result<std::filesystem::path>& home);

}  // namespace tarnix::auth
