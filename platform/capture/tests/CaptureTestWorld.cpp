/*
 * Lays out the input folder of a capture simulation, starts applications on it and reads back the
 * files they leave. The writers fill domains/<name> with a domain.xml, inbox folders and fault
 * rules, and the journal and fault readers look at the same root later. The free functions go from
 * the application through domain, document manager and document list to documents and pages. They
 * check each step with CppUnit assertions, so a caller gets a usable reference or its test ends at
 * the failing call.
 */
#include "CaptureTestWorld.h"

#include "qmdisk.h"

namespace capture_test {

using zeltrova_test::readFile;
using zeltrova_test::writeFile;

// The attributes go into the element as they stand, so they must already be valid XML. An empty
// string gives a bare <Domain />.
void TestWorld::addDomain(const std::string& name, const std::string& attributes) {
    CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), path("domains/" + name)));
    writeFile(path("domains/" + name + "/domain.xml"), "<Domain " + attributes + "/>\n");
}

// Nothing is escaped on the way into document.xml, so names, values and MIME types must be free of
// XML special characters or come already escaped.
void TestWorld::addDocument(const std::string& domain, const std::string& folder,
                            const std::vector<std::pair<std::string, std::string>>& attributes,
                            const std::vector<TestPage>& pages) {
    const std::string dir = path("domains/" + domain + "/inbox/" + folder);
    CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), dir));
    std::string xml = "<?xml version=\"1.0\"?>\n<Document>\n <Attributes>\n";
    for (const auto& [name, value] : attributes) {
        xml += "  <Attribute name=\"" + name + "\" value=\"" + value + "\"/>\n";
    }
    xml += " </Attributes>\n <Files>\n";
    // Numbers start at 1 and follow the order of the vector. A page that is not present still
    // takes its number: with the second of three absent, the file lists 1, 2 and 3.
    int number = 1;
    for (const TestPage& page : pages) {
        xml += "  <File name=\"" + page.name + "\" mimeType=\"" + page.mimeType + "\" pageNumber=\"" +
               std::to_string(number++) + "\"/>\n";
        // An absent page stays listed in document.xml without a file on disk, which is how a test
        // sets up a missing page.
        if (page.present) writeFile(dir + "/" + page.name, page.content);
    }
    xml += " </Files>\n</Document>\n";
    writeFile(dir + "/document.xml", xml);
}

void TestWorld::writeFaults(const std::string& domain, const std::string& text) {
    writeFile(domain.empty() ? path("faults") : path("domains/" + domain + "/faults"), text);
}

// Chooses the path as writeFaults does, so a test reads the same file it wrote and can see which
// rules are left.
std::string TestWorld::readFaults(const std::string& domain) const {
    return readFile(domain.empty() ? path("faults") : path("domains/" + domain + "/faults"));
}

std::vector<std::string> TestWorld::journal() const {
    std::vector<std::string> lines;
    if (!qmdisk::fileExists(qmdisk::Env::Default(), path("journal"))) return lines;
    const std::string text = readFile(path("journal"));
    size_t start = 0;
    // Only text closed by a newline counts as a line, so an unfinished tail is dropped: "a\n\nb"
    // gives "a" and an empty line.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Reads the journal again on each call, so the result includes lines written since the last one.
// Matching is plain text, so a prefix without its closing tab also matches longer names that begin
// with it.
std::vector<std::string> TestWorld::journalLines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : journal()) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

// The environment is passed on as a bare pointer, so the caller must keep it alive as long as the
// application.
ReferencedPtr<zcomIApplication> TestWorld::start(qmdisk::Env* env) const {
    ReferencedPtr<zcomIApplication> app;
    CAPTURE_ASSERT_HR(S_OK, zcomCreateCaptureSimulation(root(), env, app.getAssigmentAddress()));
    return app;
}

ReferencedPtr<zcomIDomain> getDomain(zcomIApplication* app, const std::string& name) {
    ReferencedPtr<zcomIDispatch> domains;
    CAPTURE_ASSERT_HR(S_OK, app->domains(domains.getAssigmentAddress()));
    zcomVariant item;
    CAPTURE_ASSERT_HR(S_OK, query<zcomIDomains>(domains.get())->item(text(name), &item));
    // Checked before pdispVal is read, so an answer that is not an object fails here with its type
    // shown.
    CPPUNIT_ASSERT_EQUAL(VT_DISPATCH, item.vt());
    // The query takes a reference of its own, so the result stays valid when item goes away on
    // return.
    return query<zcomIDomain>(item.pdispVal());
}

