/*
 * Combines helpers that only work on path text with operations that reach the disk through the Env
 * passed in. Deletion is layered: deleteDirectory tries a plain removal first, then has
 * deleteDirContent empty the folder, which recurses into subfolders and removes each once it is
 * empty. createTempFile hands its new path to an AutoDeleteFile, which keeps the Env pointer
 * beside the path, so that Env must outlive it.
 */
#include "qmdisk.h"

#include <cerrno>
#include <cstdlib>

namespace qmdisk {

void addLastSlash(std::string& path) {
    if (path.empty() || path.back() != '/') path += '/';
}

std::string joinPath(const std::string& folder, const std::string& name) {
    std::string path = folder;
    // An empty folder gets no slash, so joining "" and "a" gives the relative "a" and not "/a" in
    // the root.
    if (!path.empty()) addLastSlash(path);
    return path + name;
}

bool getOwnerAndMode(Env* env, const std::string& path, uint32_t& owner, unsigned& mode) {
    return env->getOwnerAndMode(path, owner, mode);
}

std::string absolutePath(Env* env, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string folder;
    if (!env->getWorkingFolder(folder)) return std::string();
    // The text is joined without being normalised: "../a" in "/w" gives "/w/../a".
    return joinPath(folder, path);
}

bool syncDirectory(Env* env, const std::string& path) { return env->syncDir(path); }

bool fileExists(Env* env, const std::string& path) { return env->exists(path); }
bool isDirectory(Env* env, const std::string& path) { return env->isDirectory(path); }

bool createDirectories(Env* env, const std::string& path) {
    if (path.empty()) {
        // No system call has run at this point, so errno is set by hand for callers that read it
        // after a failure.
        errno = EINVAL;
        return false;
    }
    if (env->isDirectory(path)) return true;
    // Create each level from the top; a level that exists already (or that another process made meanwhile) is
    // fine. The first level that cannot be made says why; the levels below it could only fail for want of it.
    const auto make = [env](const std::string& level) {
        if (env->isDirectory(level) || env->createDir(level)) return true;
        // Saved because the second isDirectory may overwrite errno, and the caller needs the
        // reason createDir failed.
        const int error = errno;
        if (env->isDirectory(level)) return true;
        errno = error;
        return false;
    };
    // Starting at 1 skips the root slash, so no empty level arises: "/a/b" makes "/a" here and
    // "/a/b" in the final call.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string level = path.substr(0, pos);
        // A doubled slash yields a level ending in "/", as "/a//b" gives "/a" and then "/a/"; the
        // repeat is skipped.
        if (level.back() != '/' && !make(level)) return false;
    }
    return make(path);
}

bool deleteFile(Env* env, const std::string& path) { return env->removeFile(path); }

bool deleteDirContent(Env* env, const std::string& path) {
    // Listing through a link would empty whatever it points to.
    std::string own = path;
    while (own.size() > 1 && own.back() == '/') own.pop_back();
    // Trailing slashes are stripped first because a path such as "link/" resolves to the folder
    // behind the link, which would hide the link from this test.
    if (env->isSymbolicLink(own)) return false;
    std::vector<std::string> names;
    if (!env->getChildren(path, names)) return false;
    bool ok = true;
    for (const std::string& name : names) {
        const std::string child = joinPath(path, name);
        // Unlinking first removes files and symbolic links alike, so a link to a folder is never walked.
        if (env->removeFile(child)) continue;
        // ok stands last so that an earlier failure does not short-circuit the deletion of this
        // child; one failure still makes the final result false.
        ok = env->isDirectory(child) && deleteDirContent(env, child) && env->removeDir(child) && ok;
    }
    return ok;
}

bool deleteDirectory(Env* env, const std::string& path) {
    if (!env->exists(path)) return true;
    if (env->removeFile(path)) return true;
    return deleteDirContent(env, path) && env->removeDir(path);
}

bool getFileSize(Env* env, const std::string& path, uint64_t& size) { return env->getFileSize(path, size); }

bool getDirectoryContent(Env* env, const std::string& path, std::vector<Zeltrova::u8string>& names) {
    std::vector<std::string> raw;
    // Cleared before listing, so a failure leaves the caller an empty list instead of old names.
    names.clear();
    if (!env->getChildren(path, raw)) return false;
    names.assign(raw.begin(), raw.end());
    return true;
}

bool readUnicodeTextFile(Env* env, const std::string& path, Zeltrova::u8string& text) {
    std::string bytes;
    text.clear();
    if (!readFileToString(env, path, bytes)) return false;
    // The mark is cut off before conversion: the bytes FF FE 41 00 become "A".
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        text = Zeltrova::utf16leToUtf8(std::string_view(bytes).substr(2));
    } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = bytes.substr(3);
    } else {
        text = std::move(bytes);
    }
    return true;
}

Zeltrova::u8string extractExtension(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos) return {};
    const size_t sep = path.find_last_of("/\\");
    // A dot before the last separator belongs to a folder: "a.d/file" has its dot at 1 and its
    // separator at 3, so there is no extension.
    if (sep != std::string::npos && sep > dot) return {};
    return Zeltrova::u8string(path.substr(dot));
}

bool isPlainLeafName(const std::string& name) {
    // A NUL is refused too, since it would end the name early once passed on as a C string.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool realPath(Env* env, const std::string& path, std::string& resolved) { return env->realPath(path, resolved); }

AutoDeleteFile::~AutoDeleteFile() { clear(); }

void AutoDeleteFile::setPath(Env* env, const std::string& path) {
    // The old file goes through the old env_, so this must precede the assignments. With an empty
    // path, as after release, env_ is not touched and may be null.
    if (!path_.empty()) env_->removeFile(path_);
    env_ = env;
    path_ = path;
}

bool createTempFile(Env* env, const std::string& prefix, const std::string& suffix, AutoDeleteFile& file) {
    const char* dir = std::getenv("TMPDIR");
    std::string path;
    // A TMPDIR that is set but empty counts as unset.
    auto handle = env->newTempFile(dir && *dir ? dir : "/tmp", prefix, suffix, path);
    if (!handle || !handle->close()) return false;
    file.setPath(env, path);
    return true;
}

File& File::append(const std::string& name) {
    path_ = joinPath(path_, name);
    return *this;
}

std::string File::getLeafName() const {
    std::string path = path_;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // With trailing slashes gone, "/a/b/" gives "b"; the root "/" keeps its slash and gives an
    // empty name.
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool File::isFile(Env* env) const { return env->isFile(path_); }
bool File::isDirectory(Env* env) const { return env->isDirectory(path_); }
bool File::exists(Env* env) const { return env->exists(path_); }
bool File::mkdir(Env* env) const { return env->createDir(path_); }

int64_t File::getModificationTime(Env* env) const {
    int64_t seconds = 0;
    // A file stamped exactly at the epoch also gives 0, so callers cannot tell it from a failure.
    return env->getModificationTime(path_, seconds) ? seconds : 0;
}

FILE* File::open(Env* env, const char* mode) const { return env->openStream(path_, mode); }

FILE* File::openNoFollow(Env* env, const char* mode) const { return env->openStreamNoFollow(path_, mode); }

}  // namespace qmdisk
