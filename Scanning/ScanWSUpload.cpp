// The batch upload of an export item: packs the batches into one temporary zip and sends it to the service
// whole or in blocks, with a status query before each retry of a block.
#include "ScanWSConnection.h"
#include "ScanWSItem.h"
#include "qmdisk.h"

using Zeltrova::u8string;

// Opens the connection before publishing it, so a failed open leaves the member untouched. The
// cancel flag is checked and the connection stored under one lock: a cancel flagged while open()
// was running is passed on to the new connection instead of being lost.
bool ScanWSItem::createSession(ZeltrovaException& ex) {
    auto made = std::make_unique<ScanWSConnection>(config(), timeLimit, answerDeadline);
    if (!made->open(ex)) return false;
    std::lock_guard<std::mutex> lock(stateMutex);
    if (cancelled) made->cancel();
    connection = std::move(made);
    return true;
}

// The order of steps matters: the session must exist before values can be requested, and the main
// attributes must be on the batches before these are packed. An already open connection is used
// again.
bool ScanWSItem::uploadBatches(const u8string& jobFolder, BatchSet& batches, ZeltrovaException& ex) {
    if (!connection && !createSession(ex)) {
        ZEX_ADD(ex, "Cannot create session");
        return false;
    }
    const u8string user = host->getName();
    if (config().getAttrMode() == ScanWSServiceConfig::AM_REQUEST && !requestMainAttributes(user, batches, ex)) {
        return false;
    }
    // Both ways of sending take the file by its path, so this holder has to stay in scope until
    // they return.
    qmdisk::AutoDeleteFile zipFile;
    if (!qmdisk::createTempFile(env, "zeltrova-dvb3-", ".zip", zipFile)) {
        ZEX_ADD(ex, "Failed to create temp file");
        return false;
    }
    uint64_t zipSize = 0;
    if (!packBatches(jobFolder, batches, zipFile.getPath(), zipSize, ex)) return false;
    // The block size is in KB; the product is taken in 32 bits, so absurd sizes wrap rather than overflow.
    const uint64_t blockLength = static_cast<uint32_t>(config().getBlockSize()) * 1024u;
    // A setting of 512 gives blocks of 524288 bytes. Zero sends the file whole, and so does
    // 4194304, whose product wraps to exactly 0.
    const bool sent = blockLength == 0 ? sendWholeBatch(user, "", zipFile.getPath(), zipSize, ex)
                                       : sendInBlocks(user, "", zipFile.getPath(), zipSize, blockLength, ex);
    if (!sent) {
        ZEX_ADD(ex, "Fail to send batches");
        return false;
    }
    return true;
}

bool ScanWSItem::requestMainAttributes(const u8string& user, BatchSet& batches, ZeltrovaException& ex) {
    std::vector<u8string> values;
    if (!allocateAttributes(user, "", values, static_cast<int>(batches.size()), ex)) {
        ZEX_ADD(ex, "Failed to allocate attributes");
        return false;
    }
    // Checked before any batch is changed, so a short answer leaves all of them without a new
    // attribute. Surplus values are ignored: of 5 values for 3 batches the first 3 are used.
    if (values.size() < batches.size()) {
        ZEX_ADD(ex, "The server allocated " + std::to_string(values.size()) + " values for " +
                        std::to_string(batches.size()) + " batches");
        ZEX_ADD(ex, "Failed to allocate attributes");
        return false;
    }
    // Values are paired with batches in the iteration order of the set.
    size_t i = 0;
    for (const auto& batch : batches) batch->addMainAttribute(config().getMainAttribute(), values[i++]);
    return true;
}