ReferencedPtr<zcomIDomainConfiguration> getConfiguration(zcomIDomain* domain) {
    ReferencedPtr<zcomIDispatch> config;
    CAPTURE_ASSERT_HR(S_OK, domain->configuration(config.getAssigmentAddress()));
    return query<zcomIDomainConfiguration>(config.get());
}

// The component found by name is only a holder; the manager is what its object call returns.
ReferencedPtr<zcomIDocumentManagerComponent> getManager(zcomIDomain* domain) {
    ReferencedPtr<zcomIDispatch> components, object;
    CAPTURE_ASSERT_HR(S_OK, domain->components(components.getAssigmentAddress()));
    zcomVariant item;
    CAPTURE_ASSERT_HR(S_OK, query<zcomIComponents>(components.get())->item(text("DocumentManager"), &item));
    CPPUNIT_ASSERT_EQUAL(VT_DISPATCH, item.vt());
    CAPTURE_ASSERT_HR(S_OK, query<zcomIComponent>(item.pdispVal())->object(object.getAssigmentAddress()));
    return query<zcomIDocumentManagerComponent>(object.get());
}

ReferencedPtr<zcomIDocuments> getDocuments(zcomIDomain* domain) {
    ReferencedPtr<zcomIDispatch> documents;
    CAPTURE_ASSERT_HR(S_OK, getManager(domain)->documents(documents.getAssigmentAddress()));
    return query<zcomIDocuments>(documents.get());
}

// Indexes count from 0 and refer to the list as it is now, so the same index can give another
// document after a send.
ReferencedPtr<zcomIDocument> getItem(zcomIDocuments* documents, int32_t index) {
    zcomVariant item;
    CAPTURE_ASSERT_HR(S_OK, documents->item(zcomVariant::fromI4(index), &item));
    CPPUNIT_ASSERT_EQUAL(VT_DISPATCH, item.vt());
    return query<zcomIDocument>(item.pdispVal());
}

// This is an ordinary application call, so on the owning thread it also delivers a waiting send
// event.
uint32_t getId(zcomIDocument* document) {
    zcomVariant id;
    CAPTURE_ASSERT_HR(S_OK, document->id(&id));
    CPPUNIT_ASSERT_EQUAL(VT_UINT, id.vt());
    return id.uintVal();
}

std::vector<ReferencedPtr<zcomIPage>> getPages(zcomIDocument* document) {
    ReferencedPtr<zcomIDispatch> pages;
    ReferencedPtr<zcomIUnknown> unknown;
    CAPTURE_ASSERT_HR(S_OK, document->pages(pages.getAssigmentAddress()));
    CAPTURE_ASSERT_HR(S_OK, query<zcomIPages>(pages.get())->enumerator(unknown.getAssigmentAddress()));
    auto enumerator = query<zcomIEnumVARIANT>(unknown.get());
    std::vector<ReferencedPtr<zcomIPage>> out;
    zcomVariant item;
    uint32_t fetched = 0;
    // Fetches one page at a time. Each page is queried into out before the next round overwrites
    // item.
    while (enumerator->next(1, &item, &fetched) == S_OK) {
        CPPUNIT_ASSERT_EQUAL(1u, fetched);
        CPPUNIT_ASSERT_EQUAL(VT_DISPATCH, item.vt());
        out.push_back(query<zcomIPage>(item.pdispVal()));
    }
    // The last call must report nothing fetched: for two pages the values are 1, 1 and then 0. A
    // document without pages passes as well and gives an empty vector.
    CPPUNIT_ASSERT_EQUAL(0u, fetched);
    return out;
}

// Fetching also removes the error from the thread, so the text can be read once per failure.
std::string takeErrorText() {
    ReferencedPtr<zcomIErrorInfo> info;
    if (zcomGetErrorInfo(info.getAssigmentAddress()) != S_OK) return "";
    Zeltrova::u8string description;
    CAPTURE_ASSERT_HR(S_OK, info->getDescription(&description));
    return description;
}

zcomVariant text(const std::string& s) { return zcomVariant::fromText(s); }

// Each line gets its own newline, so an empty list gives "" while a list with one empty line gives
// "\n", and the two never compare equal.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

}  // namespace capture_test
