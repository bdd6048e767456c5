// Identification documents: named attributes plus files with stored versions, one XML file per document in its
// job folder ("doc-<time>.<n>.xml"); the files' contents lie in the job's "files/" folder.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Env.h"
#include "Referenced.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

class DistrIdentFile;

// One stored version of a file.
struct FileVersion {
    DistrIdentFile* file = nullptr;  // the owner
    Zeltrova::pstring name;          // file name inside the owner's folder
    Zeltrova::u8string description;
    Zeltrova::u8string mimeType;
};

// A file of a document: its stored versions and the current one.
class DistrIdentFile {
public:
    DistrIdentFile() = default;
    DistrIdentFile(const DistrIdentFile&) = delete;
    DistrIdentFile& operator=(const DistrIdentFile&) = delete;
    // Drops the version records; the stored files stay.
    ~DistrIdentFile() = default;

    // Reads a "File" element with its "Version" children; null with an entry in ex when an attribute is missing
    // or a name is not a plain file name.
    static std::unique_ptr<DistrIdentFile> read(xmlNodePtr node, ZeltrovaException& ex);
    // Fills a "File" element: the current version's name and type, one "Version" child per version. False when
    // there is no current version or a node or property cannot be made.
    bool save(xmlNodePtr node) const;

    const Zeltrova::pstring& getFolder() const { return folder; }
    // The folder with a trailing "/".
    void setFolder(const Zeltrova::pstring& value);
    // Appends a version and answers it.
    FileVersion* addVersion(const Zeltrova::pstring& name, const Zeltrova::u8string& mimeType,
                            const Zeltrova::u8string& description);
    // Destroys the version; the current version becomes none when it was that one.
    void removeVersion(FileVersion* version);
    const std::vector<std::unique_ptr<FileVersion>>& getVersions() const { return versions; }
    FileVersion* getCurrent() const { return current; }
    void setCurrent(FileVersion* version) { current = version; }
    // The stored file of a version (folder + name); empty when the name is not a plain file name.
    std::string storedPath(const FileVersion& version) const;
    // Deletes the stored file of every version through env and drops the version records.
    void deleteStoredFiles(qmdisk::Env* env);

private:
    Zeltrova::pstring folder;
    std::vector<std::unique_ptr<FileVersion>> versions;
    FileVersion* current = nullptr;
};

class DistrIdentDocument;

// Told when a document changed (its index, after a save).
class DistrIdentDocumentObserver {
public:
    virtual void documentChanged(DistrIdentDocument* document) = 0;

protected:
    ~DistrIdentDocumentObserver() = default;
};

class DistrIdentDocument : public qmbase::ReferencedObject {
public:
    using Attributes = std::map<Zeltrova::u8string, Zeltrova::u8string>;
    using Files = std::vector<std::unique_ptr<DistrIdentFile>>;

    DistrIdentDocument() = default;
    DistrIdentDocument(const DistrIdentDocument&) = delete;
    DistrIdentDocument& operator=(const DistrIdentDocument&) = delete;
    // Drops the file entries; stored files and the document file stay.
    virtual ~DistrIdentDocument() = default;

    virtual bool constantTrue() const { return true; }
    virtual bool constantTrue2() const { return true; }
    // Observers are not owned; one may be added twice.
    virtual void addObserver(DistrIdentDocumentObserver* observer);
    // Removes the first occurrence; nothing when absent.
    virtual void removeObserver(DistrIdentDocumentObserver* observer);
    virtual void notifyObservers();
    virtual void setIndex(int32_t value) { index = value; }
    // Writes the document file.
    virtual bool save(ZeltrovaException& ex) = 0;
    // Writes the document file as save does, but leaves making its name durable to the caller, who saves many
    // documents of one folder and then syncs the folder once.
    virtual bool saveLeavingFolderSync(ZeltrovaException& ex) { return save(ex); }
    // Removes the stored files of every version and the document file; always true.
    virtual bool remove() = 0;

    int32_t getKind() const { return kind; }
    const Zeltrova::u8string& getLabel() const { return label; }
    int32_t getIndex() const { return index; }
    // The folder of the document file, with a trailing "/".
    const Zeltrova::pstring& getFolder() const { return folder; }

    // Read and changed directly by the document's users; saved by save.
    Attributes attributes;
    Files files;

protected:
    int32_t kind = 2;
    Zeltrova::u8string label;
    int32_t index = -1;
    std::vector<DistrIdentDocumentObserver*> observers;
    Zeltrova::pstring folder;
};

class DistrDiskIdentDocument : public DistrIdentDocument {
public:
    // A document of folder (given a trailing "/") stored at filePath, read and written through env; empty until
    // read.
    DistrDiskIdentDocument(const Zeltrova::pstring& folder, const Zeltrova::u8string& filePath,
                           qmdisk::Env* env);
    ~DistrDiskIdentDocument() override = default;

    // Reads the document file into this document. False with entries in ex when it is not a document file.
    bool read(ZeltrovaException& ex);
    // Writes the document file, replacing the old one only once the new one is complete.
    bool save(ZeltrovaException& ex) override;
    bool saveLeavingFolderSync(ZeltrovaException& ex) override;
    bool remove() override;

    const Zeltrova::u8string& getFilePath() const { return filePath; }

    // Creates and reads the document stored at path (its folder is the path's folder).
    static bool load(const Zeltrova::u8string& path, ReferencedPtr<DistrDiskIdentDocument>& document,
                     ZeltrovaException& ex, qmdisk::Env* env);
    // Creates an empty document under a new name "doc-<seconds>.<n>.xml" in folder and saves it.
    static bool createNew(const Zeltrova::pstring& folder, ReferencedPtr<DistrDiskIdentDocument>& document,
                          ZeltrovaException& ex, qmdisk::Env* env);

    // Made as a counted object.
    static DistrDiskIdentDocument* create(const Zeltrova::pstring& folder, const Zeltrova::u8string& filePath,
                                          qmdisk::Env* env);

private:
    bool write(ZeltrovaException& ex, bool syncFolder);
    bool readFiles(xmlNodePtr filesNode, ZeltrovaException& ex);

    Zeltrova::u8string filePath;
    qmdisk::Env* env;
};
