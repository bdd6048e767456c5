/*
 * Keeps the account of a document being received and cleans up after it. Passing the limit in hold
 * leads to refuse, which drops the contents but leaves the page list, since the destructor needs
 * its paths to remove the spool files.
 */
#include "IncomingDocument.h"

#include "FreedMemory.h"

namespace lumbrix::server {

IncomingDocument::~IncomingDocument() {
    if (page) page->close();
    for (const auto& p : document.pages) {
        if (env->exists(p.path)) env->removeFile(p.path);
    }
}

bool IncomingDocument::hold(uint64_t bytes, uint64_t limit) {
    // Subtracting avoids an overflowing sum: with limit 100 and 90 held, 10 fits and 11 does not.
    if (bytes <= limit && heldBytes <= limit - bytes) {
        heldBytes += bytes;
        return true;
    }
    refuse("the document's attributes and texts are too large: this server takes at most " + std::to_string(limit) +
           " bytes of them per document");
    return false;
}

void IncomingDocument::refuse(const std::string& why) {
    if (refusal.empty()) refusal = why;
    if (page) page->close();
    page.reset();
    document.attributes = {};
    for (LumbrixReceivedPage& p : document.pages) p.attributes = {};
}

void letGo(std::unique_ptr<IncomingDocument>& document) {
    // Read before reset destroys the document.
    const bool large = document && document->heldBytes >= IncomingDocument::kGiveBackAfter;
    document.reset();
    if (large) qmbase::giveBackFreedMemory();
}

}  // namespace lumbrix::server
