#include "OpenedRepository.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "CheckSupport.h"
#include "DocumentRepositoryLock.h"
#include "qmxml.h"

namespace coreselfcheck {

OpenedRepository::OpenedRepository(const std::string& folder, qmdisk::Env* env) : factory_(env) {
    ZeltrovaException ex;
    persistent_ = dynamic_cast<SqliteRepository*>(factory_.create(folder, ex));
    if (!persistent_) throw std::runtime_error(ex.format());
    // The parsed descriptions are freed when this scope ends; the repository keeps nothing of them.
    qmxml::XMLDocPtr page, root, documents;
    page.loadBuffer(kPageDescription, std::strlen(kPageDescription));
    root.loadBuffer(kRootDescription, std::strlen(kRootDescription));
    documents.loadBuffer(kDocumentDescription, std::strlen(kDocumentDescription));
    repository_ = DocumentRepositoryFactory().createRepository(persistent_, {documents.getRootElement().get()},
                                                               root.getRootElement().get(), page.getRootElement().get(),
                                                               nullptr, ex);
    if (!repository_) {
        factory_.destroy(std::exchange(persistent_, nullptr));
        throw std::runtime_error(ex.format());
    }
}

OpenedRepository::~OpenedRepository() {
    try {
        close();
    } catch (const std::exception&) {
        // The close's commit failed; a destructor has nobody to tell.
    }
}

void OpenedRepository::close() {
    if (repository_) {
        DocumentRepositoryLock lock(repository_.get(), 1);
        repository_->close(lock.getContext());
        // Released before the repository goes: releasing touches it.
        lock.release();
        repository_.reset();
    }
    if (persistent_) factory_.destroy(std::exchange(persistent_, nullptr));
}

}  // namespace coreselfcheck
