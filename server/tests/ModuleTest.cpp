// The server program's frame: command line, configuration file, and registration in the registry store.
#include <cppunit/extensions/HelperMacros.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

#include "Process.h"
#include "Registration.h"
#include "ServerModule.h"
#include "ServerTestSupport.h"
#include "XmlTexts.h"
#include "qmdisk.h"

using namespace server_test;
using zeltrova_test::readFile;
using zeltrova_test::writeFile;
using ZeltrovaServer::CommandLine;
using ZeltrovaServer::ZeltrovaServerModule;

namespace {

// Stands in for the factory that would supply the application object. It reports "class not
// registered" and leaves the reference as it was, so modules built here have to do without an
// application.
HRESULT noApplication(ReferencedPtr<zcomIApplication>&) { return REGDB_E_CLASSNOTREG; }

// Builds fresh options on each call, so no two modules in these tests share an options object. The
// disk is the real one, Env::Default(), which is why the tests keep their files in a scratch
// folder.
ZeltrovaServer::ServerOptions testOptions() {
    ZeltrovaServer::ServerOptions options(qmdisk::Env::Default());
    options.factory = noApplication;
    return options;
}

}  // namespace

// Tests one module from the outside: arguments or a configuration file go in, and the tests look
// at the getters, the printed text and the files left on disk. CppUnit gives each test method its
// own fixture object, so files that one test writes into scratch_ are not seen by another. Within
// one test, though, the steps often share files, and their order matters.
class ModuleTest : public CppUnit::TestFixture {
    // A test method runs only if it is listed here; one that is merely defined below compiles and
    // is silently left out.
    CPPUNIT_TEST_SUITE(ModuleTest);
    CPPUNIT_TEST(commandLine);
    CPPUNIT_TEST(missingOrBrokenConfiguration);
    CPPUNIT_TEST(configurationValues);
    CPPUNIT_TEST(configurationFileMode);
    CPPUNIT_TEST(registrationSteps);
    CPPUNIT_TEST(serviceForARelativeConfigurationPath);
    CPPUNIT_TEST_SUITE_END();

public:
    // Drives readCommandLine with a table of argument lists and compares two results for each: the
    // registration step asked for and the configuration path. No module is built, and none of the
    // paths has to exist.
    void commandLine() {
        using R = CommandLine::Registration;
        // The slash at the end belongs to the folder, as the default path is the folder and the
        // file name simply joined.
        const std::string folder = "/opt/zeltrova/bin/";
        const std::string defaultPath = folder + "ZeltrovaServer.xml";
        struct Case {
            // The arguments without the program name, which the loop puts in front.
            std::vector<const char*> args;
            R registration;
            std::string config;
        };
        // The rows fix these rules: a switch starts with "-" or "/" and its case does not matter;
        // -CONFIG takes the next word whatever it looks like, so in "x -CONFIG -RegServer" the
        // last word is a path and registers nothing; a -CONFIG with no word after it keeps the
        // default path; of two -CONFIG the later counts; unknown words are passed over.
        const Case cases[] = {
            {{}, R::None, defaultPath},
            {{"-config", "/srv/conf.xml"}, R::None, "/srv/conf.xml"},
            {{"/CONFIG", "/srv/conf.xml"}, R::None, "/srv/conf.xml"},
            {{"-Config"}, R::None, defaultPath},
            {{"-CONFIG", "a.xml", "-CONFIG", "b.xml"}, R::None, "b.xml"},
            {{"x", "-CONFIG", "-RegServer"}, R::None, "-RegServer"},
            {{"/regserver"}, R::Register, defaultPath},
            {{"-RegServer"}, R::Register, defaultPath},
            {{"-REGSERVER", "-config", "c.xml"}, R::Register, "c.xml"},
            // With both, the first one wins; Service only counts without either.
            {{"-RegServer", "-UnregServer"}, R::Register, defaultPath},
            {{"/unregserver", "-RegServer"}, R::Unregister, defaultPath},
            {{"-Service", "-UnregServer"}, R::Unregister, defaultPath},
            {{"-Service", "-RegServer"}, R::Register, defaultPath},
            {{"/service"}, R::Service, defaultPath},
            // A path that merely holds a switch's name is no switch.
            {{"-CONFIG", "/etc/Service/RegServer.xml"}, R::None, "/etc/Service/RegServer.xml"},
            {{"/srv/RegServer"}, R::None, defaultPath},
            {{"RegServer"}, R::None, defaultPath},
        };
        for (const Case& c : cases) {
            // The first entry is the program's own path, as main would get it. The vector has no
            // null pointer at its end, so the reader must go by the count: with "-Config" alone
            // the count is 2 and there is no argv[2] to look at.
            std::vector<const char*> argv = {"/opt/zeltrova/bin/ZeltrovaServer"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::string label;
            // Joins the arguments into the failure message, since all rows go through the same two
            // assertions.
            for (const char* a : c.args) label += std::string(a) + " ";
            const CommandLine line =
                ZeltrovaServer::readCommandLine(static_cast<int>(argv.size()), argv.data(), folder);
            CPPUNIT_ASSERT_MESSAGE(label, c.registration == line.registration);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.config, line.configPath);
        }
    }

