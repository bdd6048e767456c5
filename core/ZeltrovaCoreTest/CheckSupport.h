// What the core's checks share, here and in the core's unit tests: the XML descriptions repositories are opened
// with, attribute and content helpers, and counting documents.
#pragma once

#include <cppunit/extensions/HelperMacros.h>

#include <cstdint>
#include <string>

#include "Attribute.h"
#include "DocumentRepository.h"
#include "Referenced.h"

namespace coreselfcheck {

// Page type "pokus" declaring "extension" and "creationtime".
extern const char kPageDescription[];
// "root" (ID with mask and size, TEST; docType, text, canCreate) and "TestDocument" inheriting it.
extern const char kDocumentDescription[];
// "Zeltrova.rootDocument" whose "Document.lock" stands inside an `Attributes` element (so it declares nothing).
extern const char kRootDescription[];
// "Zeltrova.unknownType" with "Zeltrova.originalDocumentType" inside an `Attributes` element.
extern const char kUnknownTypeDescription[];

// An attribute's value, "<absent>" when there is none.
std::string valueOf(AttributeAccess& object, const std::string& name);

// The number of documents a new iterator walks.
size_t countDocuments(DocumentRepository& repository, DocumentRepositoryTransaction* transaction);

// The whole content behind a page or view, read 10 bytes at a time, and checked against the size the reader
// reports; fails the check when it cannot be read.
template <class Source>
std::string readContent(DocumentRepositoryTransaction* transaction, Source& source) {
    ReferencedPtr<DataReaderI> reader;
    CPPUNIT_ASSERT(source.getDataReader(transaction, reader.getAssigmentAddress()));
    std::string content;
    char buffer[10];
    uint32_t got = 0;
    do {
        CPPUNIT_ASSERT(reader->read(buffer, sizeof buffer, got));
        content.append(buffer, got);
    } while (got > 0);
    int64_t size = -1;
    CPPUNIT_ASSERT(reader->getSize(size));
    CPPUNIT_ASSERT_EQUAL(static_cast<int64_t>(content.size()), size);
    return content;
}

// Replaces the content behind a page or view; fails the check when it cannot be written.
template <class Source>
void writeContent(DocumentRepositoryTransaction* transaction, Source& source, const std::string& content) {
    ReferencedPtr<DataWriterI> writer;
    CPPUNIT_ASSERT(source.getDataWriter(transaction, writer.getAssigmentAddress()));
    CPPUNIT_ASSERT(writer->write(content.data(), static_cast<uint32_t>(content.size())));
    CPPUNIT_ASSERT(writer->close());
}

}  // namespace coreselfcheck
