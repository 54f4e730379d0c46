#pragma once
// The stored bearer token: prompt (no echo), save, load, and the set-up instructions.
// Called from the main thread during start-up, and (instructions) from the service's watcher.

#include <string>

#include "log/error.hpp"

namespace tarnix::auth {

struct Credentials {
    std::string Token;
    /// "Bearer " followed by the token.
    std::string GetBearerAuthHeader() const { return "Bearer " + Token; }
};

/// Prints "Authorization Token: " and reads one line from the terminal without echo.
Result<Credentials> PromptForCredentials();
/// Writes ~/.tarnix/credentials (directory 0700, new file 0600) and prints where.
Result<void> SaveCredentials(const Credentials& credentials);
/// Reads and trims ~/.tarnix/credentials.
Result<Credentials> LoadCredentials();
/// Prints the set-up instructions to standard output.
void PrintAuthSetupInstructions();

}  // namespace tarnix::auth
