// A scratch folder for one test: created empty under $TMPDIR (else /tmp), removed with everything in it at the end.
#pragma once

#include <string>

namespace zeltrova_test {

class TempDir {
public:
    struct InMemory {};

    TempDir();
    // In memory (under /dev/shm) when the machine has such a folder, else as above: for tests that make and remove
    // thousands of files, each of which a busy disk would hold up.
    explicit TempDir(InMemory);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder, without a trailing "/".
    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes bytes to path (created or emptied); throws std::runtime_error on failure so a broken fixture is loud.
void writeFile(const std::string& path, const std::string& bytes);
// The whole file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace zeltrova_test