    // readConfiguration returns true in every case here, even for a broken file: its result says
    // whether the server may go on, not whether the file was read. Only the text on the error
    // stream tells a broken file from a missing one.
    void missingOrBrokenConfiguration() {
        // The server then runs without domains and users on the default port; a file that is there but cannot be
        // read or parsed is named on standard error with the reason, a missing one is no fault.
        const std::string program = scratch_.path() + "/";
        const struct {
            const char* text;
            const char* reason;
        } cases[] = {
            {"", "line 1: Document is empty"},
            {"plain text", "line 1: Start tag expected, '<' not found"},
            {"<ZeltrovaServer port=\"8080\">\n  <Domains>\n</ZeltrovaServer>\n",
             "line 3: Opening and ending tag mismatch: Domains line 2 and ZeltrovaServer"},
            {"<ZeltrovaServer>\n<Domains><Domain name=\"a\" user=\"u\" "
             "password=\"p&q\"/></Domains>\n</ZeltrovaServer>\n",
             "line 2: EntityRef: expecting ';'"},
        };
        // Each text gets a new module, so the port and the counts cannot stem from the case
        // before. The third text carries port 8080 and yet 7740 is expected: nothing is taken over
        // from a document that fails further down.
        for (const auto& c : cases) {
            const std::string path = write(c.text, "broken.xml");
            ZeltrovaServerModule module(testOptions());
            std::ostringstream err;
            CPPUNIT_ASSERT(module.readConfiguration(path, program, err));
            CPPUNIT_ASSERT_EQUAL(7740, module.port());
            CPPUNIT_ASSERT(module.logFolder().empty());
            CPPUNIT_ASSERT_EQUAL(0, module.processor().domainCount());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, "ZeltrovaServer: the configuration file " + path +
                                                     " was not read (" + c.reason +
                                                     "); the server runs without domains and users\n",
                                         err.str());
        }
        // A folder where the file should be cannot be read.
        const std::string folder = scratch_.file("folder.xml");
        // Makes a folder under a name that looks like a file's. The path exists, so this is not
        // the silent missing case, but reading it fails with the system's text for a folder.
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), folder));
        ZeltrovaServerModule unreadable(testOptions());
        std::ostringstream err;
        CPPUNIT_ASSERT(unreadable.readConfiguration(folder, program, err));
        CPPUNIT_ASSERT_EQUAL(0, unreadable.processor().domainCount());
        CPPUNIT_ASSERT_EQUAL("ZeltrovaServer: the configuration file " + folder +
                                 " was not read (cannot read it: Is a directory); the server runs without domains and "
                                 "users\n",
                             err.str());

        ZeltrovaServerModule module(testOptions());
        std::ostringstream silent;
        CPPUNIT_ASSERT(module.readConfiguration(scratch_.file("missing.xml"), program, silent));
        CPPUNIT_ASSERT_EQUAL(7740, module.port());
        // The cases above used the same program folder, so this also covers them: without a
        // configuration that was read, no log is made under the default name.
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), scratch_.file("ZeltrovaServer.log")));
        CPPUNIT_ASSERT_EQUAL(std::string(), silent.str());

        // A file that declares a document type is not read either, and the message names it.
        const std::string declared = write(zeltrova_test::withDocumentType(
            R"(<?xml version="1.0"?><ZeltrovaServer port="8080"><Domains><Domain name="&e;" user="u" password="p"/>
               </Domains></ZeltrovaServer>)"));
        std::ostringstream printed;
        ZeltrovaServerModule refusing(testOptions());
        // Port 8080 and one domain stand in the text, so the default port and the count of 0 show
        // that the whole file is refused, not just the reference &e; in the domain's name.
        CPPUNIT_ASSERT(refusing.readConfiguration(declared, program, printed));
        CPPUNIT_ASSERT_EQUAL(7740, refusing.port());
        CPPUNIT_ASSERT_EQUAL(0, refusing.processor().domainCount());
        const std::string said = printed.str();
        // Only the path and the refusal text are looked for, so the wording around them may change
        // without breaking the test.
        CPPUNIT_ASSERT_MESSAGE(said, said.find("the configuration file " + declared + " was not read (") !=
                                             std::string::npos &&
                                         said.find(zeltrova_test::kDocumentTypeRefused) != std::string::npos);
    }

    // Reads valid files and checks what each attribute becomes. The root element is called Server,
    // Any and ZeltrovaServer in turn, which shows that its name does not matter.
    void configurationValues() {
        const std::string program = scratch_.path() + "/";
        struct Case {
            const char* port;
            int expected;
        };
        // The port is read from its leading digits: "9090abc" gives 9090, while "x" has none and
        // falls back to 7740, as do 0 and negative numbers.
        for (const Case& c :
             {Case{"0", 7740}, Case{"-5", 7740}, Case{"x", 7740}, Case{"8080", 8080}, Case{"9090abc", 9090}}) {
            ZeltrovaServerModule module(testOptions());
            module.readConfiguration(write("<Server port=\"" + std::string(c.port) + "\"/>"), program);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.port, c.expected, module.port());
            // Without logDirectory the log folder is ZeltrovaServer.log in the program folder.
            CPPUNIT_ASSERT_EQUAL(program + "ZeltrovaServer.log/", static_cast<std::string>(module.logFolder()));
        }
        // Despite its name, ZeltrovaServer.log is a folder, and reading the configuration is
        // enough to have it made.
        CPPUNIT_ASSERT(qmdisk::isDirectory(qmdisk::Env::Default(), program + "ZeltrovaServer.log"));
        // The web connections one address may hold: 16 unless a whole number from 0 (no limit) is given.
        for (const auto& [given, expected] : std::vector<std::pair<std::string, size_t>>{
                 {"", 16}, {" connectionsPerAddress=\"4\"", 4}, {" connectionsPerAddress=\"0\"", 0},
                 {" connectionsPerAddress=\"-1\"", 16}, {" connectionsPerAddress=\"4x\"", 16},
                 {" connectionsPerAddress=\"\"", 16}}) {
            // This attribute is read more strictly than the port: "4x" is not cut down to 4 but
            // gives the default 16, and so do the empty text and -1. Zero is a value of its own
            // here and must not turn into the default.
            ZeltrovaServerModule module(testOptions());
            module.readConfiguration(write("<Server" + given + "/>"), program);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(given, expected, module.connectionsPerAddress());
        }

        // A relative log folder is taken from the program folder, not from the working folder. The
        // missing folder "logs" above it is made as well, and the path gets a slash at its end.
        ZeltrovaServerModule relative(testOptions());
        relative.readConfiguration(write(R"(<Any logDirectory="logs/server"/>)"), program);
        CPPUNIT_ASSERT_EQUAL(program + "logs/server/", static_cast<std::string>(relative.logFolder()));
        CPPUNIT_ASSERT(qmdisk::isDirectory(qmdisk::Env::Default(), program + "logs/server"));

        ZeltrovaServerModule absolute(testOptions());
        // This path already ends in a slash and must come back unchanged, without a second one.
        const std::string logs = scratch_.file("abs/logs/");
        const std::string backup = scratch_.file("backup");
        // Elements are repeated on purpose: both Domains elements count, in document order,
        // whereas the Domain inside Other is passed over. That leaves a at index 0 and b at index
        // 1, two in all.
        absolute.readConfiguration(write("<ZeltrovaServer logDirectory=\"" + logs + "\" backupDocuments=\"" + backup +
                                         R"(">
            <Domains><Domain name="a" user="u" password="p"/></Domains>
            <Users><User name="admin" password="x"/><User name="admin" password="y"/><User name="late" password="z"/>
            </Users>
            <Other><Domain name="x" user="u" password="p"/></Other>
            <Domains><Domain name="b" user="u" password="p"/></Domains>
            <Users><User name="second" password="w"/></Users>
          </ZeltrovaServer>)"),
                                   program);
        CPPUNIT_ASSERT_EQUAL(logs, static_cast<std::string>(absolute.logFolder()));
        CPPUNIT_ASSERT_EQUAL(backup, static_cast<std::string>(absolute.backupRoot()));
        ZeltrovaServer::Processor& processor = absolute.processor();
        CPPUNIT_ASSERT_EQUAL(2, processor.domainCount());
        CPPUNIT_ASSERT_EQUAL(std::string("a"), static_cast<std::string>(processor.domainName(0)));
        CPPUNIT_ASSERT_EQUAL(std::string("b"), static_cast<std::string>(processor.domainName(1)));
        // The backup root was given without a slash and stays so; each domain's folder is the
        // root, a slash and the domain's name.
        CPPUNIT_ASSERT_EQUAL(backup + "/b", static_cast<std::string>(processor.domain(1)->backupFolder()));
        // The repeated user ended its Users element; the next element is read.
        CPPUNIT_ASSERT(absolute.users().checkLogin("admin", "x"));
        // "late" stands after the second "admin" in the same Users element, so it is never
        // reached. The first "admin" keeps its password x.
        CPPUNIT_ASSERT(!absolute.users().findUser("late"));
        CPPUNIT_ASSERT(absolute.users().findUser("second"));
        // The system log runs in the log folder now.
        CPPUNIT_ASSERT(waitFor([&] {
            // The list is new on each try, and the check is repeated until a file turns up, so a
            // log file that appears a little after readConfiguration returned still counts.
            std::vector<Zeltrova::u8string> names;
            return qmdisk::getDirectoryContent(qmdisk::Env::Default(), logs, names) && !names.empty();
        }));
    }

    // What decides is the write bits of group and others, 022 in octal: 0640 has neither and
    // passes, 0660 has 020 and 0602 has 002, so both are refused. Reading matters only for others,
    // bit 04: 0644 and 0604 are accepted with a warning, while 0640 lets just the group read and
    // brings none.
    void configurationFileMode() {
        const std::string program = scratch_.path() + "/";
        // The file holds passwords: nobody but its owner may change it, and others reading it is warned about.
        const struct {
            unsigned mode;
            // A refused file makes readConfiguration return false, unlike a broken one.
            bool accepted;
            // The warning goes to the system log, not to the error stream, which must stay empty
            // for each accepted mode.
            bool warned;
        } cases[] = {
            {0600, true, false},  {0640, true, false},  {0644, true, true},   {0604, true, true},
            {0660, false, false}, {0620, false, false}, {0664, false, false}, {0666, false, false},
            {0602, false, false}, {0622, false, false},
        };
        for (const auto& c : cases) {
            char label[16];
            // Prints the mode in octal with a leading zero, such as "mode 0660". The refusal text
            // below reuses it from the sixth character on, label + 5, which skips "mode " and
            // leaves "0660".
            std::snprintf(label, sizeof label, "mode %04o", c.mode);
            // A log folder for each mode, so a warning from an earlier case is not found again.
            // The number is the mode in decimal: 0600 becomes logs-384.
            const std::string logs = scratch_.file("logs-" + std::to_string(c.mode) + "/");
            const std::string path = write("<ZeltrovaServer port=\"8080\" logDirectory=\"" + logs +
                                           R"("><Domains><Domain name="a" user="u" password="p"/></Domains>
                                              </ZeltrovaServer>)");
            // Has to follow write(), which sets the mode to 0600 each time.
            CPPUNIT_ASSERT(qmdisk::Env::Default()->setPermissions(path, c.mode));
            ZeltrovaServerModule module(testOptions());
            std::ostringstream err;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.accepted, module.readConfiguration(path, program, err));
            // A refusal names the file, its mode and the mend.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.accepted ? std::string() :
                                                    "ZeltrovaServer: the configuration file " + path +
                                                        " can be changed by users other than its owner (mode " +
                                                        (label + 5) + "); it is not read. Allow writing to its "
                                                        "owner only, for example: chmod 600 " + path + "\n",
                                         err.str());
            // After a refusal the defaults hold, though the file names port 8080 and a domain.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.accepted ? 8080 : 7740, module.port());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.accepted ? 1 : 0, module.processor().domainCount());
            std::string systemLog;
            std::vector<Zeltrova::u8string> names;
            // With a refused file the log folder named in it need not exist. The listing may then
            // fail, the text stays empty and no warning is found, as those rows expect.
            if (qmdisk::getDirectoryContent(qmdisk::Env::Default(), logs, names)) {
                for (const auto& name : names) systemLog += readFile(logs + name);
            }
            const bool warned = systemLog.find("can be read by other users") != std::string::npos;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label + std::string("\n") + systemLog, c.warned, warned);
        }
        // The program does not start on such a file.
        const std::string path = write("<ZeltrovaServer/>");
        // Mode 0646 lets others write but not the group; one of the two is enough for a refusal.
        CPPUNIT_ASSERT(qmdisk::Env::Default()->setPermissions(path, 0646));
        ZeltrovaServerModule module(testOptions());
        const char* argv[] = {"ZeltrovaServer", "-CONFIG", path.c_str()};
        // run() turns the refusal into exit code 1. There is no registration switch among the
        // arguments, so this is the way of an ordinary start.
        CPPUNIT_ASSERT_EQUAL(1, module.run(3, argv));
    }

    // Takes one store through a chain: console program, service, service again, console program,
    // service, unregistered. Each step starts from what the one before left in the store and on
    // disk, so steps cannot be moved or dropped singly. One error stream collects the messages of
    // them all.
    void registrationSteps() {
        const std::string storePath = scratch_.file("etc/registry");
        // The space, "%" and "$" are there for the unit file, where systemd gives the last two a
        // meaning of their own.
        const std::string config = scratch_.file("50% $HOME.xml");
        writeFile(config, "<ZeltrovaServer/>");
        // Needed when the tests run as root: a service is not registered for a configuration that
        // root owns, as serviceForARelativeConfigurationPath shows.
        giveToAUser(config);
        ZeltrovaServer::RegistrationContext context{nullptr, "/opt/zeltrova/bin/Zeltrova Server", config,
                                                    scratch_.file("etc/ZeltrovaServer.service"),
                                                    qmdisk::Env::Default()};
        std::ostringstream err;
        qmbase::RegistryStore store(qmdisk::Env::Default());
        // The context is built before the store and starts with a null pointer, so the store must
        // be put in before the first registration.
        context.store = &store;
        ZeltrovaException ex;
        // No step has written the store file yet. Loading a path without a file succeeds and gives
        // a store in which nothing is registered.
        CPPUNIT_ASSERT(store.loadFile(storePath, false, ex));
        CPPUNIT_ASSERT(ZeltrovaServer::registeredRunMode(store) == ZeltrovaServer::RunMode::NotRegistered);

        // As a console program.
        CPPUNIT_ASSERT_EQUAL(0, ZeltrovaServer::registerServer(context, false, err));
        CPPUNIT_ASSERT(reload(store, storePath) == ZeltrovaServer::RunMode::ConsoleProgram);
        std::string value;
        CPPUNIT_ASSERT(store.getDefaultValue("SOFTWARE\\Classes\\AppID\\ZeltrovaServer.EXE\\AppID", value));
        CPPUNIT_ASSERT_EQUAL(std::string(ZeltrovaServer::kAppId), value);
        CPPUNIT_ASSERT(store.getDefaultValue(
            "SOFTWARE\\Classes\\CLSID\\{9C7B33D4-4E48-40F0-9F6A-5052C6459CC1}\\LocalServer32", value));
        CPPUNIT_ASSERT_EQUAL(context.programPath, value);
        // A console program needs no unit file; the registry entries are all it leaves.
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), context.unitPath));

        // As a service: the unit runs the program with its configuration, quoted and escaped for systemd.
        CPPUNIT_ASSERT_EQUAL(0, ZeltrovaServer::registerServer(context, true, err));
        CPPUNIT_ASSERT(reload(store, storePath) == ZeltrovaServer::RunMode::Service);
        const std::string unit = readFile(context.unitPath);
        // Both paths hold spaces and so stand in quotes. "50% $HOME.xml" must arrive as "50%%
        // $$HOME.xml": systemd turns the doubled signs back into single ones, where single ones
        // would be expanded.
        CPPUNIT_ASSERT(unit.find("ExecStart=\"/opt/zeltrova/bin/Zeltrova Server\" -CONFIG \"" + scratch_.path() +
                                 "/50%% $$HOME.xml\"\n") != std::string::npos);
        CPPUNIT_ASSERT(unit.find("KillSignal=SIGTERM\n") != std::string::npos);
        // Registering again replaces the service.
        writeFile(context.unitPath, "old unit");
        CPPUNIT_ASSERT_EQUAL(0, ZeltrovaServer::registerServer(context, true, err));
        // Looks at the very start of the file, so new text put after "old unit" would not pass.
        CPPUNIT_ASSERT(readFile(context.unitPath).starts_with("# Written by ZeltrovaServer -Service"));

        // Back to a console program: the service goes.
        CPPUNIT_ASSERT_EQUAL(0, ZeltrovaServer::registerServer(context, false, err));
        CPPUNIT_ASSERT(reload(store, storePath) == ZeltrovaServer::RunMode::ConsoleProgram);
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), context.unitPath));

        // Unregistering keeps only the AppID key itself.
        CPPUNIT_ASSERT_EQUAL(0, ZeltrovaServer::registerServer(context, true, err));
        CPPUNIT_ASSERT_EQUAL(0, ZeltrovaServer::unregisterServer(context, err));
        CPPUNIT_ASSERT(reload(store, storePath) == ZeltrovaServer::RunMode::NotRegistered);
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), context.unitPath));
        CPPUNIT_ASSERT_EQUAL(std::string("SOFTWARE\\Classes\\AppID=\n"), readFile(storePath));
        // Covers all the steps so far, none of which may have printed anything. The stream is thus
        // still empty when the failing step below has its whole output compared.
        CPPUNIT_ASSERT_EQUAL(std::string(), err.str());

        // A service that cannot be installed fails the step with its message.
        writeFile(scratch_.file("blocked"), "");
        // "blocked" is a plain file, so the folder that the unit should go into cannot be made.
        context.unitPath = scratch_.file("blocked/ZeltrovaServer.service");
        CPPUNIT_ASSERT_EQUAL(ZeltrovaServer::kRegistrationFailed, ZeltrovaServer::registerServer(context, true, err));
        // Two lines are expected, each with the program's name in front: first the step that
        // failed, then the system's reason, which names the folder and not the unit file.
        CPPUNIT_ASSERT_EQUAL("ZeltrovaServer: Could not open Service Manager\nZeltrovaServer: " + scratch_.file("blocked") +
                                 ": File exists\n",
                             err.str());
    }

    // Goes through run() with real arguments, so it also covers what registrationSteps sets up by
    // hand in its context. No unit path is given here; the unit is expected beside the registry
    // file, in the same "etc" folder.
    void serviceForARelativeConfigurationPath() {
        // The program as a service registers itself in the machine store that the environment names.
        const EnvironmentValue store("ZELTROVA_REGISTRY_MACHINE", scratch_.file("etc/registry"));
        // The configuration is named by a bare file name below, which leads to the scratch file
        // only while this object holds the working folder there.
        const WorkingFolder inScratch(scratch_.path());
        writeFile(scratch_.file("ZeltrovaServer.xml"), "<ZeltrovaServer/>");
        CPPUNIT_ASSERT(qmdisk::Env::Default()->setPermissions(scratch_.file("ZeltrovaServer.xml"), 0600));
        const std::string unitPath = scratch_.file("etc/ZeltrovaServer.service");
        const char* argv[] = {"ZeltrovaServer", "-Service", "-CONFIG", "ZeltrovaServer.xml"};
        // The file just written belongs to whoever runs the test, so the refusal can only be shown
        // as root; for other accounts the block is skipped. It must come before giveToAUser, which
        // takes the file away from root.
        if (::geteuid() == 0) {
            // A configuration of root's would make a service of root's: refused.
            ZeltrovaServerModule module(testOptions());
            CPPUNIT_ASSERT_EQUAL(ZeltrovaServer::kRegistrationFailed, module.run(4, argv));
            CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), unitPath));
        }
        const uint32_t owner = giveToAUser(scratch_.file("ZeltrovaServer.xml"));
        ZeltrovaServerModule module(testOptions());
        CPPUNIT_ASSERT_EQUAL(0, module.run(4, argv));
        const std::string unit = readFile(unitPath);
        // The unit names the file by its absolute path and runs as its owner, hardened.
        CPPUNIT_ASSERT_MESSAGE(unit, unit.find(" -CONFIG \"" + scratch_.path() + "/ZeltrovaServer.xml\"\n") !=
                                         std::string::npos);
        // The line break in front makes sure that "User=" starts a line and is not the tail of
        // some longer key.
        CPPUNIT_ASSERT_MESSAGE(unit, unit.find("\nUser=" + qmbase::accountName(owner) + "\n") != std::string::npos);
        // The line break after "CapabilityBoundingSet=" is part of the check: the value must be
        // empty, which for systemd means no capabilities at all. Without it, a line that lists
        // some would match too.
        for (const char* line : {"NoNewPrivileges=yes", "ProtectSystem=full", "PrivateDevices=yes",
                                 "CapabilityBoundingSet=\n", "UMask=0077"}) {
            CPPUNIT_ASSERT_MESSAGE(line, unit.find(line) != std::string::npos);
        }
        CPPUNIT_ASSERT(unit.find("User=root") == std::string::npos);
        const char* unregister[] = {"ZeltrovaServer", "-UnregServer"};
        // The same module runs a second time, now without -CONFIG: unregistering needs only the
        // store, still named by the environment variable.
        CPPUNIT_ASSERT_EQUAL(0, module.run(2, unregister));
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), unitPath));
    }

