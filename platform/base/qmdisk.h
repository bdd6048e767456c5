// File and folder helpers on UTF-8 paths; each file-system step goes through the Env it is given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Env.h"
#include "ZeltrovaString.h"

namespace qmdisk {

// Appends "/" unless the text ends with one; an empty text becomes "/".
void addLastSlash(std::string& path);
// Folder joined with one name, with exactly one "/" between them.
std::string joinPath(const std::string& folder, const std::string& name);

bool fileExists(Env* env, const std::string& path);
bool isDirectory(Env* env, const std::string& path);
// Creates every missing level; true when the folder exists afterwards, else false with errno of the level that
// could not be made (EEXIST: something else stands in its place).
bool createDirectories(Env* env, const std::string& path);
bool deleteFile(Env* env, const std::string& path);
// Removes everything inside the folder and keeps the folder itself. Never follows a symbolic link: a path that is
// one is refused (false) and what it points to is left alone.
bool deleteDirContent(Env* env, const std::string& path);
// Removes the folder and everything inside it; true also when nothing was there. A symbolic link is removed
// itself, never what it points to.
bool deleteDirectory(Env* env, const std::string& path);
bool getFileSize(Env* env, const std::string& path, uint64_t& size);
// Entry names, sorted bytewise, without "." and ".."; false when the folder cannot be listed.
bool getDirectoryContent(Env* env, const std::string& path, std::vector<Zeltrova::u8string>& names);
// Reads a text file: a UTF-16LE or UTF-8 byte-order mark is honoured (and dropped), else the bytes are UTF-8.
bool readUnicodeTextFile(Env* env, const std::string& path, Zeltrova::u8string& text);
// The extension from the last "." after the last "/" or "\", dot included; empty when there is none.
Zeltrova::u8string extractExtension(const std::string& path);
// True when name is a plain leaf name: not empty, no "/" or "\", not "." or "..".
bool isPlainLeafName(const std::string& name);
// The owner's user id and the permission bits (mode & 07777) of what path names (links followed).
bool getOwnerAndMode(Env* env, const std::string& path, uint32_t& owner, unsigned& mode);
// path itself when it is absolute, else the working folder, "/" and path; empty when the working folder is unknown.
std::string absolutePath(Env* env, const std::string& path);
// Flushes a folder's entries (names created, renamed or removed in it) to stable storage.
bool syncDirectory(Env* env, const std::string& path);
// The absolute path with every symbolic link, "." and ".." resolved; false when a part of it does not exist.
bool realPath(Env* env, const std::string& path, std::string& resolved);

// Deletes its file, through the Env it was given, when it ends unless released.
class AutoDeleteFile {
public:
    AutoDeleteFile() = default;
    AutoDeleteFile(Env* env, std::string path) : env_(env), path_(std::move(path)) {}
    ~AutoDeleteFile();
    AutoDeleteFile(const AutoDeleteFile&) = delete;
    AutoDeleteFile& operator=(const AutoDeleteFile&) = delete;

    // Deletes the file held before, then holds path, to be deleted through env.
    void setPath(Env* env, const std::string& path);
    // Deletes the file held now and holds none.
    void clear() { setPath(env_, std::string()); }
    const std::string& getPath() const { return path_; }
    // Stops watching the file without deleting it.
    void release() { path_.clear(); }

private:
    Env* env_ = nullptr;
    std::string path_;
};

// Creates an empty file "<prefix>XXXXXX<suffix>" through env in the temporary folder ($TMPDIR, else /tmp), mode
// 0600, and hands it to file, which deletes it through env. False on failure.
bool createTempFile(Env* env, const std::string& prefix, const std::string& suffix, AutoDeleteFile& file);

// A path with the usual questions about it.
class File {
public:
    File() = default;
    explicit File(std::string path) : path_(std::move(path)) {}

    // Appends one name, with a "/" between when the path does not end with one.
    File& append(const std::string& name);
    const std::string& getPath() const { return path_; }
    void setPath(const std::string& path) { path_ = path; }
    // The last path component.
    std::string getLeafName() const;
    // The questions below and the opening go through env.
    bool isFile(Env* env) const;
    bool isDirectory(Env* env) const;
    bool exists(Env* env) const;
    // Creates this folder (one level); true when it was created.
    bool mkdir(Env* env) const;
    // Seconds since the epoch; 0 when unknown.
    int64_t getModificationTime(Env* env) const;
    // fopen with a C mode; the caller closes the result. Null on failure.
    FILE* open(Env* env, const char* mode) const;
    // Like open, but refuses a symbolic link at the path (new files get mode 0644 less the umask).
    FILE* openNoFollow(Env* env, const char* mode) const;

private:
    std::string path_;
};

}  // namespace qmdisk
