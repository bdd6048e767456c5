#include <cppunit/extensions/HelperMacros.h>

#include <sstream>

#include "FaultInjectionEnv.h"
#include "RegSeed.h"
#include "TempDir.h"
#include "qmdisk.h"

using zeltrova_test::readFile;
using zeltrova_test::TempDir;

namespace {

struct Section {
    std::string heading;
    std::vector<std::string> lines;
};

// Splits a template into its comment line and its sections; fails the test when the form is broken.
std::vector<Section> sectionsOf(std::string_view text, const std::string& comment) {
    std::vector<std::string> lines;
    CPPUNIT_ASSERT(text.ends_with("\n\n"));
    for (size_t end; !text.empty(); text.remove_prefix(end + 1)) {
        end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
    }
    CPPUNIT_ASSERT(lines.size() > 2);
    CPPUNIT_ASSERT_EQUAL(comment, lines[0]);
    CPPUNIT_ASSERT_EQUAL(std::string(), lines[1]);
    std::vector<Section> sections;
    for (size_t i = 2; i < lines.size(); ++i) {
        if (sections.empty() || lines[i - 1].empty()) {
            CPPUNIT_ASSERT_MESSAGE(lines[i], lines[i].starts_with("[") && lines[i].ends_with("]"));
            sections.push_back(Section{lines[i], {}});
        } else if (!lines[i].empty()) {
            sections.back().lines.push_back(lines[i]);
        }
    }
    return sections;
}

size_t fieldCount(const std::string& line) { return std::count(line.begin(), line.end(), ',') + 1; }

regseed::EmbeddedResources fakeResources() {
    return regseed::EmbeddedResources{{{regseed::kCompregResource, "compreg\nat /Build/Dir\n"},
                                       {regseed::kXptiResource, "xpti\nAppDir,/build/dir\n0,/BUILD/DIR/components\n"}},
                                      {{regseed::kBuildPathString, "/build/dir"}}};
}

}  // namespace

class RegSeedTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(RegSeedTest);
    CPPUNIT_TEST(replacementIgnoresTheCaseOfAsciiLetters);
    CPPUNIT_TEST(applicationFolderTrimming);
    CPPUNIT_TEST(compregTemplateForm);
    CPPUNIT_TEST(xptiTemplateForm);
    CPPUNIT_TEST(missingResourcesAndFailedWrites);
    CPPUNIT_TEST_SUITE_END();

