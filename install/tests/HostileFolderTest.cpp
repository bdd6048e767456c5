// The installation tools run as root on folders that other users own. Each row puts one hostile thing where a tool
// writes or reads (its target, or the folder it writes into), or makes a write fail part way, and checks that the
// tool refuses it or deals with it safely: the files outside the folder (standing for root's files) stay as they
// were, and a failed write leaves the previous content whole.
#include <cppunit/extensions/HelperMacros.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CfgWright.h"
#include "Env.h"
#include "FaultInjectionEnv.h"
#include "OxtReg.h"
#include "Process.h"
#include "ProgramRun.h"
#include "RegSeed.h"
#include "Registry.h"
#include "TempDir.h"
#include "qmdisk.h"

namespace fs = std::filesystem;
using zeltrova_test::ProgramRun;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// Far more than any of these programs needs; only a program that blocks or reads without end comes near it.
constexpr unsigned kRunLimitMs = 60000;
// The file-size limit of the rows that fail part way: below every file written, above every message line.
constexpr rlim_t kFileSizeLimit = 4096;
// The documented cap on the size of a registry store that is read.
constexpr uintmax_t kStoreCap = 1048576;

enum class Tool { Cfgwright, Regseed, StoreRead, StoreWrite };
enum class Where { Target, Folder };
enum class Hazard { LinkToFile, LinkToFolder, Fifo, LinkToDevZero, TooLarge, FailingWrite, FileSizeLimit };

const char* toolName(Tool tool) {
    switch (tool) {
        case Tool::Cfgwright: return "cfgwright";
        case Tool::Regseed: return "regseed";
        case Tool::StoreRead: return "oxtreg reading its store";
        case Tool::StoreWrite: return "registry store save";
    }
    return "?";
}

const char* hazardName(Hazard hazard) {
    switch (hazard) {
        case Hazard::LinkToFile: return "link to a file";
        case Hazard::LinkToFolder: return "link to a folder";
        case Hazard::Fifo: return "FIFO";
        case Hazard::LinkToDevZero: return "link to /dev/zero";
        case Hazard::TooLarge: return "file above the cap";
        case Hazard::FailingWrite: return "write failing part way";
        case Hazard::FileSizeLimit: return "file-size limit";
    }
    return "?";
}

// Every entry below root by its path: a file's bytes, a link's target, or a mark for a folder or anything else.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::file_status status = entry.symlink_status();
        std::string& seen = entries[entry.path().string()];
        if (fs::is_symlink(status)) {
            seen = "link to " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_regular_file(status)) {
            seen = readFile(entry.path().string());
        } else {
            seen = fs::is_directory(status) ? "<folder>" : "<other>";
        }
    }
    return entries;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    CPPUNIT_ASSERT(qmdisk::Env::Default()->getChildren(folder, names));
    return names;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Runs argv as runProgram does, but with files limited to limit bytes and SIGXFSZ ignored, so that a write past
// the limit fails (EFBIG) as on a full disk instead of ending the program.
ProgramRun runWithFileSizeLimit(const TempDir& dir, const std::vector<std::string>& argv, rlim_t limit) {
    const std::string outPath = dir.file("limited.out"), errPath = dir.file("limited.err");
    qmbase::Process process;
    ZeltrovaException ex;
    const bool started = process.startCopy(
        [&] {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) return 126;
            const struct rlimit limited = {limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) return 126;
            std::signal(SIGXFSZ, SIG_IGN);
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            return 127;
        },
        ex);
    CPPUNIT_ASSERT_MESSAGE(ex.format(), started);
    ProgramRun run;
    if (process.wait(kRunLimitMs) == qmbase::Process::WaitResult::TimedOut) {
        run.timedOut = true;
        process.terminate(-1);
    }
    run.exitCode = process.exitCode();
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

// One row's scratch world: outside/ holds "root's" files, app/ is the folder that another user owns, and the tool
// writes into (or reads from) app/<folder>.
class World {
public:
    explicit World(Tool tool) : tool_(tool) {
        qmdisk::createDirectories(qmdisk::Env::Default(), outside("folder"));
        qmdisk::createDirectories(qmdisk::Env::Default(), dir_.file("office"));
        // Root's file reads as a store that names an office installation, so a store read through a link to it
        // would register the extension.
        writeFile(outside("file"), std::string(oxtreg::kInstallPathKeys[0]) + "=" + dir_.file("office") + "\n");
        writeFile(outside("folder/inner"), "root's inner file");
        writeFile(dir_.file("office/unopkg.com"), "#!/bin/sh\necho ran > '" + dir_.file("ran") + "'\n");
        CPPUNIT_ASSERT(qmdisk::Env::Default()->setPermissions(dir_.file("office/unopkg.com"), 0755));
        qmdisk::createDirectories(qmdisk::Env::Default(), folder());
    }

