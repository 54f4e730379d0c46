// Stands in for a newer tarnix build in the update tests: records how it was started (the file
// it runs from, its arguments, its environment) in $HOME/restarted.txt, one item a line, and
// ends with status 0.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return 2;
    std::FILE* out = std::fopen((std::string(home) + "/restarted.txt").c_str(), "w");
    if (out == nullptr) return 3;
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return 4;
    std::fprintf(out, "exe %s\n", exe);
    for (int i = 0; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(out, "env %s\n", *e);
    return std::fclose(out) == 0 ? 0 : 5;
}
