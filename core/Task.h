// Tasks handed to the system from outside, their description, the binding of a task to one document, and the
// factory that numbers tasks per repository.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "PersistenceInterfaces.h"

class Document;
class DocumentRepository;
class DocumentRepositoryTransaction;
class TaskDocument;

constexpr int TASK_STATE_ACTIVE = 0;
constexpr int TASK_STATE_CLOSED = 3;

// Read-only description of a task to be created.
class TaskDescriptionI {
public:
    virtual ~TaskDescriptionI() = default;
    virtual const std::string& getTaskId() const = 0;
    virtual const std::string& getName() const = 0;
    virtual const std::string& getDescription() const = 0;
    virtual int getInternalState() const = 0;
    virtual const std::string& getPriority() const = 0;
    virtual const std::string& getCreationDate() const = 0;
    virtual const std::string& getExpirationDate() const = 0;
    virtual bool getSendConfirmation() const = 0;
    // Fills actions with the task's actions.
    virtual void getActions(std::list<TaskAction>& actions) const = 0;
};

class SimpleTaskDescription : public TaskDescriptionI {
public:
    SimpleTaskDescription(const std::string& taskId, const std::string& name, const std::string& description,
                          int internalState, const std::string& priority, const std::string& creationDate,
                          const std::string& expirationDate, bool sendConfirmation,
                          const std::list<TaskAction>& actions);
    ~SimpleTaskDescription() override = default;

    const std::string& getTaskId() const override { return taskId_; }
    const std::string& getName() const override { return name_; }
    const std::string& getDescription() const override { return description_; }
    int getInternalState() const override { return internalState_; }
    const std::string& getPriority() const override { return priority_; }
    const std::string& getCreationDate() const override { return creationDate_; }
    const std::string& getExpirationDate() const override { return expirationDate_; }
    bool getSendConfirmation() const override { return sendConfirmation_; }
    // Replaces the content of actions by copies of the description's actions.
    void getActions(std::list<TaskAction>& actions) const override;

private:
    std::string taskId_, name_, description_;
    int internalState_;
    std::string priority_, creationDate_, expirationDate_;
    bool sendConfirmation_;
    std::list<TaskAction> actions_;
};

// One task in memory, mirrored by a stored task. At most one document is bound to it.
class Task {
public:
    Task(DocumentRepository* repository, uint32_t internalId);
    virtual ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    const std::string& getName() const { return name_; }
    const std::string& getDescription() const { return description_; }
    const std::string& getTaskId() const { return taskId_; }
    const std::string& getPriority() const { return priority_; }
    const std::string& getCreationDate() const { return creationDate_; }
    const std::string& getExpirationDate() const { return expirationDate_; }
    int getInternalState() const { return internalState_; }
    bool getSendConfirmation() const { return sendConfirmation_; }
    uint32_t getInternalId() const { return internalId_; }
    TaskDocument* getTaskDocument() const { return binding_.get(); }
    // Appends copies of the task's actions.
    void getActions(std::list<TaskAction>& actions) const;

    // Memory only; updateAttributes stores them.
    void setName(const std::string& name) { name_ = name; }
    void setDescription(const std::string& description) { description_ = description; }
    void setTaskId(const std::string& taskId) { taskId_ = taskId; }
    void setPriority(const std::string& priority) { priority_ = priority; }
    void setCreationDate(const std::string& date) { creationDate_ = date; }
    void setExpirationDate(const std::string& date) { expirationDate_ = date; }
    void setInternalState(int state) { internalState_ = state; }
    void setSendConfirmation(bool send) { sendConfirmation_ = send; }

    // Tells the observers (taskChanged), then rewrites the stored values but the actions.
    bool updateAttributes(DocumentRepositoryTransaction* transaction);
    // Binds document; false, nothing changed, when this task or the document is bound already, the task is not
    // stored, or the store refuses.
    bool bindDocument(DocumentRepositoryTransaction* transaction, Document& document, bool allowDelete,
                      bool allowCommit, const std::string& condition);
    // Unbinds the bound document (no other); then taskChanged and documentChanged. False, nothing changed,
    // otherwise or when the store refuses.
    bool unbindDocument(DocumentRepositoryTransaction* transaction, Document& document);
    // Reads the stored values (actions appended); keeps the stored task only on success.
    bool load(PersistentTransactionContextI* context, PersistentTaskI* stored);

    PersistentTaskI* getPersistentTask() const { return stored_; }

private:
    friend class DocumentRepository;
    friend class TaskFactory;

    std::string name_, description_, taskId_;
    int internalState_ = 0;
    bool sendConfirmation_ = false;
    std::string priority_, creationDate_, expirationDate_;
    PersistentTaskI* stored_ = nullptr;  // not owned: the repository removes or releases it
    std::unique_ptr<TaskDocument> binding_;
    DocumentRepository* repository_;
    std::list<TaskAction> actions_;
    uint32_t internalId_;
};

// The binding of a task to a document. Note the constructor takes allow-commit before allow-delete.
class TaskDocument {
public:
    TaskDocument(Task* task, Document* document, bool allowCommit, bool allowDelete, const std::string& condition);
    // Does not touch the stored binding.
    virtual ~TaskDocument() = default;

    Task* getTask() const { return task_; }
    Document& getDocument() const { return *document_; }
    const std::string& getCondAttributes() const { return condition_; }
    bool getAllowDelete() const { return allowDelete_; }
    bool getAllowCommit() const { return allowCommit_; }
    PersistentTaskDocumentI* getPersistentTaskDocument() const { return stored_; }
    void setPersistentTaskDocument(PersistentTaskDocumentI* stored) { stored_ = stored; }

private:
    Task* task_;
    Document* document_;
    std::string condition_;
    bool allowDelete_;
    bool allowCommit_;
    PersistentTaskDocumentI* stored_ = nullptr;  // not owned
};

// Makes the tasks of one repository, numbered from 1.
class TaskFactory {
public:
    explicit TaskFactory(DocumentRepository* repository) : repository_(repository) {}
    virtual ~TaskFactory() = default;

    // An empty task with the next internal id (for loading).
    std::unique_ptr<Task> createTask();
    // A task with the next internal id and a copy of every value and action of description.
    std::unique_ptr<Task> createTask(const TaskDescriptionI& description);

private:
    uint32_t nextInternalId_ = 1;
    DocumentRepository* repository_;
};
