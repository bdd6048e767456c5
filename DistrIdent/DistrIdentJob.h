// Identification jobs: a folder holding one document file per document, the documents' files below "files/",
// and the marker files "lock" (kept open while a job object holds the folder; a marker others can read, which
// keeps nobody out), "user" and "state".
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "DistrIdentDocument.h"
#include "Referenced.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

// What a job folder says about itself, read without opening the job. A snapshot.
class DistrIdentJobStatus : public qmbase::ReferencedObject {
public:
    virtual ~DistrIdentJobStatus() = default;
    virtual bool constantTrue() const { return true; }

    // Fills a new status of the folder at path, reading it through env; false when path is not an existing folder.
    static bool read(qmdisk::Env* env, const Zeltrova::u8string& path, ReferencedPtr<DistrIdentJobStatus>& status);

    Zeltrova::u8string id;        // the folder path with a trailing "/"
    Zeltrova::u8string name;      // the folder's leaf name
    Zeltrova::u8string path;      // the folder path with a trailing "/"
    Zeltrova::u8string lockTime;  // "YYYY-MM-DD HH:MM:SS" of the "lock" marker, empty without one
    Zeltrova::u8string user;      // text of the "user" file, empty without one
    int32_t state = 0;            // number in the "state" file, 0 without one
};

class DistrIdentJob : public qmbase::ReferencedObject {
public:
    using DocumentList = std::vector<ReferencedPtr<DistrIdentDocument>>;

    DistrIdentJob() = default;
    DistrIdentJob(const DistrIdentJob&) = delete;
    DistrIdentJob& operator=(const DistrIdentJob&) = delete;
    virtual ~DistrIdentJob() = default;

    // Keeps status (with a reference of its own), dropping the one held before.
    virtual void setStatus(DistrIdentJobStatus* status);
    // The status's id and path (empty without a status).
    virtual const Zeltrova::u8string& getId() const;
    virtual const Zeltrova::u8string& getPath() const;
    // Creates a new document at index (negative: at the end) and hands it over.
    virtual bool createDocument(int32_t index, ReferencedPtr<DistrIdentDocument>& document, ZeltrovaException& ex) = 0;
    virtual bool constantTrue() const = 0;

    // Puts document into the job at its index (negative: at the end), moving later documents up by one and
    // saving every document whose index changed.
    bool addDocument(DistrIdentDocument* document, ZeltrovaException& ex);
    // Appends the job's documents, in index order, to list.
    void getDocuments(DocumentList& list) const;
    const ReferencedPtr<DistrIdentJobStatus>& getStatus() const { return status; }
    // The status's path + "lock".
    std::string lockPath() const;

protected:
    // Appends documents (none null) read from the job's store, ordered by their stored indexes (those without one last,
    // equal ones as given), and numbers them on from the job's end; each document whose index changes is saved once,
    // leaving the folder sync to the caller; saved, when given, counts them.
    bool placeLoaded(const DocumentList& loaded, ZeltrovaException& ex, size_t* saved = nullptr);

    ReferencedPtr<DistrIdentJobStatus> status;
    DocumentList documents;
};

class DistrDiskIdentJob : public DistrIdentJob {
public:
    // Reads and writes the document files through env.
    explicit DistrDiskIdentJob(qmdisk::Env* fileEnv) : env(fileEnv) {}
    // Closes and removes the "lock" marker.
    ~DistrDiskIdentJob() override;

    // Sets the status, writes the folder's "lock" marker (a file that says the folder is in use; it excludes no
    // one) and loads every "doc-" file of the folder. The marker stays also when loading fails; documents loaded
    // before a failure stay in the job.
    bool load(DistrIdentJobStatus* status, ZeltrovaException& ex);
    bool createDocument(int32_t index, ReferencedPtr<DistrIdentDocument>& document, ZeltrovaException& ex) override;
    bool constantTrue() const override { return true; }

    // Made as a counted object.
    static DistrDiskIdentJob* create(qmdisk::Env* env);

private:
    // placeLoaded, then the folder synced once when a document was saved.
    bool placeAndSync(const DocumentList& loaded, ZeltrovaException& ex);

    qmdisk::Env* env;
    FILE* lockFile = nullptr;
};
