// The document and page interfaces through which the library reads what it sends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "ZeltrovaString.h"

struct LumbrixAttributes;

class LumbrixPageI {
public:
    virtual const char* getIdentificator() = 0;
    virtual const char* getMimeType() = 0;
    virtual int32_t getAuxNumber() = 0;
    virtual int32_t getState() = 0;
    virtual int32_t getPageNumber() = 0;
    virtual const char* getAuxText() = 0;
    virtual const char* getOrigName() = 0;
    // Opens the page's content for reading into *handle; false when it cannot be opened.
    virtual bool open(FILE** handle) = 0;
    // Reads up to length bytes; the count, 0 at the end, -1 for a null handle or a read error.
    virtual int32_t read(FILE* handle, void* buffer, uint32_t length) = 0;
    // Closes a handle from open; a null handle is ignored.
    virtual bool close(FILE* handle) = 0;
    // True when the page's content file is an existing regular file.
    virtual bool queryFile() = 0;
    virtual bool constantTrue() = 0;
    virtual int32_t constantZero1() = 0;
    virtual int32_t constantZero2() = 0;
    // Copies the page's attributes into list; the number copied.
    virtual int32_t copyAttributes(LumbrixAttributes* list) = 0;
    virtual ~LumbrixPageI() = default;
    virtual const Zeltrova::u8string& getPath() = 0;
};

class LumbrixDocumentI {
public:
    virtual const char* getId() = 0;
    virtual const char* getVersion() = 0;
    virtual const char* getServerVersion() = 0;
    virtual const char* getType() = 0;
    virtual int32_t getSendFlag() = 0;
    // Inserts the document's attributes into attributes; names already there keep their values.
    virtual void getAttributes(std::map<std::string, std::string>& attributes) = 0;
    // The library notes the server's receipt number here after an acknowledged send.
    virtual void noteValue(int32_t value) = 0;
    virtual uint32_t getPageCount() = 0;
    // The page at index, or null past the end.
    virtual LumbrixPageI* getPage(uint32_t index) = 0;
    virtual ~LumbrixDocumentI() = default;
    virtual LumbrixPageI* addPage(const Zeltrova::u8string& identificator, const Zeltrova::u8string& mimeType) = 0;
    virtual void setId(const char* id) = 0;
    virtual void setType(const char* type) = 0;
    virtual bool setAttributes(const std::map<std::string, std::string>& attributes) = 0;
    virtual const Zeltrova::u8string& getFolder() = 0;
    virtual void setFolder(const Zeltrova::u8string& folder) = 0;
    // Writes the document's description file to path.
    virtual bool save(const Zeltrova::u8string& path) = 0;
};
