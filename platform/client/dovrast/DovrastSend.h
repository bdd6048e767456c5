// The commands of the scan web-service exchange (docs/scan-web-service.md): XML commands posted as text/xml and
// data commands posted as multipart/form-data, each with an XML answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <libxml/tree.h>

#include "DovrastVirtualBatch.h"
#include "Env.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

// A command whose request and answer are XML documents.
class DovrastSendCommand {
public:
    virtual ~DovrastSendCommand() = default;
    // Fills text with the request document.
    virtual void writeRequest(Zeltrova::u8string& text) const = 0;
    // Reads the server's answer; false with an entry in ex when it is not the expected answer.
    virtual bool processResponse(xmlNodePtr root, ZeltrovaException& ex) = 0;
};

// Asks the server for count values of the main attribute.
class DovrastSendAllocAttributes : public DovrastSendCommand {
public:
    DovrastSendAllocAttributes(const Zeltrova::u8string& user, const Zeltrova::u8string& info, int32_t count);
    void writeRequest(Zeltrova::u8string& text) const override;
    bool processResponse(xmlNodePtr root, ZeltrovaException& ex) override;
    // True when the server granted the request.
    bool isOk() const { return ok; }
    const std::vector<Zeltrova::u8string>& getAttributes() const { return values; }

private:
    Zeltrova::u8string user, info;
    int32_t count;
    bool ok = false;
    std::vector<Zeltrova::u8string> values;
};

// Opens a transfer of size bytes in blocks; the answer holds the transfer's handle.
class DovrastSendStartSending : public DovrastSendCommand {
public:
    DovrastSendStartSending(const Zeltrova::u8string& user, const Zeltrova::u8string& info, uint64_t size,
                            const Zeltrova::u8string& options);
    void writeRequest(Zeltrova::u8string& text) const override;
    bool processResponse(xmlNodePtr root, ZeltrovaException& ex) override;
    // 1 when the server refuses the transfer.
    int32_t getStatus() const { return status; }
    const Zeltrova::u8string& getHandle() const { return handle; }

private:
    Zeltrova::u8string user, info, options;
    uint64_t size;
    int32_t status = 1;
    Zeltrova::u8string handle;
};

// Asks how a transfer stands: 0 failed, 1 complete, 2 waiting for data, 3 unable to continue.
class DovrastSendSendStatus : public DovrastSendCommand {
public:
    explicit DovrastSendSendStatus(const Zeltrova::u8string& handle) : handle(handle) {}
    void writeRequest(Zeltrova::u8string& text) const override;
    bool processResponse(xmlNodePtr root, ZeltrovaException& ex) override;
    int32_t getStatus() const { return status; }

private:
    Zeltrova::u8string handle;
    int32_t status = -1;
};

// A command posted as multipart/form-data: text fields, then one part with bytes of a file, streamed.
class DovrastSendCommandDataHTTPRequest {
public:
    virtual ~DovrastSendCommandDataHTTPRequest();
    DovrastSendCommandDataHTTPRequest(const DovrastSendCommandDataHTTPRequest&) = delete;
    DovrastSendCommandDataHTTPRequest& operator=(const DovrastSendCommandDataHTTPRequest&) = delete;

    const std::string& getBoundary() const { return boundary; }
    // The whole body's size in bytes.
    uint64_t getRequestSize() const;
    // Fills buffer with the next bytes of the body; 0 at its end, -1 when the file cannot be read.
    ssize_t getRawData(char* buffer, size_t size);
    // Starts the body again from its first byte.
    void rewind();
    // Collects the answer; false when it grows beyond what an answer may be.
    bool receiveData(const char* data, size_t length);
    // Reads the collected answer; false with an entry in ex when it is not the expected answer.
    virtual bool processResponse(ZeltrovaException& ex) = 0;
    int32_t getStatus() const { return status; }

    static constexpr size_t kMaxAnswer = 1 << 20;

protected:
    // fields are (name, value) pairs; the file part carries length bytes of path from offset, read through env.
    // progress, when set, learns each step of the part as 10 + 87 * (progressBase + sent) / progressTotal of 100.
    DovrastSendCommandDataHTTPRequest(std::vector<std::pair<std::string, std::string>> fields, const char* partName,
                                      const char* partFileName, const char* partType, qmdisk::Env* env,
                                      std::string path,
                                      uint64_t offset, uint64_t length, DovrastSendProgressI* progress,
                                      uint64_t progressBase, uint64_t progressTotal);
    // For a command that holds only a status.
    explicit DovrastSendCommandDataHTTPRequest(int32_t status);
    // Parses the answer; the root element or null with an entry in ex.
    xmlNodePtr parseAnswer(const char* rootName, ZeltrovaException& ex);

    int32_t status = -1;
    xmlDocPtr answerDoc = nullptr;

private:
    std::string boundary;
    std::string head, tail;  // the body around the file bytes
    qmdisk::Env* env = nullptr;
    std::string path;
    uint64_t offset = 0, length = 0;
    DovrastSendProgressI* progress = nullptr;
    uint64_t progressBase = 0, progressTotal = 0;
    uint32_t lastReported = 0;
    uint64_t position = 0;  // bytes of the body handed out
    FILE* file = nullptr;
    std::string answer;
};

// Sends a whole zip: status 0 id collision, 2 failure, other values success.
class DovrastSendSendAllBatch : public DovrastSendCommandDataHTTPRequest {
public:
    DovrastSendSendAllBatch(const Zeltrova::u8string& user, const Zeltrova::u8string& info,
                            const Zeltrova::u8string& options, qmdisk::Env* env, const std::string& zipPath,
                            uint64_t zipSize, DovrastSendProgressI* progress);
    bool processResponse(ZeltrovaException& ex) override;
    const Zeltrova::u8string& getErrorMessage() const { return message; }

private:
    Zeltrova::u8string message;
};

// Sends one block of a transfer: status 0 not taken, 1 failed, 2 transfer complete, 3 block taken, 4 unable to
// continue.
class DovrastSendSendDataBlock : public DovrastSendCommandDataHTTPRequest {
public:
    DovrastSendSendDataBlock(const Zeltrova::u8string& handle, qmdisk::Env* env, const std::string& zipPath,
                             uint64_t offset, uint64_t length, uint64_t zipSize, DovrastSendProgressI* progress);
    // A block that carries only an outcome.
    explicit DovrastSendSendDataBlock(int32_t status) : DovrastSendCommandDataHTTPRequest(status) {}
    bool processResponse(ZeltrovaException& ex) override;
};
