// A client that holds once and stays on the bus, so that a test can kill it with its hold live:
//   lease-client SECONDS
// holds for SECONDS on one bus connection, prints "held" (or "failed: <what>" and exits 1), then
// waits, connected and without renewing, until it is killed.

#include "PowerHelperClient.h"

#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: lease-client SECONDS\n", stderr);
        return 2;
    }
    zelvo::PowerHelperClient client;
    try {
        client.hold(std::stoll(argv[1]));
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
