/*
 * Makes uniquely named scratch folders and reads or writes whole files through the default Env.
 * Failures to make a folder, read or write become exceptions, so a test stops at its broken setup.
 */
#include "TempDir.h"

#include <cstdlib>
#include <stdexcept>

#include "Env.h"
#include "qmdisk.h"

namespace zeltrova_test {

namespace {

// A new folder under base; empty when it cannot be made.
std::string makeFolderUnder(const std::string& base) {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and pattern then holds
    // the real name.
    std::string pattern = base + "/zeltrova-test-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

// A new folder under $TMPDIR, else /tmp.
std::string makeFolder() {
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset; otherwise the folder would land directly
    // under "/".
    std::string path = makeFolderUnder(base && *base ? base : "/tmp");
    if (path.empty()) throw std::runtime_error("cannot create a scratch folder");
    return path;
}

}  // namespace

TempDir::TempDir() : path_(makeFolder()) {}

TempDir::TempDir(InMemory) : path_(makeFolderUnder("/dev/shm")) {
    if (path_.empty()) path_ = makeFolder();
}

TempDir::~TempDir() { qmdisk::deleteDirectory(qmdisk::Env::Default(), path_); }

void writeFile(const std::string& path, const std::string& bytes) {
    if (!qmdisk::writeStringToFile(qmdisk::Env::Default(), bytes, path)) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readFile(const std::string& path) {
    std::string bytes;
    if (!qmdisk::readFileToString(qmdisk::Env::Default(), path, bytes)) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

}  // namespace zeltrova_test
