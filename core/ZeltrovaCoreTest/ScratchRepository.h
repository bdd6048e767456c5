// What the suites of the self-check program share: a repository opened on a scratch folder in the order every
// user follows and closed the same way, and the task of the task checks.
#pragma once

#include <cppunit/extensions/HelperMacros.h>

#include <list>
#include <memory>
#include <string>

#include "CheckSupport.h"
#include "DocumentRepository.h"
#include "DocumentRepositoryLock.h"
#include "SqliteRepository.h"
#include "Task.h"

namespace coreselfcheck {

// Scratch folders, relative to the working directory.
inline constexpr char kRepositoryFolder[] = "repository";
inline constexpr char kRepositoriesFolder[] = "repositories";

// One DocumentRepository over a SQLite repository in a scratch folder.
class ScratchRepository {
public:
    explicit ScratchRepository(std::string folder) : folder_(std::move(folder)) {}
    // Closes a repository still open; never throws.
    ~ScratchRepository();
    ScratchRepository(const ScratchRepository&) = delete;
    ScratchRepository& operator=(const ScratchRepository&) = delete;

    // Opens the folder, emptied first when fresh, with the standard descriptions (plus the unknown-type one when
    // asked). A failure is written to standard error and fails the running check.
    void open(bool fresh, bool withUnknownType = false);
    // Lock, close, release, delete, end the lock, give the store back. Nothing happens when not open.
    void close();
    void reopen() {
        close();
        open(false, withUnknownType_);
    }

    DocumentRepository* get() const { return repository_.get(); }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    bool withUnknownType_ = false;
    SqliteRepositoryFactory factory_{qmdisk::Env::Default()};
    PersistentRepositoryI* persistent_ = nullptr;
    std::unique_ptr<DocumentRepository> repository_;
};

// The task of the task checks: "ID", "NAME", "DESCRIPTION", active, "PRIORITY", "CREATIONDATE", "EXPIRATIONDATE",
// confirmation on, and the actions ("1", "Name-1", "Description-1") to ("3", "Name-3", "Description-3").
SimpleTaskDescription testTaskDescription();
// Those three actions in the order given.
std::list<TaskAction> testActions();
// The task's actions, in its order.
std::list<TaskAction> actionsOf(const Task& task);

// Every value of a task, to compare whole.
struct TaskValues {
    std::string taskId, name, description;
    int internalState = -1;
    std::string priority, creationDate, expirationDate;
    bool sendConfirmation = false;
    std::list<TaskAction> actions;
    bool operator==(const TaskValues&) const = default;
};
TaskValues valuesOf(const Task& task);
// The values of testTaskDescription.
TaskValues testTaskValues();

}  // namespace coreselfcheck

template <>
struct CppUnit::assertion_traits<coreselfcheck::TaskValues> {
    static bool equal(const coreselfcheck::TaskValues& a, const coreselfcheck::TaskValues& b) { return a == b; }
    static std::string toString(const coreselfcheck::TaskValues& v);
};
