/*
 * Reads a block of memory as a forward-only stream, either from a private copy or straight from
 * the caller's bytes. Without the copy flag those bytes must outlive the reader.
 */
#include "LumbrixReader.h"

#include <algorithm>
#include <cstring>
#include <string>

struct LumbrixReader {
    std::string copy;  // the bytes when the reader keeps its own copy
    const char* data = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
    uint32_t flags = 0;
    bool closed = false;
};

LumbrixReader* lumbrixMemoryReaderCreate(const void* data, uint32_t size, uint32_t flags) {
    if (!data && size != 0) return nullptr;
    auto* reader = new LumbrixReader();
    reader->flags = flags;
    reader->size = size;
    if (flags & LUMBRIX_READER_COPY) {
        reader->copy.assign(static_cast<const char*>(data), size);
        reader->data = reader->copy.data();
    } else {
        reader->data = static_cast<const char*>(data);
    }
    return reader;
}

uint64_t lumbrixReaderGetSize(const LumbrixReader* reader) { return reader ? reader->size : 0; }

int32_t lumbrixReaderRead(LumbrixReader* reader, void* buffer, uint32_t length) {
    if (!reader || reader->closed || (!buffer && length)) return -1;
    // Limited to what is left and to what the signed result can hold: with size 10 and position 8,
    // asking for 5 gives 2, and the next read gives 0.
    const uint64_t n = std::min<uint64_t>({length, reader->size - reader->position, INT32_MAX});
    if (n) std::memcpy(buffer, reader->data + reader->position, n);
    reader->position += n;
    return static_cast<int32_t>(n);
}

bool lumbrixReaderClose(LumbrixReader* reader) {
    if (!reader) return false;
    reader->closed = true;
    // With this flag the reader is gone after closing; without it, reads answer -1 and
    // lumbrixReaderDelete must still free it.
    if (reader->flags & LUMBRIX_READER_DELETE_ON_CLOSE) delete reader;
    return true;
}

void lumbrixReaderDelete(LumbrixReader* reader) { delete reader; }
