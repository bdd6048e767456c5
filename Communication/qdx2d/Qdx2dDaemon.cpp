/*
 * Runs qdx2d as a child process and watches it from outside, through its exit status and the files
 * in the caller's folder. The constructor writes the configuration, start launches the program and
 * learns the port from its standard output, and connection then builds a client's string with that
 * port. Until start has succeeded the port is 0, so connection is of use only afterwards.
 */
#include "Qdx2dDaemon.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "Env.h"
#include "Qdx2dStore.h"
#include "qmdisk.h"

namespace qdx2d {

namespace {

// Bounds both the wait for the port line and the wait for the exit; the "10 s" in start's error
// text has to follow it.
constexpr unsigned kWaitMs = 10000;

// A failed read is not reported, since start polls the output before there need be any.
std::string readText(qmdisk::Env* env, const std::string& path) {
    std::string text;
    qmdisk::readFileToString(env, path, text);
    return text;
}

std::vector<std::string> entries(qmdisk::Env* env, const std::string& folder) {
    std::vector<std::string> names;
    env->getChildren(folder, names);
    return names;
}

}  // namespace

// The values go into the XML unescaped, so they must not contain &, < or double quotes.
std::string loopbackConfig(const std::string& output, const Logins& logins, const std::string& port,
                           const std::string& extra) {
    std::string text = "<?xml version=\"1.0\"?>\n<Qdx2d>\n <Listen address=\"127.0.0.1\" port=\"" + port + "\"/>\n" +
                       extra + " <Output folder=\"" + output + "\"/>\n";
    for (const auto& [user, password] : logins) text += " <Login user=\"" + user + "\" password=\"" + password + "\"/>\n";
    return text + "</Qdx2d>\n";
}

// output_ is built from the member folder_, already set because it is declared first; the
// parameter has been moved from by then.
Daemon::Daemon(qmdisk::Env* env, std::string program, std::string folder, const Logins& logins,
               const std::string& port, const std::string& extra)
    : env_(env), program_(std::move(program)), folder_(std::move(folder)), output_(folder_ + "/out") {
    const std::string config = folder_ + "/qdx2d.xml";
    // qdx2d refuses a configuration with any group or other permission, so the mode is also set
    // explicitly. A failure is kept for start to report, as a constructor returns nothing.
    configured_ = qmdisk::writeStringToFile(env_, loopbackConfig(output_, logins, port, extra), config, 0600) &&
                  env_->setPermissions(config, 0600);
}

Daemon::~Daemon() {
    if (process_.running() && stop() < 0) process_.terminate(1);
}

bool Daemon::start(std::string* error) {
    auto fail = [error](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    if (!configured_) return fail("cannot write " + folder_ + "/qdx2d.xml");
    process_.redirectStdout(folder_ + "/stdout");
    process_.redirectStderr(folder_ + "/stderr");
    ZeltrovaException ex;
    if (!process_.start({program_, folder_ + "/qdx2d.xml"}, ex)) return fail(ex.format());
    const std::string marker = " port ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // "qdx2d: listening on <address> port <n>", once the whole line is there.
        const std::string out = readText(env_, folder_ + "/stdout");
        const size_t at = out.find(marker);
        // Without the newline the number may be cut short: " port 77" could be the start of " port
        // 7723", and stoi would accept 77.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            port_ = static_cast<uint16_t>(std::stoi(out.substr(at + marker.size())));
            return true;
        }
        // Asks without blocking, so a server that refuses its configuration is reported at once,
        // with what it printed, instead of after the full wait.
        if (process_.wait(0) == qmbase::Process::WaitResult::Exited) {
            return fail("qdx2d ended with exit code " + std::to_string(process_.exitCode()) + ": " + printed());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fail("qdx2d did not name its port within 10 s: " + printed());
}

// qdx2d waits for SIGTERM, deletes its server and returns 0, so a clean stop gives 0 here.
int Daemon::stop() {
    process_.signal(SIGTERM);
    return wait();
}

int Daemon::wait() {
    if (!process_.running()) return process_.exitCode();
    return process_.wait(kWaitMs) == qmbase::Process::WaitResult::Exited ? process_.exitCode() : -1;
}

// Waiting afterwards collects the child, so that its files can be examined without it still
// writing to them.
void Daemon::kill() {
    process_.signal(SIGKILL);
    wait();
}

std::string Daemon::connection(const std::string& user, const std::string& password) const {
    return "server=127.0.0.1;port=" + std::to_string(port_) + ";user=" + user + ";password=" + password;
}

// The work folder sits among the stored documents and is skipped by name. The order is whatever
// the listing gives; nothing is sorted here.
std::vector<std::string> Daemon::folders() const {
    std::vector<std::string> folders;
    for (const std::string& name : entries(env_, output_))
        if (name != kWorkFolder) folders.push_back(name);
    return folders;
}

std::vector<std::string> Daemon::leftInWork() const { return entries(env_, output_ + "/" + kWorkFolder); }

std::string Daemon::printed() const {
    return readText(env_, folder_ + "/stdout") + readText(env_, folder_ + "/stderr");
}

}  // namespace qdx2d
