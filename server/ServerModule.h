// The document server program: command line, configuration file, registration, and the start and stop of the
// console, the web server and the Processor around the main thread's wait for a stop request.
#pragma once

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include "Console.h"
#include "Processor.h"
#include "Users.h"
#include "WebServer.h"
#include "ZeltrovaString.h"

namespace qmxml {
class Node;
}

namespace ZeltrovaServer {

struct CommandLine {
    enum class Registration { None, Unregister, Register, Service };
    Registration registration = Registration::None;
    // The configuration file: the path after -CONFIG (the last one given), else ZeltrovaServer.xml in the program
    // folder.
    std::string configPath;
    bool configGiven = false;
};

// Reads the arguments (argument 0 is the program). A registration switch is a whole argument "-Name" or "/Name",
// compared without regard to case; UnregServer wins over RegServer, which wins over Service.
CommandLine readCommandLine(int argc, const char* const* argv, const std::string& programFolder);

struct ServerOptions {
    explicit ServerOptions(qmdisk::Env* fileEnv) : env(fileEnv) {}

    unsigned checkIntervalMs = Processor::kDefaultCheckIntervalMs;
    std::string listen;                     // see WebServer::Settings::listen
    Processor::ApplicationFactory factory;  // default: the capture application by its ProgID
    qmdisk::Env* env;                       // the file steps of the module, its web server and domains
};

class ZeltrovaServerModule {
public:
    static constexpr int kDefaultPort = 7740;
    // The exit code when the web server cannot start.
    static constexpr int kWebServerFailed = 1;
    // The exit code when the configuration file is refused.
    static constexpr int kConfigurationRefused = 1;

    explicit ZeltrovaServerModule(ServerOptions options);
    ~ZeltrovaServerModule();
    ZeltrovaServerModule(const ZeltrovaServerModule&) = delete;
    ZeltrovaServerModule& operator=(const ZeltrovaServerModule&) = delete;

    // The program entry; the exit code.
    int run(int argc, const char* const* argv);

    // Reads ZeltrovaServer.xml: port, log folder (starting the system log), backup root, domains and users.
    // A missing file changes nothing; so does one that cannot be read or parsed, which is named on err with the
    // reason. A file that anyone but its owner may write is refused (false, with the reason on err); one that
    // others may read is read, with a warning in the system log.
    bool readConfiguration(const std::string& path, const std::string& programFolder, std::ostream& err = std::cerr);

    // Opens the console (unless a service), starts the web server and the Processor; 0, or non-zero when the
    // web server cannot start.
    int preMessageLoop();
    // Waits for a stop request: SIGTERM, or as a service also SIGINT and SIGHUP. In a console program SIGINT and
    // SIGHUP quit like the console's quit.
    void messageLoop();
    // Stops the Processor, the web server and the console.
    void postMessageLoop();
    // The console's quit: stops everything and ends the process with exit code 0. Runs once.
    void quit();

    Processor& processor() { return *processor_; }
    Users& users() { return users_; }
    WebServer& webServer() { return *webServer_; }
    int port() const { return port_; }
    // Web connections one client address may hold at once (0: no limit).
    size_t connectionsPerAddress() const { return connectionsPerAddress_; }
    const Zeltrova::u8string& logFolder() const { return logFolder_; }
    const Zeltrova::u8string& backupRoot() const { return backupRoot_; }
    void setPagesFolder(const Zeltrova::u8string& folder) { pagesFolder_ = folder; }
    void setService(bool service) { service_ = service; }

private:
    // An entry of the event log: the system log and standard error.
    void logEvent(const std::string& text);
    // The configuration's Domains and Users elements, in their order.
    void readDomainsAndUsers(const qmxml::Node& root);

    ServerOptions options_;
    qmdisk::Env* env_;  // options_.env
    std::unique_ptr<Processor> processor_;
    Users users_;
    std::unique_ptr<WebServer> webServer_;
    std::unique_ptr<Console> console_;
    Zeltrova::u8string pagesFolder_;
    Zeltrova::u8string logFolder_;
    Zeltrova::u8string backupRoot_;
    int port_ = kDefaultPort;
    size_t connectionsPerAddress_ = WebServer::Settings().connectionsPerAddress;
    bool service_ = false;
    bool systemLogStarted_ = false;
    std::atomic<bool> stopping_{false};
};

}  // namespace ZeltrovaServer
