#include "TempDir.h"

#include <cstdlib>
#include <stdexcept>

#include "Env.h"
#include "qmdisk.h"

namespace zeltrova_test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zeltrova-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch folder");
    path_ = pattern;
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