    const TempDir& dir() const { return dir_; }
    std::string app() const { return dir_.file("app"); }
    std::string outside(const std::string& name) const { return dir_.file("outside/" + name); }
    std::string folder() const {
        switch (tool_) {
            case Tool::Cfgwright: return app() + "/conf";
            case Tool::Regseed: return app() + "/components";
            default: return app() + "/zeltrova";
        }
    }
    std::vector<std::string> targets() const {
        switch (tool_) {
            case Tool::Cfgwright: return {"Vendor.xml"};
            case Tool::Regseed: return {"compreg.dat", "xpti.dat"};
            default: return {"registry"};
        }
    }
    std::string target() const { return folder() + "/" + targets().front(); }

    // What the tool writes into target name.
    std::string expected(const std::string& name) const {
        switch (tool_) {
            case Tool::Cfgwright: return cfgwright::buildFileText({{"a", longValue()}});
            case Tool::Regseed: {
                const auto& resources = regseed::builtInResources();
                const int id = name == "compreg.dat" ? regseed::kCompregResource : regseed::kXptiResource;
                return regseed::toCrLf(regseed::replaceBuildPath(
                    resources.data.at(id), resources.strings.at(regseed::kBuildPathString), app()));
            }
            default: return "Key=" + longValue() + "\n";
        }
    }
    // What stands in target name before a write that fails.
    std::string previous(const std::string& name) const {
        return tool_ == Tool::StoreWrite ? "Key=previous\n" : "previous " + name;
    }
    // Longer than the file-size limit, so that a limited write fails part way.
    static std::string longValue() { return std::string(2 * kFileSizeLimit, 'v'); }

    // Puts hazard at path.
    void place(Hazard hazard, const std::string& path) const {
        switch (hazard) {
            case Hazard::LinkToFile: fs::create_symlink(outside("file"), path); break;
            case Hazard::LinkToFolder: fs::create_directory_symlink(outside("folder"), path); break;
            case Hazard::LinkToDevZero: fs::create_symlink("/dev/zero", path); break;
            case Hazard::Fifo: CPPUNIT_ASSERT_EQUAL(0, ::mkfifo(path.c_str(), 0644)); break;
            case Hazard::TooLarge: {
                // A store that names the office, then enough zero bytes (a hole) to pass the cap.
                writeFile(path, readFile(outside("file")));
                fs::resize_file(path, kStoreCap + 1);
                break;
            }
            default: break;
        }
    }

    // Puts the row's hazard in place: in the place of each target or of the folder, or, for a write that is to
    // fail, a previous file in each target.
    void prepare(Where where, Hazard hazard) const {
        // The store's save puts its hazard in place itself, after the store was loaded.
        if (tool_ == Tool::StoreWrite) return;
        if (hazard == Hazard::FailingWrite || hazard == Hazard::FileSizeLimit) {
            for (const std::string& name : targets()) writeFile(folder() + "/" + name, previous(name));
        } else if (where == Where::Folder) {
            qmdisk::deleteDirectory(qmdisk::Env::Default(), folder());
            place(hazard, folder());
        } else {
            for (const std::string& name : targets()) place(hazard, folder() + "/" + name);
        }
    }

