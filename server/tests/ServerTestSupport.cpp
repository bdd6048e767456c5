/*
 * Gives the server tests their world, their domains and their control over timing. GateEnv passes
 * file calls on to the default Env, but while closed it parks the calling thread, and the test's
 * thread closes it, waits for the hold and opens it again through one mutex and condition
 * variable. AlphaDomainFixture builds world, application and domain in that order and drops them
 * in reverse. The helpers assert with CppUnit, so they belong on the test's own thread.
 */
#include "ServerTestSupport.h"

#include "qmdisk.h"
#include "qmxml.h"
#include "zcomFactory.h"

namespace server_test {

// A log that cannot be read gives an empty list, and text after the last line break is left out.
std::vector<std::string> dailyLogLines(const ZeltrovaServer::Domain& domain) {
    std::vector<std::string> lines;
    std::string text;
    if (!qmdisk::readFileToString(qmdisk::Env::Default(), domain.dailyLogPath(), text)) return lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        // "HH:MM:SS.mmm 0 "
        if (line.size() >= 15 && line[2] == ':' && line[5] == ':' && line[8] == '.' &&
            line.compare(12, 3, " 0 ") == 0) {
            // In "12:34:56.789 0 Sent" the level stands at positions 12 to 14, so "Sent" begins at
            // 15.
            line = line.substr(15);
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

bool GateEnv::getChildren(const std::string& dir, std::vector<std::string>& names) {
    // Holds before asking, so the answer shows the folder as it is after the gate opens.
    holdIfClosed(dir);
    return target()->getChildren(dir, names);
}

bool GateEnv::getFileId(const std::string& path, qmdisk::FileId& id) {
    holdIfClosed(path);
    return target()->getFileId(path, id);
}

bool GateEnv::isDirectory(const std::string& path) {
    holdIfClosed(path);
    return target()->isDirectory(path);
}

void GateEnv::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

void GateEnv::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    changed_.notify_all();
}

bool GateEnv::waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Testing held_ also catches a hold that began before this call. False means that none came
    // within 20 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
}

void GateEnv::holdIfClosed(const std::string& path) {
    // The folder may occur anywhere in the path, and other paths pass without taking the lock.
    if (path.find(folder_) == std::string::npos) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!closed_) return;
    held_ = true;
    changed_.notify_all();
    // Waiting releases the mutex, without which open could never get in to end the hold.
    changed_.wait(lock, [&] { return !closed_; });
    held_ = false;
}

ZeltrovaServer::Processor::ApplicationFactory worldFactory(const std::string& root) {
    // Captures a copy of root, because the factory runs later on another thread.
    return [root](ReferencedPtr<zcomIApplication>& application) {
        return zcomCreateCaptureSimulation(root, qmdisk::Env::Default(), application.getAssigmentAddress());
    };
}

bool waitFor(const std::function<bool()>& done, unsigned limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // Tests the condition before the time, so it is tried at least once even with a limit of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::unique_ptr<ZeltrovaServer::Domain> makeDomain(const zeltrova_test::TempDir& scratch, const std::string& name,
                                                   ZeltrovaServer::Domain_Progress* progress,
                                                   const std::string& backupFolder, const std::string& user,
                                                   const std::string& password) {
    return std::make_unique<ZeltrovaServer::Domain>(name, user, password, scratch.path() + "/", backupFolder, progress,
                                                    qmdisk::Env::Default());
}

void readDomains(ZeltrovaServer::Processor& processor, const std::string& xml, const std::string& logFolder,
                 const std::string& backupRoot) {
    qmxml::XMLDocPtr document;
    CPPUNIT_ASSERT(document.loadBuffer(xml.data(), xml.size()));
    std::string folder = logFolder;
    qmdisk::addLastSlash(folder);
    processor.readDomains(document.getRootElement(), folder, backupRoot);
}

void AlphaDomainFixture::setUp() {
    world_ = std::make_unique<TestWorld>();
    world_->addDomain("alpha", R"(user="scan" password="pw" status="2" connectedUser="scan")");
}

void AlphaDomainFixture::tearDown() {
    // The domain uses the application and the application uses the world, so they go in that
    // order.
    domain_.reset();
    app_.reset();
    world_.reset();
}

void AlphaDomainFixture::start(const std::string& backupFolder) {
    app_ = world_->start();
    domain_ = makeDomain(scratch_, "alpha", &progress_, backupFolder);
    ZeltrovaException ex;
    const bool prepared = domain_->prepare(app_.get(), ex);
    CPPUNIT_ASSERT_MESSAGE(ex.format(), prepared);
}

void AlphaDomainFixture::check() {
    // A test that called start itself keeps that domain, and backupFolder_ then has no effect.
    if (!domain_) start(backupFolder_);
    ZeltrovaException ex;
    const bool checked = domain_->check(ex);
    CPPUNIT_ASSERT_MESSAGE(ex.format(), checked);
}

ReferencedPtr<zcomIDocument> AlphaDomainFixture::pendingDocument(uint32_t id) {
    ZeltrovaException ex;
    ReferencedPtr<zcomIDocumentManagerComponent> manager;
    CPPUNIT_ASSERT(domain_->getDocumentManager(manager, ex));
    ReferencedPtr<zcomIDispatch> object;
    // The manager hands out a plain IDispatch, which is then queried for the document interface.
    CPPUNIT_ASSERT_EQUAL(S_OK, manager->getDocument(zcomVariant::fromUInt(id), object.getAssigmentAddress()));
    return capture_test::query<zcomIDocument>(object.get());
}

}  // namespace server_test
