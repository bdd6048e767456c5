// The server ended before every file step of working off three documents with package pages, by a kill (what was
// written stays) and by a power loss (what no sync made durable goes): every document is then sent or still
// pending, a sent one has a whole backup, every visible backup is whole, and a second run sends each document
// exactly once. The application saves pages without syncing them, and its send is durable when it returns.
#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PowerLossEnv.h"
#include "Process.h"
#include "ServerTestSupport.h"
#include "StepStride.h"
#include "qmdisk.h"
#include "qmxml.h"

using namespace server_test;
using zeltrova_test::PowerLossEnv;
using zeltrova_test::readFile;

namespace {

std::string parentOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Counts the file steps on paths below one folder, of every thread, and ends the process before the armed one: as
// a kill would (what was written stays, synced or not, so syncs do not make the disk wait), or, over a PowerLossEnv,
// as a power loss would. Steps elsewhere (logs, the application's journal) run uncounted. Steps run one at a time,
// so that no other thread is amid a step when the power goes.
class CrashEnv : public qmdisk::EnvWrapper {
public:
    static constexpr int kKilled = 86;

    // power: the PowerLossEnv that target is, or null for kills; watched: the folders whose steps count.
    CrashEnv(qmdisk::Env* target, PowerLossEnv* power, std::vector<std::string> watched)
        : EnvWrapper(target), power_(power), watched_(std::move(watched)) {}

    // Counts from zero; the process ends before step n (0: never).
    void arm(int n) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        steps_ = 0;
        endAt_ = n;
    }

    // An application's send: the move and the syncs of both folders as one step, so that a document is never
    // pending and sent at once.
    bool durableMove(const std::string& from, const std::string& to) {
        return inStep(to, [&] {
            return target()->renameFile(from, to) &&
                   (!power_ || (target()->syncDir(parentOf(to)) && target()->syncDir(parentOf(from))));
        });
    }

    std::unique_ptr<qmdisk::WritableFile> newWritableFile(const std::string& p, unsigned m) override {
        return inStep(p, [&] { return wrap(target()->newWritableFile(p, m), p); });
    }
    std::unique_ptr<qmdisk::WritableFile> newAppendableFile(const std::string& p, unsigned m) override {
        return inStep(p, [&] { return wrap(target()->newAppendableFile(p, m), p); });
    }
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& d, const std::string& pre,
                                                      const std::string& suf, std::string& path) override {
        return inStep(d + "/" + pre, [&] { return wrap(target()->newTempFile(d, pre, suf, path), d + "/" + pre); });
    }
    bool renameFile(const std::string& f, const std::string& t) override {
        return inStep(t, [&] { return target()->renameFile(f, t); });
    }
    bool removeFile(const std::string& p) override {
        return inStep(p, [&] { return target()->removeFile(p); });
    }
    bool linkFile(const std::string& f, const std::string& t) override {
        return inStep(t, [&] { return target()->linkFile(f, t); });
    }
    bool syncDir(const std::string& d) override {
        return inStep(d, [&] { return !power_ || target()->syncDir(d); });
    }
    bool createDir(const std::string& p) override {
        return inStep(p, [&] { return target()->createDir(p); });
    }
    bool removeDir(const std::string& p) override {
        return inStep(p, [&] { return target()->removeDir(p); });
    }

