/*
 * Holds a task's values and its single document binding in memory and carries changes over to the
 * stored task. A binding lives in three places that must agree: the store, the task's binding_ and
 * the document's pointer to it. Binding and unbinding therefore ask the store first and change the
 * links in memory only after it agrees. Updating and binding need stored_, which load sets once
 * reading has succeeded.
 */
#include "Task.h"

#include "Document.h"
#include "DocumentRepository.h"
#include "DocumentRepositoryLock.h"

SimpleTaskDescription::SimpleTaskDescription(const std::string& taskId, const std::string& name,
                                             const std::string& description, int internalState,
                                             const std::string& priority, const std::string& creationDate,
                                             const std::string& expirationDate, bool sendConfirmation,
                                             const std::list<TaskAction>& actions)
    : taskId_(taskId),
      name_(name),
      description_(description),
      internalState_(internalState),
      priority_(priority),
      creationDate_(creationDate),
      expirationDate_(expirationDate),
      sendConfirmation_(sendConfirmation),
      actions_(actions) {}

// Replaces the contents of the caller's list, whereas Task::getActions appends. If the caller
// passes this very list, there is nothing to copy.
void SimpleTaskDescription::getActions(std::list<TaskAction>& actions) const {
    if (&actions != &actions_) actions = actions_;
}

Task::Task(DocumentRepository* repository, uint32_t internalId) : repository_(repository), internalId_(internalId) {}

Task::~Task() = default;

// Appends without clearing: a list that already holds one action has three after a task with two.
void Task::getActions(std::list<TaskAction>& actions) const {
    actions.insert(actions.end(), actions_.begin(), actions_.end());
}

// Observers hear of the change before the write, so also when the store then refuses it. Actions
// are not passed along; the stored ones stay as they are.
bool Task::updateAttributes(DocumentRepositoryTransaction* transaction) {
    if (!stored_) return false;
    repository_->getObserverManager()->taskChanged(transaction, this);
    return stored_->update(persistentContextOf(transaction), taskId_, name_, description_, internalState_, priority_,
                           creationDate_, expirationDate_, sendConfirmation_);
}

bool Task::bindDocument(DocumentRepositoryTransaction* transaction, Document& document, bool allowDelete,
                        bool allowCommit, const std::string& condition) {
    // A document held by another task stays with it: the store would link it twice.
    if (binding_ || !stored_ || document.getTaskDocument() || !document.getPersistentDocument()) return false;
    // The store goes first, so a refusal leaves both task and document unbound in memory.
    PersistentTaskDocumentI* stored = stored_->bindDocument(
        persistentContextOf(transaction), document.getPersistentDocument(), allowDelete, allowCommit, condition);
    if (!stored) return false;
    // Mind the order of the two flags: TaskDocument takes allowCommit before allowDelete, the
    // store call above the reverse. Both are bool, so a swap would compile without complaint.
    binding_ = std::make_unique<TaskDocument>(this, &document, allowCommit, allowDelete, condition);
    binding_->setPersistentTaskDocument(stored);
    // The document gets a plain pointer; the task remains the owner, which is why unbindDocument
    // has to clear it before the binding is destroyed.
    document.setTaskDocument(binding_.get());
    return true;
}

bool Task::unbindDocument(DocumentRepositoryTransaction* transaction, Document& document) {
    // Only the bound document: the store would otherwise unlink another pair and free our binding object.
    if (!binding_ || !stored_ || &binding_->getDocument() != &document) return false;
    // Handed to the store: it frees the object on success (and may have on an exception); kept on refusal.
    PersistentTaskDocumentI* stored = binding_->getPersistentTaskDocument();
    // Cleared before the call so that, if the store throws after freeing the object, the binding
    // is not left pointing at it.
    binding_->setPersistentTaskDocument(nullptr);
    if (!stored_->unbindDocument(persistentContextOf(transaction), document.getPersistentDocument(), stored)) {
        binding_->setPersistentTaskDocument(stored);
        return false;
    }
    // The document lets go before reset destroys the TaskDocument it points to. Observers are
    // called last and find both sides already unbound.
    document.setTaskDocument(nullptr);
    binding_.reset();
    ObserverManager* observers = repository_->getObserverManager();
    observers->taskChanged(transaction, this);
    observers->documentChanged(transaction, &document);
    return true;
}

// Meant for a task without actions, since the store appends to actions_: loading a stored task
// with two actions twice would leave four. On failure the handle is not kept, so it remains the
// caller's to release.
bool Task::load(PersistentTransactionContextI* context, PersistentTaskI* stored) {
    if (!stored || !stored->load(context, taskId_, name_, description_, internalState_, priority_, creationDate_,
                                 expirationDate_, sendConfirmation_, actions_)) {
        return false;
    }
    stored_ = stored;
    return true;
}

TaskDocument::TaskDocument(Task* task, Document* document, bool allowCommit, bool allowDelete,
                           const std::string& condition)
    : task_(task), document_(document), condition_(condition), allowDelete_(allowDelete), allowCommit_(allowCommit) {}

// Each call uses up one internal id, which is independent of the taskId_ text taken from a
// description.
std::unique_ptr<Task> TaskFactory::createTask() { return std::make_unique<Task>(repository_, nextInternalId_++); }

// Builds the task in memory only; no stored task is created or attached here.
std::unique_ptr<Task> TaskFactory::createTask(const TaskDescriptionI& description) {
    std::unique_ptr<Task> task = createTask();
    task->setCreationDate(description.getCreationDate());
    task->setDescription(description.getDescription());
    task->setExpirationDate(description.getExpirationDate());
    task->setInternalState(description.getInternalState());
    task->setName(description.getName());
    task->setPriority(description.getPriority());
    task->setSendConfirmation(description.getSendConfirmation());
    task->setTaskId(description.getTaskId());
    // Starting from an empty local list gives the same result whether the description's getActions
    // replaces or appends.
    std::list<TaskAction> actions;
    description.getActions(actions);
    task->actions_.insert(task->actions_.end(), actions.begin(), actions.end());
    return task;
}
