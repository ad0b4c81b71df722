// The main executable of a fixture application for the relaunch tests: it waits for a signal (at
// most 60 seconds, so a failed test leaves nothing running for long). Copied into a bundle under a
// name that starts with "Quit", it exits at once instead.
#include <unistd.h>

#include <cstring>

int main(int, char** argv) {
    const char* name = std::strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    if (std::strncmp(name, "Quit", 4) == 0) return 0;
    alarm(60);
    pause();
    return 0;
}
