/*
 * Runs the server program from its command line to its exit code. A registration switch is carried
 * out and ends the run; otherwise the configuration is read, the registered run mode is looked up,
 * and the web server and then the Processor are started. The main thread then waits for stop
 * signals. There are two ways out: postMessageLoop stops the parts and lets run return, while quit
 * stops them and ends the process on the spot. The atomic stopping_ keeps the two from both doing
 * the work.
 */
#include "ServerModule.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "Logs.h"
#include "Process.h"
#include "Registration.h"
#include "StopSignals.h"
#include "qmdisk.h"
#include "qmparse.h"
#include "qmxml.h"

namespace ZeltrovaServer {

namespace {

Zeltrova::u8string upper(Zeltrova::u8string text) { return text.toUpper(); }

constexpr long long kMaxConnectionsPerAddress = 100000;

std::string octalMode(unsigned mode) {
    // The mask leaves at most four octal digits, so the text fits the buffer: 0100644 is shown as
    // 0644.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

void writeStdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // The console writes through this function; the flush shows text at once even when it doesn't
    // end in a line break.
    std::fflush(stdout);
}

// The file holds the domains' passwords and the web users: one that anyone but its owner may change is not trusted.
// True, with the reason on err, when its mode lets others change it.
bool refusedForWriters(const std::string& path, unsigned mode, std::ostream& err) {
    // 0022 holds the write bits of group and others. Mode 0664 leaves 0020 and is refused; 0644
    // and 0600 leave 0 and pass.
    if ((mode & 0022) == 0) return false;
    err << kServiceName << ": the configuration file " << path << " can be changed by users other than its owner "
        << "(mode " << octalMode(mode) << "); it is not read. Allow writing to its owner only, for example: "
        << "chmod 600 " << path << "\n"
        << std::flush;
    return true;
}

// Loads the configuration file into document; false, with the reason on err, when it cannot be read or parsed or
// has no root element. The server still runs then, as designed; without a word a typing error would look like lost
// domains.
bool loadConfiguration(qmdisk::Env* env, const std::string& path, qmxml::XMLDocPtr& document, std::ostream& err) {
    std::string reason;
    // The root element is looked at only after a successful load. A file that loads but has no
    // root gets its reason here, so both cases share the message below.
    if (document.loadFile(env, path, &reason) && !document.getRootElement()) reason = "it has no root element";
    if (reason.empty()) return true;
    err << kServiceName << ": the configuration file " << path << " was not read (" << reason
        << "); the server runs without domains and users\n"
        << std::flush;
    return false;
}

// The log folder, with its last slash: logDirectory (ZeltrovaServer.log when not given), a relative one in the
// program folder.
Zeltrova::u8string logFolderOf(const qmxml::Node& root, const std::string& programFolder) {
    Zeltrova::u8string logFolder;
    if (!root.getPropertyString("logDirectory", logFolder) || logFolder.empty()) logFolder = "ZeltrovaServer.log";
    if (logFolder.size() > 2 && logFolder[0] != '/') {
        // With the program folder /opt/z, a logDirectory of logs becomes /opt/z/logs/, while
        // /var/log/z only gets its last slash.
        std::string folder = programFolder;
        qmdisk::addLastSlash(folder);
        logFolder = folder + logFolder;
    }
    qmdisk::addLastSlash(logFolder);
    return logFolder;
}

// connectionsPerAddress when given and within its bounds; else current, with a warning in the system log when given.
size_t connectionsPerAddressOf(const qmxml::Node& root, size_t current) {
    Zeltrova::u8string value;
    if (!root.getPropertyString("connectionsPerAddress", value)) return current;
    long long limit = 0;
    // Both bounds are allowed, and 0 means no limit. A value of 100001 or -1 is logged and current
    // stays in force.
    if (value.toIntStrict(limit) && limit >= 0 && limit <= kMaxConnectionsPerAddress) return static_cast<size_t>(limit);
    ZSYSLOG(2, "connectionsPerAddress must be a number from 0 to " + std::to_string(kMaxConnectionsPerAddress) +
                   ", found \"" + qmutils::logText(value) + "\"; " + std::to_string(current) + " is used");
    return current;
}

}  // namespace

CommandLine readCommandLine(int argc, const char* const* argv, const std::string& programFolder) {
    CommandLine result;
    std::string folder = programFolder;
    qmdisk::addLastSlash(folder);
    result.configPath = folder + "ZeltrovaServer.xml";

    const qmparse::CommandLineParser parser(argc, argv);
    // Of RegServer and UnregServer the first one given wins; Service counts only without either.
    std::optional<CommandLine::Registration> first;
    bool service = false;
    bool pathNext = false;
    for (int i = 1; i < parser.get_argc(); ++i) {
        Zeltrova::u8string argument;
        if (!parser.get_argv(i, argument)) break;
        // The argument after -CONFIG is taken as the path whatever it looks like, so "-CONFIG
        // -Service" names a file and doesn't ask for a service. It is used as typed, not in upper
        // case, because file names depend on case. A -CONFIG at the very end leaves the path
        // unchanged.
        if (pathNext) {
            result.configPath = argument;
            result.configGiven = true;
            pathNext = false;
            continue;
        }
        const Zeltrova::u8string word = upper(argument);
        if (word == "-CONFIG" || word == "/CONFIG") {
            pathNext = true;
        } else if (word == "-UNREGSERVER" || word == "/UNREGSERVER") {
            if (!first) first = CommandLine::Registration::Unregister;
        } else if (word == "-REGSERVER" || word == "/REGSERVER") {
            if (!first) first = CommandLine::Registration::Register;
        } else if (word == "-SERVICE" || word == "/SERVICE") {
            service = true;
        }
    }
    using R = CommandLine::Registration;
    // Reads as: the first of the two register switches if one was given, else Service if asked
    // for, else None, which starts the server.
    result.registration = first ? *first : service ? R::Service : R::None;
    return result;
}

// Members are built in the order of their declaration, not of this list. options_ must stay
// declared before env_ and processor_, which are built from it, and webServer_ after the processor
// and users it receives by reference.
ZeltrovaServerModule::ZeltrovaServerModule(ServerOptions options)
    : options_(std::move(options)),
      env_(options_.env),
      processor_(std::make_unique<Processor>(env_, options_.checkIntervalMs, options_.factory)),
      users_(env_),
      webServer_(std::make_unique<WebServer>(*processor_, users_, env_)) {}

ZeltrovaServerModule::~ZeltrovaServerModule() {
    // The console and the web server were given references to the Processor, so they are destroyed
    // before it. users_ outlives the web server because members go only after this body.
    console_.reset();
    webServer_.reset();
    processor_.reset();
}

void ZeltrovaServerModule::logEvent(const std::string& text) {
    // Until readConfiguration has started the system log, for example when there is no
    // configuration file, the entry goes to standard error alone.
    if (systemLogStarted_) ZSYSLOG(3, text);
    std::cerr << kServiceName << ": " << text << "\n" << std::flush;
}

bool ZeltrovaServerModule::readConfiguration(const std::string& path, const std::string& programFolder,
                                             std::ostream& err) {
    if (!qmdisk::fileExists(env_, path)) return true;
    uint32_t owner = 0;
    unsigned mode = 0;
    const bool modeKnown = qmdisk::getOwnerAndMode(env_, path, owner, mode);
    // The mode is judged before the file is parsed, so a refused file has no effect on the
    // settings. This is the one case that returns false and makes run give up.
    if (modeKnown && refusedForWriters(path, mode, err)) return false;
    qmxml::XMLDocPtr document;
    if (!loadConfiguration(env_, path, document, err)) return true;
    const qmxml::Node root = document.getRootElement();

    Zeltrova::u8string value;
    // A port that is absent, zero or negative leaves the current one, 7740 by default.
    if (root.getPropertyString("port", value) && value.toInt() > 0) port_ = value.toInt();

    logFolder_ = logFolderOf(root, programFolder);
    // The folder has to exist before the log is opened in it, and the log has to be open before
    // the steps below, which write their warnings to it.
    qmdisk::createDirectories(env_, logFolder_);
    systemLogStarted_ = qmutils::initSystemLog(env_, logFolder_, 1024);
    // 0004 is the read bit for others: mode 0644 brings the warning, 0640 doesn't. The check waits
    // until here because the warning goes to the system log.
    if (modeKnown && (mode & 0004) != 0) {
        ZSYSLOG(2, "The configuration file " + path + " can be read by other users (mode " + octalMode(mode) +
                       "), yet it holds passwords; make it readable by its owner only, for example: chmod 600 " +
                       path);
    }

    // Must be read before readDomainsAndUsers, which hands backupRoot_ and logFolder_ on to the
    // Processor.
    root.getPropertyString("backupDocuments", backupRoot_);
    connectionsPerAddress_ = connectionsPerAddressOf(root, connectionsPerAddress_);
    readDomainsAndUsers(root);
    return true;
}

void ZeltrovaServerModule::readDomainsAndUsers(const qmxml::Node& root) {
    // Elements are handled in the order of the file, and those with other names are skipped.
    for (qmxml::Node child = root.getChildElement(); child; child = child.getNextElement()) {
        if (child.isName("Domains")) {
            processor_->readDomains(child, logFolder_, backupRoot_);
        } else if (child.isName("Users")) {
            // The server runs on with the users read before the one refused; the reason is logged.
            ZeltrovaException ex;
            if (!users_.read(child, ex)) ZSYSLOG(1, "Web users not all read, exception: " + qmutils::logText(ex));
        }
    }
}

int ZeltrovaServerModule::run(int argc, const char* const* argv) {
    const std::string programPath = qmbase::currentExecutablePath();
    // The folder keeps its last slash: /opt/z/srv gives /opt/z/. Without a slash in the path, npos
    // + 1 wraps to 0 and the folder is empty.
    const std::string programFolder = programPath.substr(0, programPath.rfind('/') + 1);
    const CommandLine commandLine = readCommandLine(argc, argv, programFolder);

    qmbase::RegistryStore store(env_);
    ZeltrovaException ex;
    // A failed load is only remembered here. Registering reports it at once, but a normal start
    // reads the configuration first, so a refused configuration is reported ahead of an unreadable
    // store.
    const bool storeLoaded = store.load(qmbase::RegistryHive::LocalMachine, ex);
    if (commandLine.registration != CommandLine::Registration::None) {
        if (!storeLoaded) {
            std::cerr << kServiceName << ": Could not read the registry store: " << ex.format() << "\n";
            return kRegistrationFailed;
        }
        // A service starts in "/": it must name its configuration by the full path.
        const RegistrationContext context{&store, programPath, qmdisk::absolutePath(env_, commandLine.configPath),
                                          serviceUnitPath(), env_};
        if (commandLine.registration == CommandLine::Registration::Unregister) {
            return unregisterServer(context, std::cerr);
        }
        return registerServer(context, commandLine.registration == CommandLine::Registration::Service, std::cerr);
    }

    pagesFolder_ = programFolder + "ZeltrovaServerPages";
    if (!readConfiguration(commandLine.configPath, programFolder)) return kConfigurationRefused;

    if (!storeLoaded) {
        std::cerr << kServiceName << ": Could not read the registry store: " << ex.format() << "\n";
        return kNotRegistered;
    }
    const RunMode mode = registeredRunMode(store);
    if (mode == RunMode::NotRegistered) {
        std::cerr << kServiceName << ": the server is not registered in "
                  << qmbase::registryStorePath(qmbase::RegistryHive::LocalMachine)
                  << "; register it first with -RegServer (or -Service)\n";
        return kNotRegistered;
    }
    // Must be set before preMessageLoop, which opens a console only when this is false;
    // messageLoop also reads it to decide what SIGINT and SIGHUP do.
    service_ = mode == RunMode::Service;

    const int result = preMessageLoop();
    if (result != 0) return result;
    messageLoop();
    postMessageLoop();
    if (service_) logEvent("Service stopped");
    return 0;
}

int ZeltrovaServerModule::preMessageLoop() {
    if (!service_) {
        // The console gets quit as its callback, so a quit typed there ends the process without
        // going through messageLoop.
        console_ = std::make_unique<Console>(*processor_, writeStdout, [this] { quit(); });
        console_->open();
    }
    WebServer::Settings settings;
    settings.port = port_;
    settings.connectionsPerAddress = connectionsPerAddress_;
    settings.listen = options_.listen;
    settings.pagesFolder = pagesFolder_;
    // The web server starts before the Processor, so when it can't start the function returns with
    // the Processor not yet running.
    if (!webServer_->start(settings)) {
        ZSYSLOG(1, "Failed to start web server");
        return kWebServerFailed;
    }
    ZSYSLOG(3, "Web server listening on port " + std::to_string(webServer_->port()));
    processor_->start();
    if (service_) logEvent("Service started");
    return 0;
}

void ZeltrovaServerModule::messageLoop() {
    for (;;) {
        const qmbase::StopSignals::Kind kind = qmbase::StopSignals::wait(qmbase::StopSignals::kInfinite);
        // Returning here would let run finish and the module be destroyed while quit is still
        // stopping its parts on another thread. Waiting again leaves the end of the process to
        // quit.
        if (stopping_) continue;  // the console's quit ends the process itself
        // In a console program only SIGTERM reaches the return below. The first call of quit
        // doesn't come back; continue is reached only if another thread began quitting just
        // before.
        if (!service_ && kind != qmbase::StopSignals::Kind::Terminate) {
            quit();
            continue;
        }
        return;
    }
}

void ZeltrovaServerModule::postMessageLoop() {
    // Set first, so that a quit typed on the console from now on returns at once and doesn't stop
    // the parts a second time.
    stopping_ = true;
    ZSYSLOG(1, "Stopping server");
    processor_->stop();
    webServer_->stop();
    if (console_) {
        console_->stop();
        // The input thread must have ended before the console is released, because run goes on to
        // return and the module is then destroyed.
        console_->waitForInputThread();
        console_->release();
    }
    ZSYSLOG(1, "Server stopped");
}

void ZeltrovaServerModule::quit() {
    // exchange sets the flag and returns its old value in one step, so of two threads calling
    // together just one goes on. A call during postMessageLoop also ends here.
    if (stopping_.exchange(true)) return;
    writeStdout("Quiting ...\n");
    ZSYSLOG(1, "Stopping server");
    processor_->stop();
    if (console_) console_->stop();
    webServer_->stop();
    if (console_) console_->release();
    ZSYSLOG(1, "Server stopped");
    // _Exit doesn't flush the C streams, so output still in their buffers would be lost without
    // these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends the process without running destructors or exit handlers, since the main thread may
    // still be waiting in messageLoop and using this module.
    std::_Exit(0);
}

}  // namespace ZeltrovaServer
