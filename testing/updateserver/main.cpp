// updateserver-sim --port N --scenario FILE
//
// Serves the update server simulator on 127.0.0.1 until SIGINT or SIGTERM.
// Prints the port it listens on as one line on stdout, then one line per
// request on stderr. Exits with 1 when any request broke the protocol.

#include "UpdateServerSim.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

namespace {

int Usage() {
    std::cerr << "usage: updateserver-sim [--port N] [--scenario FILE]\n";
    return 2;
}

void Print(const TSimRequest& r) {
    std::cerr << SimRequestLine(r);
}

} // namespace

int main(int argc, char** argv) {
    long port = 0;
    std::string scenarioFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end || port < 0 || port > 65535)
                return Usage();
        } else if (a == "--scenario" && i + 1 < argc) {
            scenarioFile = argv[++i];
        } else {
            return Usage();
        }
    }

    // Block the stop signals before any thread starts, so that only sigwait
    // sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        TUpdateServerSim sim(scenarioFile.empty() ? TSimScenario() : LoadSimScenario(scenarioFile));
        sim.Start(static_cast<uint16_t>(port));
        std::cout << sim.Port() << std::endl;

        size_t shown = 0;
        bool problems = false;
        auto flush = [&] {
            std::vector<TSimRequest> log = sim.Requests();
            for (; shown < log.size(); ++shown) {
                Print(log[shown]);
                problems = problems || !log[shown].Problems.empty();
            }
        };
        timespec tick{0, 200 * 1000 * 1000};
        while (sigtimedwait(&stop, nullptr, &tick) < 0)
            flush();
        sim.Stop();
        flush();
        return problems ? 1 : 0;
    } catch (const std::exception& e) {
        std::cerr << "updateserver-sim: " << e.what() << "\n";
        return 2;
    }
}
