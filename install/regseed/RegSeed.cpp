#include "RegSeed.h"

#include <cerrno>
#include <ostream>

namespace regseed {

namespace {

void writeLine(std::ostream& stream, std::string_view text) { stream << text << '\n' << std::flush; }

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

std::string replaceBuildPath(std::string_view text, std::string_view buildPath, std::string_view replacement) {
    if (buildPath.empty()) return std::string(text);
    const std::string lowerText = lowerAscii(text);
    const std::string lowerPath = lowerAscii(buildPath);
    std::string result;
    size_t from = 0;
    for (size_t hit = lowerText.find(lowerPath); hit != std::string::npos; hit = lowerText.find(lowerPath, from)) {
        result.append(text.substr(from, hit - from));
        result.append(replacement);
        from = hit + buildPath.size();
    }
    result.append(text.substr(from));
    return result;
}

std::string toCrLf(std::string_view text) {
    std::string result;
    result.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') result += '\r';
        result += c;
    }
    return result;
}

bool RegSeed::resolveAppDirectory(const std::vector<std::string>& args, const std::string& programPath) {
    if (args.empty()) return false;
    std::string folder;
    if (args.size() == 2) {
        folder = args[1];
        if (!folder.empty() && folder.front() == '"') folder.erase(0, 1);
        if (!folder.empty() && folder.back() == '"') folder.pop_back();
        // Installers hand over either separator.
        if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    } else {
        const size_t slash = programPath.rfind('/');
        if (slash != std::string::npos) folder = programPath.substr(0, slash + 1);
    }
    if (folder.empty()) return false;
    appDir_ = folder;
    return true;
}

bool RegSeed::prepareComponentsFolder(std::string& buildPath) {
    const auto string = resources_.strings.find(kBuildPathString);
    if (string == resources_.strings.end() || string->second.empty() || appDir_.empty()) return false;
    buildPath.assign(string->second);
    componentsFolder_ = appDir_;
    if (componentsFolder_.back() != '/') componentsFolder_ += '/';
    componentsFolder_ += kComponentsFolderName;
    // An existing folder is used as it is, but never through a link: the files would land wherever it points.
    // The files are written through the folder opened without following a link as well, so a link put there
    // later is refused too.
    if (env_->isSymbolicLink(componentsFolder_)) {
        writeLine(err_, "Refused to write into a symbolic link: " + componentsFolder_);
        return false;
    }
    return env_->exists(componentsFolder_) || env_->createDir(componentsFolder_);
}

bool RegSeed::loadDataResource(int id, std::string_view buildPath, std::string_view appDir, std::string& text) const {
    const auto data = resources_.data.find(id);
    if (data == resources_.data.end()) return false;
    text = replaceBuildPath(data->second, buildPath, appDir);
    return true;
}

bool RegSeed::writeRegistryFile(int id, const std::string& fileName, std::string_view buildPath) {
    std::string text;
    if (!loadDataResource(id, buildPath, appDir_, text)) {
        writeLine(err_, "Failed to prepare data, id=" + std::to_string(id));
        return false;
    }
    const std::string target = componentsFolder_ + "/" + fileName;
    // Replaced whole or not at all, so a failed write leaves the previous file as it was.
    bool opened = false;
    if (qmdisk::writeFileAtomically(env_, toCrLf(text), target, 0644, &opened)) return true;
    if (!opened) {
        // The operating system's error and the runtime's error are one and the same number here.
        const std::string code = std::to_string(errno);
        writeLine(err_, "Failed to open file: " + target);
        writeLine(err_, "Dos error: " + code + ", error: " + code);
    }
    return false;
}

int RegSeed::run(const std::vector<std::string>& args, const std::string& programPath) {
    if (!resolveAppDirectory(args, programPath)) {
        writeLine(out_, "Generate compreg.dat and xpti.dat");
        return kExitUsage;
    }
    std::string buildPath;
    if (!prepareComponentsFolder(buildPath)) return kExitNoComponentsFolder;
    if (!writeRegistryFile(kCompregResource, "compreg.dat", buildPath)) return kExitCompregFailed;
    if (!writeRegistryFile(kXptiResource, "xpti.dat", buildPath)) return kExitXptiFailed;
    return kExitWritten;
}

}  // namespace regseed
