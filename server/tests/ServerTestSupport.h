// Shared pieces of the server's tests: a capture world with domains and documents, domains on it, their daily
// logs, and waiting for a condition that another thread brings about.
#pragma once

#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureTestWorld.h"
#include "Domain.h"
#include "Env.h"
#include "Processor.h"
#include "TempDir.h"

namespace server_test {

using capture_test::TestPage;
using capture_test::TestWorld;

// A progress interface whose answer the test sets.
class TestProgress : public ZeltrovaServer::Domain_Progress {
public:
    bool canContinue() override { return mayContinue; }
    bool mayContinue = true;
};

// The daily log's lines without their time and level prefix ("HH:MM:SS.mmm 0 "); lines of multi-line entries
// stay as they are.
std::vector<std::string> dailyLogLines(const ZeltrovaServer::Domain& domain);
// Lines that begin with prefix.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix);

// An Env that holds the calling thread in its next call below one folder while it is closed, to keep the Processor
// busy in a domain check: the check that looks at a new arrival lists it or asks what it is.
class GateEnv : public qmdisk::EnvWrapper {
public:
    explicit GateEnv(std::string folder) : EnvWrapper(qmdisk::Env::Default()), folder_(std::move(folder)) {}

    bool getChildren(const std::string& dir, std::vector<std::string>& names) override;
    bool getFileId(const std::string& path, qmdisk::FileId& id) override;
    bool isDirectory(const std::string& path) override;
    void close();
    void open();
    // Waits until a thread is held (bounded, so a broken test cannot hang).
    bool waitHeld();

private:
    void holdIfClosed(const std::string& path);

    const std::string folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool held_ = false;
};

// A factory that starts an application on the world folder (on the Processor's thread).
ZeltrovaServer::Processor::ApplicationFactory worldFactory(const std::string& root);

// Calls done until it is true, for up to limitMs; whether it became true. For conditions that another thread
// brings about; the limit only keeps a broken test from hanging.
bool waitFor(const std::function<bool()>& done, unsigned limitMs = 20000);

// A domain of the world with its log folder (and backup folder, when given) in scratch.
std::unique_ptr<ZeltrovaServer::Domain> makeDomain(const zeltrova_test::TempDir& scratch, const std::string& name,
                                                   ZeltrovaServer::Domain_Progress* progress,
                                                   const std::string& backupFolder = "",
                                                   const std::string& user = "scan",
                                                   const std::string& password = "pw");

// A world whose domain "alpha" the capture application holds connected with the configured user, and a domain
// session on it, for the document tests.
class AlphaDomainFixture : public CppUnit::TestFixture {
public:
    void setUp() override;
    void tearDown() override;

protected:
    // A new application and a prepared domain "alpha" (backing up into backupFolder when given).
    void start(const std::string& backupFolder = "");
    // One check of the domain, which must succeed; starts first when needed.
    void check();
    // The pending document of an id, through the domain's document manager.
    ReferencedPtr<zcomIDocument> pendingDocument(uint32_t id);

    std::unique_ptr<TestWorld> world_;
    zeltrova_test::TempDir scratch_;
    TestProgress progress_;
    ReferencedPtr<zcomIApplication> app_;
    std::unique_ptr<ZeltrovaServer::Domain> domain_;
    std::string backupFolder_;
};

// Reads "<Domains>...</Domains>" text into the Processor with scratch as the log folder.
void readDomains(ZeltrovaServer::Processor& processor, const std::string& xml, const std::string& logFolder,
                 const std::string& backupRoot = "");

}  // namespace server_test