bool ScanWSItem::packBatches(const u8string& jobFolder, const BatchSet& batches, const std::string& zipPath,
                             uint64_t& zipSize, ZeltrovaException& ex) {
    nsCOMPtr<nsIZipWriter> zip;
    if (NS_FAILED(ZeltrovaXULUtils::createZipWriter(env, zipPath, getter_AddRefs(zip))) || !zip) {
        ZEX_ADD(ex, "Failed to create zip writer");
        return false;
    }
    // The sizes of all batches are added up before the first one is packed. Each is rounded down
    // to whole KB on its own, so 1500 bytes count as 1 and 1023 bytes as 0.
    for (const auto& batch : batches) totalKB += static_cast<uint32_t>(batch->countSize(env, jobFolder) >> 10);
    for (const auto& batch : batches) {
        if (!batch->pack(env, jobFolder, zip.get(), this, ex)) {
            zip->Close();
            ZEX_ADD(ex, "Failed to pack batch");
            return false;
        }
    }
    // A zip whose end could not be written (a full disk) is no zip: nothing of it is sent.
    if (NS_FAILED(zip->Close())) {
        ZEX_ADD(ex, "Cannot finish the zip file " + zipPath);
        ZEX_ADD(ex, "Failed to pack batch");
        return false;
    }
    // Measured only after Close(), because closing writes the end of the zip. This size is
    // announced to the server and sets where the last block ends, so it must be the final one.
    if (!qmdisk::getFileSize(env, zipPath, zipSize)) {
        ZEX_ADD(ex, "Cannot measure the zip file " + zipPath);
        ZEX_ADD(ex, "Failed to pack batch");
        return false;
    }
    return true;
}

// Sends the zip in one request. A false result comes either from the transport or from the answer:
// status 0 and status 2 are failures, with the server's own text used when there is one, and any
// other status counts as success.
bool ScanWSItem::sendWholeBatch(const u8string& user, const u8string& info, const std::string& zipPath,
                                uint64_t zipSize, ZeltrovaException& ex) {
    if (!connection) {
        ZEX_ADD(ex, "Cannot create session");
        return false;
    }
    DovrastSendSendAllBatch command(user, info, "", env, zipPath, zipSize, this);
    if (!connection->sendMultipart(command, this, ex)) {
        ZEX_ADD(ex, "Communication fail");
        return false;
    }
    switch (command.getStatus()) {
        case 0:
            ZEX_ADD(ex, command.getErrorMessage().empty() ? std::string("Id collision")
                                                          : "Id collision:" + command.getErrorMessage());
            return false;
        case 2:
            ZEX_ADD(ex, command.getErrorMessage().empty() ? std::string("Server return fail")
                                                          : std::string(command.getErrorMessage()));
            return false;
        default:
            return true;
    }
}

// Announces the total size, gets a handle and then sends the blocks in order under that handle.
// Only the server's status 2 ends the transfer as a success.
bool ScanWSItem::sendInBlocks(const u8string& user, const u8string& info, const std::string& zipPath,
                              uint64_t zipSize, uint64_t blockLength, ZeltrovaException& ex) {
    if (!connection) {
        ZEX_ADD(ex, "Cannot create session");
        return false;
    }
    DovrastSendStartSending start(user, info, zipSize, "");
    if (!connection->sendXmlCommand(start, ex)) return false;
    if (start.getStatus() == 1) {
        ZEX_ADD(ex, "Fail to get handle for sending");
        return false;
    }
    // Without this check the loop would send a block of length zero.
    if (zipSize == 0) {
        ZEX_ADD(ex, "The zip file is empty: there is nothing to send");
        return false;
    }
    uint64_t offset = 0;
    for (;;) {
        // With blocks of 1048576 bytes and a zip of 2500000, the offsets are 0, 1048576 and
        // 2097152, and the last block has 402848 bytes. The subtraction cannot wrap, since the
        // loop ends once offset reaches zipSize.
        const uint64_t length = std::min(blockLength, zipSize - offset);
        std::unique_ptr<DovrastSendSendDataBlock> block =
            sendBlock(start.getHandle(), offset, length, zipSize, zipPath, ex);
        if (!block) return false;
        // The status is copied out because the block is released before the next one is built.
        // Statuses other than 1, 2 and 4 mean that the loop moves on.
        const int32_t status = block->getStatus();
        block.reset();
        if (status == 2) return true;
        const std::string where = " at the block at offset " + std::to_string(offset);
        if (status == 1) {
            ZEX_ADD(ex, "The server failed the transfer" + where);
            return false;
        }
        if (status == 4) {
            ZEX_ADD(ex, "The server cannot continue the transfer" + where);
            return false;
        }
        offset += length;
        // Having sent all the bytes is not enough; the answer to the last block had to be 2.
        if (offset >= zipSize) {
            ZEX_ADD(ex, "Every block was sent, but the server did not confirm the end of the transfer");
            return false;
        }
    }
}

