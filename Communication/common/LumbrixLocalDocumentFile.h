// One page of a document folder: its content file, MIME type, page number and attributes.
#pragma once

#include <cstdint>
#include <memory>

#include "Env.h"
#include "LumbrixAttributes.h"
#include "LumbrixDocument.h"
#include "qmdisk.h"

class LumbrixLocalDocumentFile : public LumbrixPageI {
public:
    // origName starts as the file's leaf name; state and aux number start at 0; the attribute list empty. The
    // file is opened and asked about through env.
    LumbrixLocalDocumentFile(qmdisk::Env* env, const qmdisk::File& file, const Zeltrova::u8string& identificator,
                             const Zeltrova::u8string& mimeType, int32_t pageNumber);
    // A page whose file is the entry named as file's leaf name in folder, an open folder that file's path names:
    // the file is always opened there, whatever has become of the path since.
    LumbrixLocalDocumentFile(qmdisk::Env* env, std::shared_ptr<qmdisk::Folder> folder, const qmdisk::File& file,
                             const Zeltrova::u8string& identificator, const Zeltrova::u8string& mimeType,
                             int32_t pageNumber);
    ~LumbrixLocalDocumentFile() override = default;
    LumbrixLocalDocumentFile(const LumbrixLocalDocumentFile&) = delete;
    LumbrixLocalDocumentFile& operator=(const LumbrixLocalDocumentFile&) = delete;

    const char* getIdentificator() override { return identificator_.c_str(); }
    const char* getMimeType() override { return mimeType_.c_str(); }
    int32_t getAuxNumber() override { return auxNumber_; }
    int32_t getState() override { return state_; }
    int32_t getPageNumber() override { return pageNumber_; }
    const char* getAuxText() override { return auxText_.c_str(); }
    const char* getOrigName() override { return origName_.c_str(); }
    // Opens the page file in mode "rb"; a symbolic link is not followed, and in a page's open folder only a
    // regular file is opened, without waiting on a FIFO.
    bool open(FILE** handle) override;
    int32_t read(FILE* handle, void* buffer, uint32_t length) override;
    bool close(FILE* handle) override;
    // True when the page file is a regular file (in the page's open folder, when it has one).
    bool queryFile() override;
    bool constantTrue() override { return true; }
    int32_t constantZero1() override { return 0; }
    int32_t constantZero2() override { return 0; }
    // Copies the page's attributes into list; the number copied.
    int32_t copyAttributes(LumbrixAttributes* list) override;
    const Zeltrova::u8string& getPath() override { return path_; }

    // The whole texts (the C strings above end at a NUL that the text may hold).
    const Zeltrova::u8string& identificator() const { return identificator_; }
    const Zeltrova::u8string& mimeType() const { return mimeType_; }
    const Zeltrova::u8string& origName() const { return origName_; }

    void setState(int32_t state) { state_ = state; }
    // Sets one page attribute.
    void setAttribute(const Zeltrova::u8string& name, const Zeltrova::u8string& value);
    // Points the page at another content file (by its path; the open folder, if any, is given up).
    void setFilePath(const Zeltrova::u8string& path);
    // Gives up the open folder: the page file can no longer be opened.
    void closeFolder();
    // Replaces the page's name of origin.
    void setOrigName(const Zeltrova::u8string& origName) { origName_ = origName; }

private:
    qmdisk::Env* env_;
    std::shared_ptr<qmdisk::Folder> folder_;  // null: the file is opened by its path
    bool folderClosed_ = false;
    qmdisk::File file_;
    Zeltrova::u8string path_;  // file_'s path, as getPath hands it out
    Zeltrova::u8string mimeType_, identificator_, auxText_, origName_;
    int32_t pageNumber_;
    int32_t state_ = 0;
    int32_t auxNumber_ = 0;
    std::unique_ptr<LumbrixAttributes, void (*)(LumbrixAttributes*)> attributes_;
};
