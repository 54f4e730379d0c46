#include <cstdio>

int main() {
    std::puts("tarnix: the tunnel is not built yet");
    return 1;
}
