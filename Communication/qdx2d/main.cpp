// qdx2d: receives documents over QDX2 and stores each as a document folder. Runs in the foreground until
// SIGTERM, SIGINT or SIGHUP. Exit codes: 0 stopped on request, 1 bad command line or configuration, 2 cannot serve.
#include <cstdio>
#include <iostream>

#include "Logs.h"
#include "Lumbrix.h"
#include "Qdx2dConfig.h"
#include "Qdx2dStore.h"
#include "StopSignals.h"

namespace {

constexpr int kInfo = 2;
constexpr int kWarning = 1;

qmutils::LogFormater& logger() {
    static qmutils::LogFormater log(nullptr, 2048, true);
    return log;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: qdx2d <configFile>" << std::endl;
        return 1;
    }
    // Before any thread starts, so that only the wait below ever takes a stop signal.
    if (!qmbase::StopSignals::block()) {
        std::cerr << "qdx2d: cannot set up signal handling" << std::endl;
        return 2;
    }
    // The program's entry: every part below works through this one Env.
    qmdisk::Env* const env = qmdisk::Env::Default();
    qdx2d::Config config;
    ZeltrovaException ex;
    if (!config.load(env, argv[1], ex)) {
        std::cerr << "qdx2d: " << ex.messages().front() << std::endl;
        return 1;
    }
    qdx2d::Store store(config.outputFolder, env,
                       [](const std::string& line) { logger().log(kWarning, line); });
    std::string reason;
    if (!store.prepare(&reason)) {
        std::cerr << "qdx2d: cannot create output folder " << config.outputFolder << std::endl;
        std::cerr << "qdx2d: " << reason << std::endl;
        return 2;
    }

    LumbrixServerConfig serverConfig;
    serverConfig.address = config.address;
    serverConfig.port = config.port;
    serverConfig.spoolFolder = store.spoolFolder();
    serverConfig.env = env;
    // An operator's clean-up may remove the work folder while qdx2d runs: it is made again as at the start.
    serverConfig.restoreSpool = [&store](std::string& why) { return store.restoreWorkFolder(why); };
    serverConfig.maxConnections = static_cast<size_t>(config.connections);
    serverConfig.loginsPerAddress = static_cast<size_t>(config.loginsPerAddress);
    serverConfig.loginSeconds = config.loginSeconds;
    serverConfig.idleSeconds = config.idleSeconds;
    serverConfig.sendTimeoutSeconds = config.sendSeconds;
    serverConfig.maxDocumentPages = static_cast<uint32_t>(config.documentPages);
    serverConfig.maxDocumentAttributeBytes = static_cast<uint64_t>(config.documentAttributeBytes);
    // A document folder has no place for page attributes: qdx2d does not agree to carry what it cannot store.
    serverConfig.pageAttributes = false;
    serverConfig.system = "qdx2d";
    serverConfig.log = [](const std::string& line) { logger().log(kInfo, line); };
    serverConfig.authorize = [&config](LumbrixAuthorizationRequest* request) {
        const char* user = lumbrixAuthorizationRequestGetUser(request);
        const char* password = lumbrixAuthorizationRequestGetPassword(request);
        const auto it = user ? config.logins.find(user) : config.logins.end();
        // An unknown user costs the same comparison as a known one.
        const bool known = it != config.logins.end();
        const bool match = lumbrixPasswordEquals(password ? password : "", known ? it->second.c_str() : "\x01");
        if (!known || !match) lumbrixAuthorizationRequestSetError(request, LUMBRIX_E_AUTH, "wrong user or password");
    };
    serverConfig.document = [&store](const LumbrixReceivedDocument& document, std::string& message) {
        std::string folder;
        const int32_t code = store.store(document, message, folder);
        if (code == LUMBRIX_OK) logger().log(kInfo, "stored document in " + folder);
        return code;
    };

    LumbrixServer* server = nullptr;
    if (lumbrixServerCreate(serverConfig, &server) != LUMBRIX_OK) {
        std::cerr << "qdx2d: cannot listen on " << config.address << " port " << config.port << std::endl;
        return 2;
    }
    if (!qdx2d::isLoopback(config.address))
        logger().log(kWarning, "listening beyond this machine: logins cross the network unencrypted");
    std::cout << "qdx2d: listening on " << config.address << " port " << lumbrixServerGetPort(server) << std::endl;

    const auto signal = qmbase::StopSignals::wait(qmbase::StopSignals::kInfinite);
    using Kind = qmbase::StopSignals::Kind;
    logger().log(kInfo, std::string("stopping on ") +
                            (signal == Kind::Terminate ? "SIGTERM" : signal == Kind::Interrupt ? "SIGINT" : "SIGHUP"));
    lumbrixServerDelete(server);
    return 0;
}
