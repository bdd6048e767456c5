/*
 * Opens a SQLite store in a scratch folder, builds a DocumentRepository over it and takes both
 * down again in the reverse order. The store must exist first and must go last, because the
 * repository works on it through a plain pointer. The rest supplies one fixed task, as a
 * description to create it from and as values to compare with, both drawn from testTaskValues so
 * that they cannot drift apart.
 */
#include "ScratchRepository.h"

#include <iostream>

#include "qmdisk.h"
#include "qmxml.h"

namespace coreselfcheck {

namespace {

// Parses one description; the holder frees it.
xmlNodePtr parse(qmxml::XMLDocPtr& holder, const char* text) {
    // The description itself is the failure message. The node returned lives in the holder's
    // document, so the holder must stay in scope until createRepository is done.
    CPPUNIT_ASSERT_MESSAGE(text, holder.loadBuffer(text, std::char_traits<char>::length(text)));
    return holder.getRootElement().get();
}

}  // namespace

// An exception leaving a destructor would end the program, and close can throw through its final
// assertion.
ScratchRepository::~ScratchRepository() {
    try {
        close();
    } catch (...) {
        // A repository that cannot be closed cleanly must not end the whole run.
    }
}

void ScratchRepository::open(bool fresh, bool withUnknownType) {
    // Remembered so that reopen opens with the same set of descriptions.
    withUnknownType_ = withUnknownType;
    // A folder that does not exist yet is created by the store.
    if (fresh) qmdisk::deleteDirContent(qmdisk::Env::Default(), folder_);

    ZeltrovaException ex;
    persistent_ = factory_.create(folder_, ex);
    if (!persistent_) {
        std::cerr << ex.format() << "\nCannot open repository: " << folder_ << std::endl;
        CPPUNIT_FAIL("Cannot open repository: " + folder_);
    }

    // The parsed descriptions are freed when this scope ends; the repository keeps nothing of them.
    qmxml::XMLDocPtr page, root, documents, unknownType;
    std::list<xmlNodePtr> descriptions{parse(documents, kDocumentDescription)};
    if (withUnknownType) descriptions.push_back(parse(unknownType, kUnknownTypeDescription));
    repository_ = DocumentRepositoryFactory().createRepository(persistent_, descriptions, parse(root, kRootDescription),
                                                               parse(page, kPageDescription), nullptr, ex);
    if (!repository_) {
        // Clearing persistent_ while destroying the store keeps a later close from destroying it a
        // second time.
        factory_.destroy(std::exchange(persistent_, nullptr));
        std::cerr << ex.format() << std::endl;
        CPPUNIT_FAIL("Cannot create the document repository in " + folder_);
    }
}

void ScratchRepository::close() {
    bool handedBack = true;
    if (repository_) {
        DocumentRepositoryLock lock(repository_.get(), 1);
        // The verdict is only noted here. Asserting at once would throw and leave the store
        // undestroyed.
        handedBack = repository_->close(lock.getContext()) == persistent_;
        // Released before the repository goes: releasing touches it.
        lock.release();
        repository_.reset();
    }
    // Also the store of an open that failed half-way.
    if (persistent_) factory_.destroy(std::exchange(persistent_, nullptr));
    // Checked last, when everything is given back. With nothing open, handedBack is still true and
    // the call passes.
    CPPUNIT_ASSERT_MESSAGE("close hands back the repository it was given", handedBack);
}

SimpleTaskDescription testTaskDescription() {
    const TaskValues v = testTaskValues();
    return SimpleTaskDescription(v.taskId, v.name, v.description, v.internalState, v.priority, v.creationDate,
                                 v.expirationDate, v.sendConfirmation, v.actions);
}

std::list<TaskAction> testActions() {
    return {{"1", "Name-1", "Description-1"}, {"2", "Name-2", "Description-2"}, {"3", "Name-3", "Description-3"}};
}

std::list<TaskAction> actionsOf(const Task& task) {
    std::list<TaskAction> actions;
    // Task::getActions appends, so the list has to start empty.
    task.getActions(actions);
    return actions;
}

TaskValues valuesOf(const Task& task) {
    return {task.getTaskId(),       task.getName(),           task.getDescription(),
            task.getInternalState(), task.getPriority(),       task.getCreationDate(),
            task.getExpirationDate(), task.getSendConfirmation(), actionsOf(task)};
}

TaskValues testTaskValues() {
    return {"ID", "NAME", "DESCRIPTION", TASK_STATE_ACTIVE, "PRIORITY", "CREATIONDATE", "EXPIRATIONDATE", true,
            testActions()};
}

}  // namespace coreselfcheck

// CppUnit prints this text when two TaskValues differ. The test task gives
// "ID|NAME|DESCRIPTION|0|PRIORITY|CREATIONDATE|EXPIRATIONDATE|confirm (1, Name-1, Description-1)"
// and then the other two actions.
std::string CppUnit::assertion_traits<coreselfcheck::TaskValues>::toString(const coreselfcheck::TaskValues& v) {
    std::string text = v.taskId + "|" + v.name + "|" + v.description + "|" + std::to_string(v.internalState) + "|" +
                       v.priority + "|" + v.creationDate + "|" + v.expirationDate + "|" +
                       (v.sendConfirmation ? "confirm" : "no confirm");
    for (const TaskAction& a : v.actions) {
        text += " (" + a.getActionCode() + ", " + a.getName() + ", " + a.getDescription() + ")";
    }
    return text;
}