// Tries a block up to 3 times. Null means that no usable answer came; otherwise the result carries
// a nonzero status for sendInBlocks to judge. The connection must exist, which the caller has
// checked.
std::unique_ptr<DovrastSendSendDataBlock> ScanWSItem::sendBlock(const u8string& handle, uint64_t offset,
                                                                uint64_t length, uint64_t zipSize,
                                                                const std::string& zipPath, ZeltrovaException& ex) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A failed attempt does not tell whether the server took the block, since the answer alone
        // may have been lost. So each retry waits and then asks for the state of the transfer
        // instead of sending blindly.
        if (attempt > 0) {
            connection->pause(retryPause);
            std::unique_ptr<DovrastSendSendStatus> status = queryStatus(handle, 3);
            if (!status) {
                ZEX_ADD(ex, "Fail to get status of transmission");
                return nullptr;
            }
            // Status queries number their results differently from block answers, so they are
            // translated: 3 becomes 4, 1 becomes 2 and 0 becomes 1. The blocks made here are never
            // sent and only carry that status back.
            switch (status->getStatus()) {
                case 3:
                    ZEX_ADD(ex, "Unable to continue transmission");
                    return std::make_unique<DovrastSendSendDataBlock>(4);
                case 1: return std::make_unique<DovrastSendSendDataBlock>(2);
                case 0: return std::make_unique<DovrastSendSendDataBlock>(1);
                default: break;  // 2: the server waits for this block again, at its own offset
            }
        }
        auto block = std::make_unique<DovrastSendSendDataBlock>(handle, env, zipPath, offset, length, zipSize, this);
        // A transport failure and an answer of 0 both lead to the next attempt.
        if (connection->sendMultipart(*block, this, ex) && block->getStatus() != 0) return block;
    }
    ZEX_ADD(ex, "The server did not take the block at offset " + std::to_string(offset) + " in 3 attempts");
    return nullptr;
}

// Repeats the query at once, without a pause, until one gets through. Errors of single tries go
// into a local exception and are dropped; the caller reports the null result with one line.
std::unique_ptr<DovrastSendSendStatus> ScanWSItem::queryStatus(const u8string& handle, int tries) {
    for (int i = 0; i < tries; ++i) {
        auto status = std::make_unique<DovrastSendSendStatus>(handle);
        ZeltrovaException own;
        if (connection->sendXmlCommand(*status, own)) return status;
    }
    return nullptr;
}

// Appends to values and keeps what is already there. The number received is not compared with
// count here; requestMainAttributes does that.
bool ScanWSItem::allocateAttributes(const u8string& user, const u8string& info, std::vector<u8string>& values,
                                    int count, ZeltrovaException& ex) {
    if (!connection) {
        ZEX_ADD(ex, "Cannot create session");
        return false;
    }
    DovrastSendAllocAttributes command(user, info, count);
    if (!connection->sendXmlCommand(command, ex)) return false;
    if (!command.isOk()) {
        ZEX_ADD(ex, "Fail to allocate attributes, response is FAIL");
        return false;
    }
    values.insert(values.end(), command.getAttributes().begin(), command.getAttributes().end());
    return true;
}
