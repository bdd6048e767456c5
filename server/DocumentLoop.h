// What a domain's document loop and its backups share: the result of a document's turn, the document in hand and
// the type of a package page.
#pragma once

#include <cstdint>

#include "ZeltrovaString.h"
#include "zcomCapture.h"

namespace ZeltrovaServer {

// The results of a document's turn in the loop (Domain::savePackagePages) and of its backup.
enum ProcessResult { kProcessed = 0, kResultMissingData = 1, kResultFailed = 2, kResultError = 3 };

// The document that the document loop works on, as the loop holds it: the first of the pending documents, its id,
// and the pending list (the next documents on it are backed up meanwhile).
struct LoopDocument {
    zcomIDocument* document = nullptr;
    int32_t id = 0;
    zcomIDocuments* pending = nullptr;
    int32_t pendingCount = 0;
};

// Whether a page's type is that of a package page (in any case).
bool isPackageType(Zeltrova::u8string type);

}  // namespace ZeltrovaServer
