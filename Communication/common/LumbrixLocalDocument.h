// A document folder: "document.xml" naming the document's type, attributes and pages, plus one file per page.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LumbrixDocument.h"
#include "LumbrixLocalDocumentFile.h"
#include "ZeltrovaException.h"

namespace qmxml {
class XMLDocPtr;
}

class LumbrixLocalDocument : public LumbrixDocumentI {
public:
    // The document's folder and page files are opened through env.
    explicit LumbrixLocalDocument(qmdisk::Env* env) : env_(env) {}
    ~LumbrixLocalDocument() override = default;
    LumbrixLocalDocument(const LumbrixLocalDocument&) = delete;
    LumbrixLocalDocument& operator=(const LumbrixLocalDocument&) = delete;

    // Opens the folder once (not through a symbolic link), reads its "document.xml" and checks that every page
    // file is a regular file there; the pages are later opened in that same open folder. Null when it cannot: a
    // missing folder or a missing or malformed file quietly, any other refusal with its reason written to errors.
    static std::unique_ptr<LumbrixLocalDocument> load(qmdisk::Env* env, const Zeltrova::u8string& folder);
    static std::unique_ptr<LumbrixLocalDocument> load(qmdisk::Env* env, const Zeltrova::u8string& folder,
                                                      std::ostream& errors);

    const char* getId() override { return id_.c_str(); }
    const char* getVersion() override { return version_.c_str(); }
    const char* getServerVersion() override { return serverVersion_.c_str(); }
    const char* getType() override { return type_.c_str(); }
    int32_t getSendFlag() override { return sendFlag_; }
    void getAttributes(std::map<std::string, std::string>& attributes) override;
    void noteValue(int32_t) override {}
    uint32_t getPageCount() override { return static_cast<uint32_t>(pages_.size()); }
    LumbrixLocalDocumentFile* getPage(uint32_t index) override;
    // A page without a file, numbered page count + 1, appended.
    LumbrixLocalDocumentFile* addPage(const Zeltrova::u8string& identificator,
                                      const Zeltrova::u8string& mimeType) override;
    void setId(const char* id) override { id_ = id ? id : ""; }
    // The whole texts, a NUL included.
    void setId(const std::string& id) { id_ = id; }
    void setVersion(const std::string& version) { version_ = version; }
    void setServerVersion(const std::string& serverVersion) { serverVersion_ = serverVersion; }
    void setType(const char* type) override { type_ = type ? type : ""; }
    // The whole text, a NUL included (the C string above ends at one).
    void setType(const std::string& type) { type_ = type; }
    // Replaces the attributes by a copy of attributes; true.
    bool setAttributes(const std::map<std::string, std::string>& attributes) override;
    const Zeltrova::u8string& getFolder() override { return folder_; }
    void setFolder(const Zeltrova::u8string& folder) override { folder_ = folder; }
    // Writes the description file to path (page files are not touched); false when it cannot be written, also
    // when a field holds text that XML 1.0 cannot hold (the file that was there then stays).
    bool save(const Zeltrova::u8string& path) override;
    // The same, with the reason of a failure added to ex.
    bool save(const Zeltrova::u8string& path, ZeltrovaException& ex);
    // Writes the description file like save, and also what save leaves out that the file can hold and load reads
    // back: the id, version and server version (each as its "Document." entry, when not empty) and each page's
    // identifier (when not empty). False also when an ordinary attribute bears the name of one of those entries
    // (or of "Document.type"), which would replace the field on reading.
    bool saveComplete(const Zeltrova::u8string& path, ZeltrovaException& ex);
    // The bytes saveComplete would write to path, into text (path only names the file in a failure's reason);
    // false when saveComplete would fail.
    bool describeComplete(Zeltrova::u8string& text, const Zeltrova::u8string& path, ZeltrovaException& ex);
    // Why a field cannot go into the description file (it holds text that XML 1.0 cannot hold, or, for
    // saveComplete, an attribute bears a name the file keeps for the document's own fields), naming the field;
    // empty when every field can.
    std::string unwritableField(bool complete = false) const;

    void setSendFlag(int32_t flag) { sendFlag_ = flag; }
    void clearAttributes() { attributes_.clear(); }
    // Appends a page made elsewhere; the document owns it from now on.
    LumbrixLocalDocumentFile* appendPage(std::unique_ptr<LumbrixLocalDocumentFile> page);
    // Gives up the folder that load opened (once the document is sent): its pages can no longer be opened.
    void closeFolder();

private:
    bool readRoot(const Zeltrova::u8string& folder, xmlNodePtr root, ZeltrovaException& ex);
    bool readAttributes(xmlNodePtr node, ZeltrovaException& ex);
    bool readAttribute(xmlNodePtr node, ZeltrovaException& ex);
    bool readFiles(xmlNodePtr node, ZeltrovaException& ex);
    bool readFile(xmlNodePtr node, ZeltrovaException& ex);
    void storeAttribute(const std::string& name, const std::string& value);
    bool write(const Zeltrova::u8string& path, ZeltrovaException& ex, bool complete);
    // The description file's XML, in xml; false (a reason naming path in ex when there is one) when a field
    // cannot go into it.
    bool build(qmxml::XMLDocPtr& xml, const Zeltrova::u8string& path, ZeltrovaException& ex, bool complete);

    qmdisk::Env* env_;
    std::string id_, version_, serverVersion_, type_;
    int32_t sendFlag_ = 0;
    Zeltrova::u8string folder_;
    std::map<std::string, std::string> attributes_;
    std::vector<std::unique_ptr<LumbrixLocalDocumentFile>> pages_;
    std::shared_ptr<qmdisk::Folder> openFolder_;  // while loading: the folder the pages are checked and opened in
};
