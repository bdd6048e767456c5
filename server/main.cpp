// ZeltrovaServer: the document server.
// Environment: ZELTROVA_SERVER_LISTEN (where the web server listens, see WebServer::Settings::listen) and
// ZELTROVA_SERVER_CHECK_MS (the interval of the domain checks, for tests).
#include <cstdlib>
#include <iostream>

#include "ServerModule.h"
#include "StopSignals.h"

int main(int argc, char** argv) {
    // Before any thread starts, so that the stop signals reach only the main thread's wait.
    if (!qmbase::StopSignals::block()) {
        std::cerr << "ZeltrovaServer: cannot set up the stop signals\n";
        return 1;
    }
    // The program's entry: the module, its web server and domains work through this one Env.
    ZeltrovaServer::ServerOptions options(qmdisk::Env::Default());
    if (const char* listen = std::getenv("ZELTROVA_SERVER_LISTEN")) options.listen = listen;
    if (const char* interval = std::getenv("ZELTROVA_SERVER_CHECK_MS")) {
        const long ms = std::strtol(interval, nullptr, 10);
        if (ms > 0) options.checkIntervalMs = static_cast<unsigned>(ms);
    }
    ZeltrovaServer::ZeltrovaServerModule module(std::move(options));
    return module.run(argc, argv);
}