private:
    class File : public qmdisk::WritableFile {
    public:
        File(std::unique_ptr<qmdisk::WritableFile> file, CrashEnv* env, std::string path)
            : file_(std::move(file)), env_(env), path_(std::move(path)) {}
        bool append(std::string_view data) override {
            return env_->inStep(path_, [&] { return file_->append(data); });
        }
        bool sync() override {
            return env_->inStep(path_, [&] { return !env_->power_ || file_->sync(); });
        }
        // Only a hint for the disk, which neither ending needs.
        void startSync() override {}
        bool close() override {
            return env_->inStep(path_, [&] { return file_->close(); });
        }

    private:
        std::unique_ptr<qmdisk::WritableFile> file_;
        CrashEnv* env_;
        const std::string path_;
    };

    std::unique_ptr<qmdisk::WritableFile> wrap(std::unique_ptr<qmdisk::WritableFile> file, const std::string& path) {
        return file ? std::make_unique<File>(std::move(file), this, path) : nullptr;
    }
    // Runs one step on path with the others held. The power loss itself happens in the PowerLossEnv's count of the
    // call that follows.
    template <class F>
    auto inStep(const std::string& path, F work) -> decltype(work()) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const bool counted = std::any_of(watched_.begin(), watched_.end(), [&](const std::string& folder) {
            return path.compare(0, folder.size() + 1, folder + "/") == 0;
        });
        if (counted && ++steps_ == endAt_) {
            if (!power_) std::_Exit(kKilled);
            power_->cutAt(1);
        }
        return work();
    }

    PowerLossEnv* power_;
    const std::vector<std::string> watched_;
    std::recursive_mutex mutex_;
    int steps_ = 0;
    int endAt_ = 0;
};

// The capture application as the server sees it: it syncs none of the files it saves, and a document it sends is
// durable in the outbox when the send returns.
class ApplicationEnv : public qmdisk::EnvWrapper {
public:
    explicit ApplicationEnv(CrashEnv* target) : EnvWrapper(target), crash_(target) {}

    std::unique_ptr<qmdisk::WritableFile> newWritableFile(const std::string& p, unsigned m) override {
        return unsynced(target()->newWritableFile(p, m));
    }
    std::unique_ptr<qmdisk::WritableFile> newAppendableFile(const std::string& p, unsigned m) override {
        return unsynced(target()->newAppendableFile(p, m));
    }
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& d, const std::string& pre,
                                                      const std::string& suf, std::string& path) override {
        return unsynced(target()->newTempFile(d, pre, suf, path));
    }
    bool renameFile(const std::string& f, const std::string& t) override {
        if (parentOf(t).ends_with("/outbox")) {
            return crash_->durableMove(f, t);
        }
        return target()->renameFile(f, t);
    }

private:
    class File : public qmdisk::WritableFile {
    public:
        explicit File(std::unique_ptr<qmdisk::WritableFile> file) : file_(std::move(file)) {}
        bool append(std::string_view data) override { return file_->append(data); }
        bool sync() override { return true; }
        bool close() override { return file_->close(); }

    private:
        std::unique_ptr<qmdisk::WritableFile> file_;
    };
    static std::unique_ptr<qmdisk::WritableFile> unsynced(std::unique_ptr<qmdisk::WritableFile> file) {
        return file ? std::make_unique<File>(std::move(file)) : nullptr;
    }

    CrashEnv* crash_;
};

// The documents: their ids with the contents of their pages in order.
const std::map<std::string, std::vector<TestPage>> kDocuments = {
    {"1", {{"scan.pdf", "application/pdf", true, "scan of 1"}, {"form.zpk", "Zeltrova.Package", true, "form of 1"}}},
    {"2", {{"form.zpk", "Zeltrova.Package", true, "form of 2"}}},
    {"3", {{"form.zpk", "Zeltrova.Package", true, "form of 3"}}},
};

enum class Ending { Kill, PowerLoss };
using Untracked = std::set<std::string>;

struct Run {
    TestWorld world;
    zeltrova_test::TempDir scratch;  // logs, outside the world