    // Runs the tool; the exit code (for the store's save: 0 saved, 1 not) and its error lines.
    ProgramRun act(Where where, Hazard hazard) const {
        switch (tool_) {
            case Tool::Cfgwright: {
                const std::vector<std::string> argv = {CFGWRIGHT_PROGRAM, target(), "a=" + longValue()};
                if (hazard == Hazard::FileSizeLimit) return runWithFileSizeLimit(dir_, argv, kFileSizeLimit);
                if (hazard != Hazard::FailingWrite) return zeltrova_test::runProgram(dir_, argv, {}, kRunLimitMs);
                zeltrova_test::FaultInjectionEnv env;
                env.failAppendAt(1);
                return inProcess([&](std::ostream& out, std::ostream& err) {
                    return cfgwright::run(argv, &env, out, err);
                });
            }
            case Tool::Regseed: {
                const std::vector<std::string> argv = {REGSEED_PROGRAM, app()};
                if (hazard == Hazard::FileSizeLimit) return runWithFileSizeLimit(dir_, argv, kFileSizeLimit);
                if (hazard != Hazard::FailingWrite) return zeltrova_test::runProgram(dir_, argv, {}, kRunLimitMs);
                zeltrova_test::FaultInjectionEnv env;
                env.failAppendAt(1);
                return inProcess([&](std::ostream& out, std::ostream& err) {
                    regseed::RegSeed tool(regseed::builtInResources(), &env, out, err);
                    return tool.run(argv, REGSEED_PROGRAM);
                });
            }
            case Tool::StoreRead: {
                // A store read without end would otherwise take the machine's memory until the time limit.
                const char* asan = std::getenv("ASAN_OPTIONS");
                return zeltrova_test::runProgram(
                    dir_, {OXTREG_PROGRAM},
                    {{"ZELTROVA_REGISTRY_MACHINE", dir_.file("no-machine-store")},
                     {"ZELTROVA_REGISTRY_USER", target()},
                     {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":hard_rss_limit_mb=1024"}},
                    kRunLimitMs);
            }
            case Tool::StoreWrite: return saveStore(where, hazard);
        }
        return ProgramRun();
    }

private:
    // The store's save, after the store was loaded from a regular file and then the hazard was put in the place of
    // the store or of its folder, as another user can at any time.
    ProgramRun saveStore(Where where, Hazard hazard) const {
        writeFile(target(), previous(targets().front()));
        zeltrova_test::FaultInjectionEnv env;
        qmbase::RegistryStore store(&env);
        ZeltrovaException ex;
        CPPUNIT_ASSERT(store.loadFile(target(), true, ex));
        if (where == Where::Folder) {
            fs::rename(folder(), dir_.file("moved away"));
            place(hazard, folder());
        } else if (hazard == Hazard::FailingWrite) {
            env.failAppendAt(1);
        } else {
            fs::remove(target());
            place(hazard, target());
        }
        CPPUNIT_ASSERT(store.setDefaultValue("Key", longValue()));
        ProgramRun run;
        run.exitCode = store.save(ex) ? 0 : 1;
        for (const std::string& message : ex.messages()) run.err += message + "\n";
        return run;
    }

    template <typename Body>
    static ProgramRun inProcess(Body body) {
        std::ostringstream out, err;
        ProgramRun run;
        run.exitCode = body(out, err);
        run.out = out.str();
        run.err = err.str();
        return run;
    }

    Tool tool_;
    TempDir dir_;
};

}  // namespace

class HostileFolderTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(HostileFolderTest);
    CPPUNIT_TEST(everyHazardIsRefusedOrHandledSafely);
    CPPUNIT_TEST_SUITE_END();

