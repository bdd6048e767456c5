// The kinds of lock that the crash, power-loss and failing-step tables run: each is one lock of work on a
// repository in the state that prepare() builds. Every page and view carries "crc", the description of its content
// (CrashContent.h), stored in the same lock as the content, so that a check can tell whether what is stored belongs
// together.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DocumentRepository.h"
#include "OpenedRepository.h"

namespace crashcheck {

// A step of a lock's work answered false: the work stops there and the lock commits what was done before.
class StepFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A repository folder opened as every user opens it.
using coreselfcheck::OpenedRepository;

// The file that the import kinds bring in; it lies beside the repository folder, outside the store.
std::string sourcePath(const std::string& folder);
// Replaces the repository at to, with its import source, by a copy of the one at from (not synced: for scratch
// copies). Throws std::runtime_error when a file cannot be copied.
void copyRepository(const std::string& from, const std::string& to);

// Builds the state every kind starts from in folder (which must not exist yet): document A with pages P1 (content,
// a view, a snapshot of both), P2 (two snapshots) and P3 (content only), document B with page Q1 (content and a
// view), and the import source. Throws std::runtime_error when a step fails.
void prepare(const std::string& folder);

struct LockKind {
    std::string name;
    // The work of one lock on the prepared state; a step that answers false throws StepFailed.
    std::function<void(DocumentRepository&, DocumentRepositoryTransaction*, const std::string& folder)> work;
};

// Store, rewrite, snapshot, revert, view creation, view removal, page removal, document removal, import by copy,
// import by move.
const std::vector<LockKind>& lockKinds();
// Null for an unknown name.
const LockKind* findLockKind(const std::string& name);

// Runs the kind's work in one lock on the opened repository of folder. The lock commits however the work ends;
// an exception of the work (StepFailed included) is passed on after that.
void runLock(OpenedRepository& opened, const LockKind& kind, const std::string& folder);

}  // namespace crashcheck
