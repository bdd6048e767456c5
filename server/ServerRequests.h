// The web interface's requests that run on the Processor's thread.
#pragma once

#include <cstdint>

#include "Domain.h"
#include "Processor.h"
#include "ZeltrovaException.h"

namespace ZeltrovaServer {

// The domain keeps the application's unsigned 32-bit ids in int32_t, bit for bit.

// Removes one pending document of a domain. failed stays true when the request never runs.
class ZeltrovaServerModule_DeleteDocument : public Processor::WorkRequest {
public:
    ZeltrovaServerModule_DeleteDocument(Domain* domain, uint32_t id) : domain_(domain), id_(static_cast<int32_t>(id)) {}
    void execute() override { failed = !domain_->deleteDocument(id_, error); }

    bool failed = true;
    ZeltrovaException error;

private:
    Domain* domain_;
    int32_t id_;
};

// Reads the attributes of one pending document of a domain. failed stays true when the request never runs.
class ZeltrovaServerModule_GetDocumentInfo : public Processor::WorkRequest {
public:
    ZeltrovaServerModule_GetDocumentInfo(Domain* domain, uint32_t id)
        : domain_(domain), id_(static_cast<int32_t>(id)) {}
    void execute() override { failed = !domain_->getDocumentInfo(id_, info, error); }

    bool failed = true;
    ZeltrovaException error;
    DocumentInfo info;

private:
    Domain* domain_;
    int32_t id_;
};

}  // namespace ZeltrovaServer
