/*
 * Takes the home directory from an environment value first and the password database second; an
 * empty string from either counts as absent.
 */
#include "config/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnix::config {

Result<std::filesystem::path> HomeDirFrom(const char* homeEnv, uid_t uid) {
    if (homeEnv != nullptr && *homeEnv != '\0') return {boost::system::in_place_value, homeEnv};
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    // ERANGE means the entry's strings did not fit, so the buffer doubles until it reaches 1 MiB:
    // from 16384 bytes, six doublings at most.
    while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (std::size_t{1} << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return {boost::system::in_place_value, found->pw_dir};
    }
    return Error("$HOME is not defined");
}

Result<std::filesystem::path> UserHomeDir() { return HomeDirFrom(std::getenv("HOME"), ::getuid()); }

}  // namespace tarnix::config
