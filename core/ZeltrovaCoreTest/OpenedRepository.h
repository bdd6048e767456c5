// A repository folder opened as every user opens it: the SQLite repository through its factory, then the
// DocumentRepository over it with the standard descriptions; closed the same way.
#pragma once

#include <memory>
#include <string>

#include "DocumentRepository.h"
#include "Env.h"
#include "SqliteRepository.h"

namespace coreselfcheck {

class OpenedRepository {
public:
    // File operations go through env. Throws std::runtime_error with the error record when the folder cannot be
    // opened.
    explicit OpenedRepository(const std::string& folder, qmdisk::Env* env = qmdisk::Env::Default());
    // Closes what is still open; never throws.
    ~OpenedRepository();
    OpenedRepository(const OpenedRepository&) = delete;
    OpenedRepository& operator=(const OpenedRepository&) = delete;

    DocumentRepository& repository() const { return *repository_; }
    SqliteDatabase& database() const { return persistent_->getDatabase(); }
    // Lock, close, release, delete, give the store back; a failing commit of the close is thrown. Nothing happens
    // when closed already.
    void close();

private:
    SqliteRepositoryFactory factory_;
    SqliteRepository* persistent_ = nullptr;
    std::unique_ptr<DocumentRepository> repository_;
};

}  // namespace coreselfcheck