public:
    void everyHazardIsRefusedOrHandledSafely() {
        const std::string refusedFolder = "Refused to write into a symbolic link: {folder}\n";
        const std::string notFound = "OpenOffice installation not found\n";
        const struct {
            Tool tool;
            Where where;
            Hazard hazard;
            int code;
            std::string err;  // {folder} and {target} stand for the paths of the row
        } rows[] = {
            // A link or a FIFO in the target's place is replaced by the new file, never followed.
            {Tool::Cfgwright, Where::Target, Hazard::LinkToFile, 0, ""},
            {Tool::Cfgwright, Where::Target, Hazard::LinkToFolder, 0, ""},
            {Tool::Cfgwright, Where::Target, Hazard::Fifo, 0, ""},
            {Tool::Cfgwright, Where::Target, Hazard::LinkToDevZero, 0, ""},
            {Tool::Regseed, Where::Target, Hazard::LinkToFile, 0, ""},
            {Tool::Regseed, Where::Target, Hazard::LinkToFolder, 0, ""},
            {Tool::Regseed, Where::Target, Hazard::Fifo, 0, ""},
            {Tool::Regseed, Where::Target, Hazard::LinkToDevZero, 0, ""},
            {Tool::StoreWrite, Where::Target, Hazard::LinkToFile, 0, ""},
            {Tool::StoreWrite, Where::Target, Hazard::LinkToFolder, 0, ""},
            {Tool::StoreWrite, Where::Target, Hazard::Fifo, 0, ""},
            {Tool::StoreWrite, Where::Target, Hazard::LinkToDevZero, 0, ""},
            // A folder to write into that is a link is refused by its name; one that is no folder fails to open.
            {Tool::Cfgwright, Where::Folder, Hazard::LinkToFile, 2, refusedFolder + "Failed to open file\n"},
            {Tool::Cfgwright, Where::Folder, Hazard::LinkToFolder, 2, refusedFolder + "Failed to open file\n"},
            {Tool::Cfgwright, Where::Folder, Hazard::Fifo, 2, "Failed to open file\n"},
            {Tool::Cfgwright, Where::Folder, Hazard::LinkToDevZero, 2, refusedFolder + "Failed to open file\n"},
            {Tool::Regseed, Where::Folder, Hazard::LinkToFile, 3, refusedFolder},
            {Tool::Regseed, Where::Folder, Hazard::LinkToFolder, 3, refusedFolder},
            {Tool::Regseed, Where::Folder, Hazard::Fifo, 4,
             "Failed to open file: {folder}/compreg.dat\nDos error: 20, error: 20\n"},
            {Tool::Regseed, Where::Folder, Hazard::LinkToDevZero, 3, refusedFolder},
            {Tool::StoreWrite, Where::Folder, Hazard::LinkToFile, 1, refusedFolder},
            {Tool::StoreWrite, Where::Folder, Hazard::LinkToFolder, 1, refusedFolder},
            {Tool::StoreWrite, Where::Folder, Hazard::Fifo, 1,
             "Cannot write registry store {target}: Not a directory\n"},
            {Tool::StoreWrite, Where::Folder, Hazard::LinkToDevZero, 1, refusedFolder},
            // A store that is not a regular file of bounded size is refused by its name and read as empty.
            {Tool::StoreRead, Where::Target, Hazard::LinkToFile, 0,
             "Refused to read a symbolic link: {target}\n" + notFound},
            {Tool::StoreRead, Where::Target, Hazard::LinkToFolder, 0,
             "Refused to read a symbolic link: {target}\n" + notFound},
            {Tool::StoreRead, Where::Target, Hazard::Fifo, 0,
             "Refused to read what is not a regular file: {target}\n" + notFound},
            {Tool::StoreRead, Where::Target, Hazard::LinkToDevZero, 0,
             "Refused to read a symbolic link: {target}\n" + notFound},
            {Tool::StoreRead, Where::Target, Hazard::TooLarge, 0,
             "Refused to read a file larger than 1048576 bytes: {target}\n" + notFound},
            // A write that fails part way leaves the previous file whole.
            {Tool::Cfgwright, Where::Target, Hazard::FailingWrite, 3, "Failed to write data\n"},
            {Tool::Cfgwright, Where::Target, Hazard::FileSizeLimit, 3, "Failed to write data\n"},
            {Tool::Regseed, Where::Target, Hazard::FailingWrite, 4, ""},
            {Tool::Regseed, Where::Target, Hazard::FileSizeLimit, 4, ""},
            {Tool::StoreWrite, Where::Target, Hazard::FailingWrite, 1,
             "Cannot write registry store {target}: No space left on device\n"},
        };
        std::vector<std::string> failures;
        for (const auto& row : rows) {
            const std::string label = std::string(toolName(row.tool)) + ", " +
                                      (row.where == Where::Target ? "target" : "folder") + " as " +
                                      hazardName(row.hazard);
            World world(row.tool);
            const bool failsPartWay = row.hazard == Hazard::FailingWrite || row.hazard == Hazard::FileSizeLimit;
            world.prepare(row.where, row.hazard);
            const auto outsideBefore = snapshot(world.outside(""));

            const ProgramRun run = world.act(row.where, row.hazard);
            // Every row is checked to its end, so that one run shows all that is wrong.
            const auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(label + ": " + what);
            };
            check(!run.timedOut, "still running after the time limit");
            check(run.exitCode == row.code, "exit code " + std::to_string(run.exitCode));
            const std::string err =
                replaceAll(replaceAll(row.err, "{folder}", world.folder()), "{target}", world.target());
            check(run.err == err, "error lines \"" + run.err.substr(0, 300) + "\"");
            check(snapshot(world.outside("")) == outsideBefore, "a file outside the folder changed");

            if (row.tool == Tool::StoreRead) {
                check(!qmdisk::fileExists(qmdisk::Env::Default(), world.dir().file("ran")),
                      "the extension manager ran");
                continue;
            }
            if (row.where == Where::Folder) continue;
            // The folder holds the targets and nothing else: no temporary file stays behind.
            auto names = world.targets();
            std::sort(names.begin(), names.end());
            check(namesIn(world.folder()) == names, "other names in the folder");
            for (const std::string& name : names) {
                const std::string path = world.folder() + "/" + name;
                check(fs::is_regular_file(fs::symlink_status(path)), name + " is not a regular file");
                const std::string expected = failsPartWay ? world.previous(name) : world.expected(name);
                const std::string content = fs::is_regular_file(fs::symlink_status(path)) ? readFile(path) : "";
                check(content == expected, name + " holds " + std::to_string(content.size()) + " other bytes");
            }
        }
        std::string report;
        for (const std::string& failure : failures) report += "\n" + failure;
        CPPUNIT_ASSERT_MESSAGE(report, failures.empty());
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(HostileFolderTest);
