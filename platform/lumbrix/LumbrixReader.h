// Readers: a source of bytes that the library reads from front to back.
#pragma once

#include <cstdint>

struct LumbrixReader;

enum LumbrixReaderFlags : uint32_t {
    LUMBRIX_READER_COPY = 1,             // the reader keeps a copy of the bytes; else the caller keeps them alive
    LUMBRIX_READER_DELETE_ON_CLOSE = 2,  // closing the reader also deletes it
};

// A reader over size bytes at data. Null when data is null and size is not 0.
LumbrixReader* lumbrixMemoryReaderCreate(const void* data, uint32_t size, uint32_t flags);
// Total bytes the reader holds.
uint64_t lumbrixReaderGetSize(const LumbrixReader* reader);
// Reads up to length bytes into buffer; the count (0 at the end), -1 when closed or null.
int32_t lumbrixReaderRead(LumbrixReader* reader, void* buffer, uint32_t length);
// Closes the reader (deleting it with LUMBRIX_READER_DELETE_ON_CLOSE); true unless reader is null.
bool lumbrixReaderClose(LumbrixReader* reader);
// Deletes a reader that is not deleted on close.
void lumbrixReaderDelete(LumbrixReader* reader);