    Run() {
        world.addDomain("alpha", R"(user="scan" password="pw" status="2" connectedUser="scan")");
        for (const auto& [id, pages] : kDocuments) world.addDocument("alpha", id, {{"Number", id}}, pages);
        // Folders that exist long before a document arrives.
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), world.path("domains/alpha/outbox")));
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), backup()));
    }
    std::string backup() const { return world.path("backup/alpha"); }
    std::string inbox() const { return world.path("domains/alpha/inbox"); }
    std::string outbox() const { return world.path("domains/alpha/outbox"); }

    // The server in a copy of this process, ended before the file step endAt in the backups or the outbox during
    // its document checks and its close (0: never); the copy's exit code, 0 when it reached its end.
    int serve(Ending ending, int endAt) {
        qmbase::Process copy;
        ZeltrovaException ex;
        const std::string logs = scratch.file("logs-" + std::to_string(endAt));
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), logs));
        const auto body = [&] {
            std::unique_ptr<PowerLossEnv> power;
            if (ending == Ending::PowerLoss) power = std::make_unique<PowerLossEnv>(world.root(), Untracked());
            CrashEnv env(power ? power.get() : qmdisk::Env::Default(), power.get(),
                         {world.path("backup"), outbox()});
            return serveIn(env, logs, endAt);
        };
        CPPUNIT_ASSERT_MESSAGE(ex.format(), copy.startCopy(body, ex));
        CPPUNIT_ASSERT(copy.wait(qmbase::Process::kInfinite) == qmbase::Process::WaitResult::Exited);
        return copy.exitCode();
    }

    // The server here, to its end: the second run after an ending. Its threads are gone when it returns, so that
    // the next copy is made of a process with one thread.
    int serveHere() {
        const std::string logs = scratch.file("logs-again");
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), logs));
        CrashEnv env(qmdisk::Env::Default(), nullptr, {});
        return serveIn(env, logs, 0);
    }

    int serveIn(CrashEnv& env, const std::string& logs, int endAt) {
        ApplicationEnv application(&env);
        ReferencedPtr<zcomIApplication> app = world.start(&application);
        TestProgress progress;
        ZeltrovaServer::Domain domain("alpha", "scan", "pw", logs + "/", backup(), &progress, &env);
        ZeltrovaException ex;
        if (!domain.prepare(app.get(), ex)) return 2;
        env.arm(endAt);
        for (int i = 0; i < 3 && !names(inbox()).empty(); ++i) {
            if (!domain.check(ex)) return 3;
        }
        // One more check takes the last send event, so that closing does not wait for it. Closing ends what was
        // started; its steps count like the others.
        if (!domain.check(ex)) return 3;
        domain.close();
        return 0;
    }

    static std::set<std::string> names(const std::string& folder) {
        std::vector<std::string> list;
        qmdisk::Env::Default()->getChildren(folder, list);
        return std::set<std::string>(list.begin(), list.end());
    }

    // The id of the document that folder is a whole backup of; empty when it is none.
    static std::string wholeBackupOf(const std::string& folder) {
        qmxml::XMLDocPtr xml;
        const std::string xmlPath = folder + "/document.xml";
        qmdisk::Env* const disk = qmdisk::Env::Default();
        if (!qmdisk::fileExists(disk, xmlPath) || !xml.loadFile(disk, xmlPath)) return "";
        std::string id;
        const qmxml::Node attributes = xml.getRootElement().getChildElement("Attributes");
        for (qmxml::Node a = attributes.getChildElement("Attribute"); a; a = a.getNextElement("Attribute")) {
            Zeltrova::u8string name, value;
            if (a.getPropertyString("name", name) && name == "Number" && a.getPropertyString("value", value)) {
                id = value;
            }
        }
        const auto document = kDocuments.find(id);
        if (document == kDocuments.end()) return "";
        size_t position = 0;
        const qmxml::Node files = xml.getRootElement().getChildElement("Files");
        for (qmxml::Node f = files.getChildElement("File"); f; f = f.getNextElement("File"), ++position) {
            Zeltrova::u8string name;
            if (position >= document->second.size() || !f.getPropertyString("name", name) ||
                !qmdisk::fileExists(qmdisk::Env::Default(), folder + "/" + name) ||
                readFile(folder + "/" + name) != document->second[position].content) {
                return "";
            }
        }
        return position == document->second.size() ? id : "";
    }

    // What is wrong with the world now; after the second run every document must be sent.
    std::vector<std::string> problems(bool allSent) const {
        std::vector<std::string> found;
        const std::set<std::string> pending = names(inbox()), sent = names(outbox());
        std::set<std::string> backedUp;
        for (const std::string& name : names(backup())) {
            const std::string id = wholeBackupOf(backup() + "/" + name);
            if (!id.empty()) backedUp.insert(id);
            // A hidden one is never a backup that was made: the next run removes it before its first backup.
            if (id.empty() && name[0] != '.') found.push_back("the visible backup " + name + " is not whole");
        }
        for (const std::string& name : sent) {
            if (!kDocuments.count(name)) found.push_back("the outbox holds " + name + ": sent twice?");
        }
        for (const auto& [id, pages] : kDocuments) {
            const bool isSent = sent.count(id) != 0, isPending = pending.count(id) != 0;
            if (isSent == isPending) found.push_back("document " + id + (isSent ? " is sent and pending" : " is gone"));
            if (isSent && !backedUp.count(id)) found.push_back("document " + id + " is sent without a whole backup");
            if (allSent && !isSent) found.push_back("document " + id + " is still pending");
        }
        return found;
    }
};

