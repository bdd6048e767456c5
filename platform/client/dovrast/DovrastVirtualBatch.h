// Virtual batches of the archive exchange: documents of an identification job grouped under a name and packed
// into a zip as "batch-<n>/batch.xml" plus "batch-<n>/files/<stored file>".
#pragma once

#include <cstdint>
#include <vector>

#include "DistrIdentDocument.h"
#include "Referenced.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"
#include "ZeltrovaXULUtils.h"

// Told about every file that packing added.
class DovrastVirtualBatchPackProgress {
public:
    virtual void filePacked(const Zeltrova::u8string& path) = 0;

protected:
    ~DovrastVirtualBatchPackProgress() = default;
};

// Told how far an upload got; false asks it to stop.
class DovrastSendProgressI {
public:
    virtual bool sendProgress(uint32_t value, uint32_t total) = 0;

protected:
    ~DovrastSendProgressI() = default;
};

class DovrastVirtualBatch {
public:
    explicit DovrastVirtualBatch(const Zeltrova::u8string& name) : name(name) {}

    const Zeltrova::u8string& getName() const { return name; }
    // Adds a document (with a reference of the batch's own).
    void add(DistrIdentDocument* document) { documents.emplace_back(document); }
    const std::vector<ReferencedPtr<DistrIdentDocument>>& getDocuments() const { return documents; }
    // Gives every document of the batch the attribute name=value in the packed description (the documents
    // themselves stay unchanged).
    void addMainAttribute(const Zeltrova::u8string& attribute, const Zeltrova::u8string& value);
    // Bytes of the stored files of every version of every document, below jobFolder's "files/" (asked of env).
    uint64_t countSize(qmdisk::Env* env, const Zeltrova::u8string& jobFolder) const;
    // Adds the batch's description and stored files to zip under a free "batch-<n>/" folder; progress learns each
    // packed file. False with an entry in ex when a stored file is missing (asked of env) or cannot be added.
    bool pack(qmdisk::Env* env, const Zeltrova::u8string& jobFolder, nsIZipWriter* zip,
              DovrastVirtualBatchPackProgress* progress, ZeltrovaException& ex) const;
    // The batch description as packed.
    bool describe(Zeltrova::u8string& text) const;

private:
    Zeltrova::u8string name;
    std::vector<ReferencedPtr<DistrIdentDocument>> documents;
    std::vector<std::pair<Zeltrova::u8string, Zeltrova::u8string>> mainAttributes;
};
