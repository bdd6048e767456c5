#include "CaptureWorld.h"

#include "Logs.h"
#include "qmdisk.h"

namespace zcapture {

namespace {

// Keeps each journal field on its line and column.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

World::World(std::string root, qmdisk::Env* env)
    : root_(std::move(root)), env_(env), owner_(std::this_thread::get_id()) {}

std::string World::domainsDir() const { return qmdisk::joinPath(root_, "domains"); }

std::string World::domainDir(const std::string& domain) const { return qmdisk::joinPath(domainsDir(), domain); }

std::string World::domainFile(const std::string& domain, const char* leaf) const {
    return qmdisk::joinPath(domainDir(domain), leaf);
}

std::string World::journalPath() const { return qmdisk::joinPath(root_, "journal"); }

std::string World::documentSource(const std::string& domain, uint32_t id) {
    return "document:" + domain + "/" + std::to_string(id);
}

uint32_t World::addSink(const std::string& source, ReferencedPtr<zcomIDispatch> sink) {
    const uint32_t cookie = nextCookie_++;
    sinks_[source][cookie] = std::move(sink);
    return cookie;
}

bool World::removeSink(const std::string& source, uint32_t cookie) {
    auto it = sinks_.find(source);
    if (it == sinks_.end() || it->second.erase(cookie) == 0) return false;
    if (it->second.empty()) sinks_.erase(it);
    return true;
}

std::vector<ReferencedPtr<zcomIDispatch>> World::sinks(const std::string& source) const {
    std::vector<ReferencedPtr<zcomIDispatch>> out;
    auto it = sinks_.find(source);
    if (it != sinks_.end()) {
        for (const auto& entry : it->second) out.push_back(entry.second);
    }
    return out;
}

std::set<std::string> World::listDomains() const {
    std::set<std::string> domains;
    std::vector<std::string> names;
    if (env_->getChildren(domainsDir(), names)) {
        for (const std::string& name : names) {
            if (name[0] != '.' && env_->isDirectory(domainDir(name))) domains.insert(name);
        }
    }
    return domains;
}

Fault World::takeFault(std::string_view call, const std::string& domain) {
    Fault fault;
    if (!domain.empty() && takeFaultFrom(domainFile(domain, "faults"), call, fault)) return fault;
    takeFaultFrom(qmdisk::joinPath(root_, "faults"), call, fault);
    return fault;
}

bool World::takeFaultFrom(const std::string& path, std::string_view call, Fault& fault) {
    std::string text;
    if (!env_->exists(path) || !qmdisk::readFileToString(env_, path, text)) return false;
    FaultsFile file;
    std::vector<std::string> warnings;
    file.parse(text, warnings);
    if (!warnings.empty() && reportedFaults_[path] != text) {
        reportedFaults_[path] = text;
        for (const std::string& w : warnings) ZSYSLOG(2, "Capture simulation: " + path + ", " + w + " (ignored)");
    }
    if (!file.take(call, fault)) return false;
    // The file shows what is left, so writing the same rules again arms them again.
    if (!qmdisk::writeFileAtomically(env_, file.text(), path)) {
        ZSYSLOG(1, "Capture simulation: cannot update " + path);
    }
    return true;
}

void World::journal(std::string_view call, std::string_view domain, std::string_view detail, std::string_view result) {
    const std::string line = escaped(call) + "\t" + (domain.empty() ? std::string("-") : escaped(domain)) + "\t" +
                             escaped(detail) + "\t" + escaped(result) + "\n";
    qmbase::ThreadMutexGuard guard(journalMutex_);
    auto file = env_->newAppendableFile(journalPath(), 0644);
    if (!file || !file->append(line) || !file->close()) {
        ZSYSLOG(1, "Capture simulation: cannot write the journal " + journalPath());
    }
}

}  // namespace zcapture