public:
    void replacementIgnoresTheCaseOfAsciiLetters() {
        const struct {
            const char* text;
            const char* build;
            const char* replacement;
            const char* result;
        } cases[] = {
            {"1,AppDir,f:\\X\\release\n", "F:\\x\\Release", "C:\\App", "1,AppDir,C:\\App\n"},
            {"a F:/x/Release b f:/X/RELEASE/components", "F:/x/Release", "/opt/App",
             "a /opt/App b /opt/App/components"},
            {"KEEP /b KeEp", "/B", "/new", "KEEP /new KeEp"},
            {"aaaa", "aa", "b", "bb"},
            {"aaa", "aa", "aa", "aaa"},  // hits do not overlap, replacements are not searched again
            {"/b/b", "/b", "/b/b", "/b/b/b/b"},
            {"/\xC3\x84pp", "/\xC3\xA4pp", "x", "/\xC3\x84pp"},  // only A to Z fold
            {"no hit", "/build", "x", "no hit"},
            {"", "/build", "x", ""},
            {"text", "", "x", "text"},
        };
        for (const auto& c : cases) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.result),
                                         regseed::replaceBuildPath(c.text, c.build, c.replacement));
        }
        CPPUNIT_ASSERT_EQUAL(std::string("a\r\n\r\nb\r\r\n"), regseed::toCrLf("a\n\nb\r\n"));
    }

    void applicationFolderTrimming() {
        const std::string program = "/opt/Prog Dir/regseed";
        const struct {
            std::vector<std::string> args;
            const char* folder;  // null: refused
        } cases[] = {
            {{"regseed", "/opt/App/"}, "/opt/App"},
            {{"regseed", "/opt/App\\"}, "/opt/App"},
            {{"regseed", "/opt/App\""}, "/opt/App"},
            {{"regseed", "\"/opt/App/\""}, "/opt/App"},
            {{"regseed", "\"/opt/App"}, "/opt/App"},
            {{"regseed", "/opt/App"}, "/opt/App"},
            {{"regseed", "/opt/App//"}, "/opt/App/"},
            {{"regseed", "/opt/App/\"\""}, "/opt/App/\""},
            {{"regseed", "App"}, "App"},
            {{"regseed"}, "/opt/Prog Dir/"},
            {{"regseed", "/a", "/b"}, "/opt/Prog Dir/"},
            {{"regseed", ""}, nullptr},
            {{"regseed", "\""}, nullptr},
            {{"regseed", "\"\""}, nullptr},
            {{"regseed", "/"}, nullptr},
            {{"regseed", "\"/\""}, nullptr},
            {{}, nullptr},
        };
        for (const auto& c : cases) {
            std::ostringstream out, err;
            regseed::RegSeed tool(regseed::builtInResources(), qmdisk::Env::Default(), out, err);
            const std::string label = c.args.size() > 1 ? c.args[1] : "<no argument>";
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.folder != nullptr, tool.resolveAppDirectory(c.args, program));
            if (c.folder) CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(c.folder), tool.appDirectory());
            CPPUNIT_ASSERT(out.str().empty() && err.str().empty());
        }
        std::ostringstream out, err;
        regseed::RegSeed tool(regseed::builtInResources(), qmdisk::Env::Default(), out, err);
        CPPUNIT_ASSERT(!tool.resolveAppDirectory({"regseed"}, ""));
    }

    void compregTemplateForm() {
        const auto& resources = regseed::builtInResources();
        const std::string_view text = resources.data.at(regseed::kCompregResource);
        CPPUNIT_ASSERT(text.find('\r') == std::string_view::npos);
        const auto sections = sectionsOf(text, "Generated File. Do not edit.");
        const struct {
            const char* heading;
            size_t lines;
            size_t minFields;
        } expected[] = {{"[HEADER]", 1, 3},
                        {"[COMPONENTS]", 65, 2},
                        {"[CLASSIDS]", 743, 5},
                        {"[CONTRACTIDS]", 769, 2},
                        {"[CATEGORIES]", 289, 3}};
        CPPUNIT_ASSERT_EQUAL(std::size(expected), sections.size());
        for (size_t i = 0; i < sections.size(); ++i) {
            CPPUNIT_ASSERT_EQUAL(std::string(expected[i].heading), sections[i].heading);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(sections[i].heading, expected[i].lines, sections[i].lines.size());
            for (const std::string& line : sections[i].lines) {
                CPPUNIT_ASSERT_MESSAGE(line, fieldCount(line) >= expected[i].minFields);
                CPPUNIT_ASSERT_MESSAGE(line, line.find(",/") == std::string::npos && !line.starts_with("/"));
            }
        }
        CPPUNIT_ASSERT_EQUAL(std::string("Version,0,5"), sections[0].lines[0]);
        for (const std::string& line : sections[1].lines) CPPUNIT_ASSERT_MESSAGE(line, line.starts_with("rel:"));
        for (const std::string& line : sections[2].lines) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(line, size_t(5), fieldCount(line));
            CPPUNIT_ASSERT_MESSAGE(line, line.starts_with("{") && line.find("},") == 37);
        }
        // The build folder appears nowhere, so the replacement leaves the template as it is.
        const std::string_view build = resources.strings.at(regseed::kBuildPathString);
        CPPUNIT_ASSERT_EQUAL(std::string(text), regseed::replaceBuildPath(text, build, "/elsewhere"));
    }

    void xptiTemplateForm() {
        const auto& resources = regseed::builtInResources();
        const std::string_view text = resources.data.at(regseed::kXptiResource);
        const std::string build(resources.strings.at(regseed::kBuildPathString));
        CPPUNIT_ASSERT(build.starts_with("/") && !build.ends_with("/"));
        CPPUNIT_ASSERT(text.find('\r') == std::string_view::npos);
        const auto sections = sectionsOf(text, "# Generated file. ** DO NOT EDIT! **");
        const char* headings[] = {"[Header,2]", "[Directories,1]", "[Files,2]", "[ArchiveItems,0]",
                                  "[Interfaces,1565]"};
        CPPUNIT_ASSERT_EQUAL(std::size(headings), sections.size());
        for (size_t i = 0; i < sections.size(); ++i) {
            const Section& section = sections[i];
            CPPUNIT_ASSERT_EQUAL(std::string(headings[i]), section.heading);
            // The count in the heading, and every line numbered from 0.
            const size_t count = std::stoul(section.heading.substr(section.heading.find(',') + 1));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(section.heading, count, section.lines.size());
            for (size_t n = 0; n < section.lines.size(); ++n) {
                CPPUNIT_ASSERT_MESSAGE(section.lines[n], section.lines[n].starts_with(std::to_string(n) + ","));
            }
        }
        CPPUNIT_ASSERT_EQUAL(std::string("0,Version,2,0"), sections[0].lines[0]);
        CPPUNIT_ASSERT_EQUAL("1,AppDir," + build, sections[0].lines[1]);
        CPPUNIT_ASSERT_EQUAL("0," + build + "/" + std::string(regseed::kComponentsFolderName), sections[1].lines[0]);
        CPPUNIT_ASSERT(sections[2].lines[0].starts_with("0,xulrunner.xpt,0,"));
        for (const std::string& line : sections[4].lines) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(line, size_t(6), fieldCount(line));
            CPPUNIT_ASSERT_MESSAGE(line, line.ends_with(",-1,0") || line.ends_with(",-1,1"));
            const size_t file = line.find("},") + 2;
            CPPUNIT_ASSERT_MESSAGE(line, line.compare(file, 2, "0,") == 0 || line.compare(file, 2, "1,") == 0);
        }
        const std::string replaced = regseed::replaceBuildPath(text, build, "@");
        CPPUNIT_ASSERT_EQUAL(text.size() - 2 * (build.size() - 1), replaced.size());
    }

    void missingResourcesAndFailedWrites() {
        TempDir dir;
        const std::string app = dir.file("App");
        const std::string components = app + "/components";
        qmdisk::createDirectories(qmdisk::Env::Default(), app);
        const struct {
            const char* label;
            int dropData;       // resource id to leave out; 0 none
            bool dropString;    // leave out string 200
            const char* emptyString;
            int failAppend;     // the n-th write fails; 0 none
            int code;
            const char* err;
            bool compregWritten;
        } cases[] = {
            {"no string 200", 0, true, nullptr, 0, 3, "", false},
            {"empty string 200", 0, false, "", 0, 3, "", false},
            {"no compreg template", regseed::kCompregResource, false, nullptr, 0, 4, "Failed to prepare data, id=100\n",
             false},
            {"no xpti template", regseed::kXptiResource, false, nullptr, 0, 5, "Failed to prepare data, id=101\n",
             true},
            {"compreg write fails", 0, false, nullptr, 1, 4, "", false},
            {"xpti write fails", 0, false, nullptr, 2, 5, "", true},
            {"written", 0, false, nullptr, 0, 0, "", true},
        };
        for (const auto& c : cases) {
            qmdisk::deleteDirectory(qmdisk::Env::Default(), components);
            auto resources = fakeResources();
            if (c.dropData) resources.data.erase(c.dropData);
            if (c.dropString) resources.strings.clear();
            if (c.emptyString) resources.strings[regseed::kBuildPathString] = c.emptyString;
            zeltrova_test::FaultInjectionEnv env;
            env.failAppendAt(c.failAppend);
            std::ostringstream out, err;
            regseed::RegSeed tool(resources, &env, out, err);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.code, tool.run({"regseed", app}, "/x/regseed"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, std::string(c.err), err.str());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, std::string(), out.str());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.code != 3, qmdisk::isDirectory(qmdisk::Env::Default(), components));
            if (c.compregWritten) {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, std::string("compreg\r\nat " + app + "\r\n"),
                                             readFile(components + "/compreg.dat"));
            }
            if (c.code == 0) {
                CPPUNIT_ASSERT_EQUAL(std::string("xpti\r\nAppDir," + app + "\r\n0," + app + "/components\r\n"),
                                     readFile(components + "/xpti.dat"));
            }
            if (c.failAppend) {
                // A file that could not be written completely is not left behind, nor its temporary file.
                std::vector<std::string> names;
                qmdisk::Env::Default()->getChildren(components, names);
                const std::vector<std::string> left =
                    c.failAppend == 1 ? std::vector<std::string>{} : std::vector<std::string>{"compreg.dat"};
                CPPUNIT_ASSERT_MESSAGE(c.label, names == left);
            }
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(RegSeedTest);