private:
    // Writes the configuration file, mode 0600 whatever the umask.
    std::string write(const std::string& text, const std::string& name = "ZeltrovaServer.xml") {
        const std::string path = scratch_.file(name);
        writeFile(path, text);
        // Without this the mode would hang on the umask: under 002 a new file commonly gets 0664,
        // which the server refuses. It also resets a file left with another mode by an earlier
        // case.
        CPPUNIT_ASSERT(qmdisk::Env::Default()->setPermissions(path, 0600));
        return path;
    }
    // Leaves path to the account that runs the test, or to "nobody" when that is root; the owner's id.
    static uint32_t giveToAUser(const std::string& path) {
        // Only root may give a file away, hence the condition. 65534 is the customary number of
        // "nobody" and its group.
        if (::geteuid() == 0) CPPUNIT_ASSERT_EQUAL(0, ::chown(path.c_str(), 65534, 65534));
        uint32_t owner = 0;
        unsigned mode = 0;
        // The owner is read back from the disk, so the result is right on both ways, with or
        // without the chown.
        CPPUNIT_ASSERT(qmdisk::getOwnerAndMode(qmdisk::Env::Default(), path, owner, mode));
        return owner;
    }
    // Sets an environment variable for its lifetime.
    struct EnvironmentValue {
        EnvironmentValue(const char* name, const std::string& value) : name_(name) {
            // The old value is copied before setenv, which may make the pointer from getenv
            // invalid.
            if (const char* old = std::getenv(name)) previous_ = old;
            ::setenv(name, value.c_str(), 1);
        }
        // Runs even if an assertion fails in between, since CppUnit reports that by an exception.
        // Later tests therefore see the environment as it was.
        ~EnvironmentValue() {
            if (previous_) {
                ::setenv(name_, previous_->c_str(), 1);
            } else {
                ::unsetenv(name_);
            }
        }
        // Holds the pointer and not a copy, so the name must outlive this object; a string literal
        // does.
        const char* name_;
        // Empty means that the variable was not set, which is different from set to an empty text:
        // the destructor then removes it.
        std::optional<std::string> previous_;
    };
    // Makes folder the working folder for its lifetime.
    struct WorkingFolder {
        // The old folder is stored as an absolute path, and before the change: a plain "." would
        // mean the new folder afterwards.
        explicit WorkingFolder(const std::string& folder)
            : previous_(qmdisk::absolutePath(qmdisk::Env::Default(), ".")) {
            CPPUNIT_ASSERT_EQUAL(0, ::chdir(folder.c_str()));
        }
        ~WorkingFolder() {
            // A destructor must not throw, so a CppUnit assertion is no choice here. Going on
            // would leave the later tests in the wrong folder, so the whole run ends.
            if (::chdir(previous_.c_str()) != 0) std::abort();
        }
        std::string previous_;
    };
    // Loads the store from its file again before asking for the run mode, so each step is also
    // checked for leaving a file that can be loaded. The assertion inside makes a failed load fail
    // the calling test.
    static ZeltrovaServer::RunMode reload(qmbase::RegistryStore& store, const std::string& path) {
        ZeltrovaException ex;
        CPPUNIT_ASSERT(store.loadFile(path, false, ex));
        return ZeltrovaServer::registeredRunMode(store);
    }

    // Root of every file the tests write. The tests also pass it as the program folder, so default
    // and relative log folders end up in it too.
    zeltrova_test::TempDir scratch_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(ModuleTest);
