// regseed: writes the component registry files compreg.dat and xpti.dat into the components folder of the
// installed application, from templates carried in the program with the build folder replaced.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "Env.h"
#include "Resources.h"

namespace regseed {

// Exit codes.
constexpr int kExitWritten = 0;
constexpr int kExitUsage = 2;
constexpr int kExitNoComponentsFolder = 3;  // also: string 200 missing or empty
constexpr int kExitCompregFailed = 4;
constexpr int kExitXptiFailed = 5;

// The folder, below the application folder, that receives the files (the one that xpti.dat names).
constexpr std::string_view kComponentsFolderName = "components";

// text with every occurrence of buildPath, compared without regard to the case of A to Z, replaced by replacement;
// the rest keeps its case. Hits do not overlap.
std::string replaceBuildPath(std::string_view text, std::string_view buildPath, std::string_view replacement);
// text with every LF written as CR LF, as a text-mode write does.
std::string toCrLf(std::string_view text);

class RegSeed {
public:
    // Lines go to out and err, files through env.
    RegSeed(const EmbeddedResources& resources, qmdisk::Env* env, std::ostream& out, std::ostream& err)
        : resources_(resources), env_(env), out_(out), err_(err) {}

    // The application folder: the one argument (args[0] is the program), trimmed of a leading and a trailing
    // double quote and one trailing "/" or "\"; with any other number of arguments the folder of programPath with
    // its trailing "/". False when args is empty, the trimmed argument is empty or the program folder is unknown.
    bool resolveAppDirectory(const std::vector<std::string>& args, const std::string& programPath);
    // Reads string 200 into buildPath and makes sure the components folder of the resolved application folder
    // exists (creating one level). A symbolic link in its place is refused with a line on err naming it.
    bool prepareComponentsFolder(std::string& buildPath);
    // The data resource id with buildPath replaced by appDir; false when there is no such resource.
    bool loadDataResource(int id, std::string_view buildPath, std::string_view appDir, std::string& text) const;
    // Writes the data resource id as fileName into the components folder, with CR LF line ends, replacing the file
    // whole or not at all (qmdisk::writeFileAtomically); reports a failure to prepare the data or to open the file
    // on err.
    bool writeRegistryFile(int id, const std::string& fileName, std::string_view buildPath);

    // The whole program; the exit code.
    int run(const std::vector<std::string>& args, const std::string& programPath);

    const std::string& appDirectory() const { return appDir_; }
    const std::string& componentsFolder() const { return componentsFolder_; }

private:
    const EmbeddedResources& resources_;
    qmdisk::Env* env_;
    std::ostream& out_;
    std::ostream& err_;
    std::string appDir_;
    std::string componentsFolder_;
};

}  // namespace regseed