// Ends the server before a third (1, 2 or 3) of the steps the build takes (StepStride.h): each third starts at its
// own step and takes every third one after it. The thirds are CTest tests of their own, so that each holds its
// time limit on a busy machine; together they end the server before every step.
void endAtAThirdOfTheSteps(Ending ending, int third) {
    const int ended = ending == Ending::Kill ? CrashEnv::kKilled : PowerLossEnv::kPowerLost;
    // The threads take turns differently from run to run (jobs that queue up share a folder sync), so the steps
    // are not counted beforehand: the runs go on until one reaches its end.
    const int stride = 3 * zeltrova_test::kStepStride;
    for (int n = 1 + (third - 1) * zeltrova_test::kStepStride;; n += stride) {
        CPPUNIT_ASSERT_MESSAGE("no run reached its end", n < 1000);
        const std::string what = std::string(ending == Ending::Kill ? "killed" : "power lost") + " before step " +
                                 std::to_string(n) + ": ";
        Run run;
        const int code = run.serve(ending, n);
        if (code == 0) {
            CPPUNIT_ASSERT_MESSAGE(what + "too few steps", n > 20);
            for (const std::string& problem : run.problems(true)) CPPUNIT_FAIL(what + "run to its end: " + problem);
            return;
        }
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what + "the exit code", ended, code);
        for (const std::string& problem : run.problems(false)) CPPUNIT_FAIL(what + problem);
        CPPUNIT_ASSERT_EQUAL_MESSAGE(what + "the second run", 0, run.serveHere());
        for (const std::string& problem : run.problems(true)) CPPUNIT_FAIL(what + "after the second run: " + problem);
    }
}

}  // namespace

// Kills and power losses, each table in thirds, so that they run side by side.
class BackupKillTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(BackupKillTest);
    CPPUNIT_TEST(killedAtTheFirstThird);
    CPPUNIT_TEST(killedAtTheSecondThird);
    CPPUNIT_TEST(killedAtTheLastThird);
    CPPUNIT_TEST_SUITE_END();

public:
    void killedAtTheFirstThird() { endAtAThirdOfTheSteps(Ending::Kill, 1); }
    void killedAtTheSecondThird() { endAtAThirdOfTheSteps(Ending::Kill, 2); }
    void killedAtTheLastThird() { endAtAThirdOfTheSteps(Ending::Kill, 3); }
};

class BackupPowerLossTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(BackupPowerLossTest);
    CPPUNIT_TEST(powerLostAtTheFirstThird);
    CPPUNIT_TEST(powerLostAtTheSecondThird);
    CPPUNIT_TEST(powerLostAtTheLastThird);
    CPPUNIT_TEST_SUITE_END();

public:
    void powerLostAtTheFirstThird() { endAtAThirdOfTheSteps(Ending::PowerLoss, 1); }
    void powerLostAtTheSecondThird() { endAtAThirdOfTheSteps(Ending::PowerLoss, 2); }
    void powerLostAtTheLastThird() { endAtAThirdOfTheSteps(Ending::PowerLoss, 3); }
};

CPPUNIT_TEST_SUITE_REGISTRATION(BackupKillTest);
CPPUNIT_TEST_SUITE_REGISTRATION(BackupPowerLossTest);
