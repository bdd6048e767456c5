// The document a QDX2 server connection is receiving, while its frames arrive: what it announced, what it holds,
// its spool files and the page being written. A refusal is remembered and answered at the document's end. Used by
// one thread at a time (its connection's, then the storing thread that ends it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Env.h"
#include "LumbrixServer.h"
#include "PageFlusher.h"

namespace lumbrix::server {

struct IncomingDocument {
    uint32_t id = 0;
    uint32_t announcedPages = 0;
    // What the document makes the server hold: its texts, and the bookkeeping of each attribute and page besides.
    uint64_t heldBytes = 0;
    LumbrixReceivedDocument document;
    std::unique_ptr<qmdisk::WritableFile> page;  // the page being received
    // Its received pages go to disk while the next ones arrive; the document is answered only once all are there.
    std::shared_ptr<PageFlusher::Tally> flushed = std::make_shared<PageFlusher::Tally>();
    std::string refusal;
    qmdisk::Env* env = nullptr;

    static constexpr uint64_t kStartSyncEvery = 512 * 1024;
    // A document that held this much gives its memory back to the system once it is let go.
    static constexpr uint64_t kGiveBackAfter = 1 << 20;

    // Closes the page being received and removes every page's spool file that is still there.
    ~IncomingDocument();
    // Takes bytes more into what the document holds; false, with the document refused and nothing taken, when that
    // would pass limit.
    bool hold(uint64_t bytes, uint64_t limit);
    // Refuses the document for why (the first reason stays). What arrives of a refused document is not kept, and
    // what it held is let go at once; its pages' spool files stay listed until they are removed.
    void refuse(const std::string& why);
};

// Ends a document; one that held much has its memory given back, which the allocator would keep for itself.
void letGo(std::unique_ptr<IncomingDocument>& document);

}  // namespace lumbrix::server
