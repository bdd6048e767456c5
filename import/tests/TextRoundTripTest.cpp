// Hostile and harmless texts in every text field that a received document's description file holds, sent to a
// running qdx2d: each arrives and reads back exactly, or is refused before the acknowledgement with its reason.
// None may be acknowledged and then be unreadable.
#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DocFeeder.h"
#include "Env.h"
#include "Lumbrix.h"
#include "LumbrixLocalDocument.h"
#include "ProgramRun.h"
#include "Qdx2dDaemon.h"
#include "TempDir.h"
#include "XmlTexts.h"
#include "qmdisk.h"

using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;
using zeltrova_test::XmlText;
using zeltrova_test::xmlTexts;

namespace {

enum Field { kType, kAttributeName, kAttributeValue, kMimeType, kOrigName };
const std::vector<std::pair<Field, const char*>> kFields = {{kType, "type"},
                                                            {kAttributeName, "attribute name"},
                                                            {kAttributeValue, "attribute value"},
                                                            {kMimeType, "MIME type"},
                                                            {kOrigName, "original name"}};

// The document interfaces hand type, MIME type and original name over as C strings, which end at a NUL: such a
// text cannot even leave the sender whole, so only the attribute map carries one.
bool carries(Field field, const std::string& text) {
    return text.find('\0') == std::string::npos || field == kAttributeName || field == kAttributeValue;
}

// What one case puts into the document.
struct Sent {
    std::string type = "invoice";
    std::map<std::string, std::string> attributes;
    std::string mimeType = "image/tiff";
    std::string origName = "scan.tif";

    Sent(Field field, const std::string& text, const std::string& caseId) {
        attributes["case"] = caseId;
        if (field == kType) type = text;
        if (field == kAttributeName) attributes[text] = "v";
        if (field == kAttributeValue) attributes["batch"] = text;
        if (field == kMimeType) mimeType = text;
        if (field == kOrigName) origName = text;
    }

    std::unique_ptr<LumbrixLocalDocument> document(const std::string& pageFile) const {
        auto document = std::make_unique<LumbrixLocalDocument>(qmdisk::Env::Default());
        document->setType(type.c_str());
        document->setAttributes(attributes);
        auto page = std::make_unique<LumbrixLocalDocumentFile>(qmdisk::Env::Default(), qmdisk::File(pageFile), "id",
                                                               mimeType, 1);
        page->setOrigName(origName);
        document->appendPage(std::move(page));
        return document;
    }

    // The description file as a writer that does not check would write it: the text put in raw.
    std::string rawDescription() const {
        std::string xml = "<?xml version=\"1.0\"?>\n<Document><Attributes><Attribute name=\"Document.type\" value=\"" +
                          type + "\"/>";
        for (const auto& [name, value] : attributes)
            xml += "<Attribute name=\"" + name + "\" value=\"" + value + "\"/>";
        return xml + "</Attributes><Files><File name=\"p.bin\" mimeType=\"" + mimeType + "\" origName=\"" + origName +
               "\" pageNumber=\"1\"/></Files></Document>\n";
    }

    // Compares what a stored folder reads back with what was sent; empty when equal.
    std::string differences(LumbrixLocalDocument& back) const {
        std::map<std::string, std::string> read;
        back.getAttributes(read);
        if (back.getType() != type) return "type differs";
        if (read != attributes) return "attributes differ";
        if (back.getPageCount() != 1) return "not one page";
        if (back.getPage(0)->getMimeType() != mimeType) return "MIME type differs";
        // An empty original name is replaced by the stored page's own name.
        if (!origName.empty() && back.getPage(0)->getOrigName() != origName) return "original name differs";
        if (readFile(back.getPage(0)->getPath()) != "page content") return "page content differs";
        return {};
    }
};

const std::string kPassword = "Rt7-secret-Lm";

// A running qdx2d in a scratch folder of its own (a base, so that the folder is there first and goes last).
struct Scratch {
    TempDir dir;
};
class Daemon : private Scratch, public qdx2d::Daemon {
public:
    Daemon() : qdx2d::Daemon(qmdisk::Env::Default(), QDX2D_PROGRAM, dir.path(), {{"scanner", kPassword}}) {
        std::string error;
        const bool started = start(&error);
        CPPUNIT_ASSERT_MESSAGE(error, started);
    }
    std::string connection() const { return qdx2d::Daemon::connection("scanner", kPassword); }
};

// Loads a stored folder; null (with the reason in printed) when it cannot be read back.
std::unique_ptr<LumbrixLocalDocument> loadStored(const std::string& folder, std::string& printed) {
    std::ostringstream errors;
    auto document = LumbrixLocalDocument::load(qmdisk::Env::Default(), folder, errors);
    printed = errors.str();
    return document;
}

}  // namespace

class TextRoundTripTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TextRoundTripTest);
    CPPUNIT_TEST(testSentOverTheWire);
    CPPUNIT_TEST(testSentByDocfeeder);
    CPPUNIT_TEST_SUITE_END();

public:
    // Any sender on the wire (this is what a client of its own could send): the library takes every text.
    void testSentOverTheWire() {
        Daemon daemon;
        TempDir source;
        writeFile(source.file("p.bin"), "page content");
        LumbrixHandle handle = nullptr;
        CPPUNIT_ASSERT_EQUAL(0, lumbrixInit(daemon.connection().c_str(), nullptr, nullptr, nullptr, &handle));
        std::unique_ptr<LumbrixConnection, int32_t (*)(LumbrixHandle)> closer(handle, lumbrixClose);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSetState(handle, LUMBRIX_STATE_ACTIVE));

        int caseNumber = 0;
        for (const XmlText& t : xmlTexts()) {
            for (const auto& [field, fieldName] : kFields) {
                if (!carries(field, t.text)) continue;
                const std::string label = std::string(t.label) + " in the " + fieldName;
                const Sent sent(field, t.text, std::to_string(++caseNumber));
                auto document = sent.document(source.file("p.bin"));
                const std::vector<std::string> before = daemon.folders();
                LumbrixDocumentSendStatus* status = lumbrixDocumentSendStatusCreate(document.get());
                const int32_t result = lumbrixSend(handle, document.get(), status);
                const std::string detail =
                    lumbrixDocumentSendStatusGetDetail(status) ? lumbrixDocumentSendStatusGetDetail(status) : "";
                const int32_t state = lumbrixDocumentSendStatusGetState(status);
                lumbrixDocumentSendStatusDelete(status);
                const std::vector<std::string> after = daemon.folders();

                if (result != 0) {
                    CPPUNIT_ASSERT_MESSAGE(label + ": refused although XML holds it: " + detail,
                                           t.kind != XmlText::kFine);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, int32_t(LUMBRIX_DOCUMENT_FAILED), state);
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + detail,
                                           detail.find("XML 1.0 cannot hold") != std::string::npos);
                    CPPUNIT_ASSERT_MESSAGE(label + ": stored although refused", before == after);
                    continue;
                }
                // Acknowledged: it must be there and read back exactly.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, before.size() + 1, after.size());
                std::string newest;
                for (const std::string& name : after)
                    if (std::find(before.begin(), before.end(), name) == before.end()) newest = name;
                std::string printed;
                auto back = loadStored(daemon.output(newest), printed);
                CPPUNIT_ASSERT_MESSAGE(label + ": acknowledged but unreadable " + printed, back != nullptr);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(), sent.differences(*back));
            }
        }
        CPPUNIT_ASSERT(daemon.leftInWork().empty());
    }

    // docfeeder over a drop folder: folders written by the document folder writer arrive exactly; a description
    // file holding a text that XML cannot hold (written raw, as by a writer that does not check) is not read, so
    // docfeeder names it and sends nothing of it. Such a folder stops a run over a drop folder, so each is given to
    // docfeeder on its own.
    void testSentByDocfeeder() {
        Daemon daemon;
        TempDir work;
        const std::string drop = work.file("drop");
        std::map<std::string, Sent> expected;  // by case id: the folders that must arrive
        std::vector<std::string> refused;      // folders that docfeeder must name
        int caseNumber = 0;
        for (const XmlText& t : xmlTexts()) {
            for (const auto& [field, fieldName] : kFields) {
                const std::string id = std::to_string(++caseNumber);
                const std::string folder = (t.kind == XmlText::kFine ? drop : work.file("refused")) + "/case" +
                                           std::string(3 - std::min<size_t>(3, id.size()), '0') + id;
                const std::string label = std::string(t.label) + " in the " + fieldName;
                CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), folder));
                writeFile(folder + "/p.bin", "page content");
                Sent sent(field, t.text, id);
                if (t.kind == XmlText::kFine) {
                    CPPUNIT_ASSERT_MESSAGE(label, sent.document(folder + "/p.bin")->save(folder + "/document.xml"));
                    // docfeeder drops attributes without a name before sending.
                    sent.attributes.erase("");
                    expected.emplace(id, sent);
                } else {
                    writeFile(folder + "/document.xml", sent.rawDescription());
                    refused.push_back(folder);
                }
            }
        }
        const std::string connection = daemon.connection();
        const zeltrova_test::ProgramRun run = zeltrova_test::runProgram(work, {DOCFEEDER_PROGRAM, connection, drop, "-d"});
        CPPUNIT_ASSERT_EQUAL_MESSAGE(run.err, 0, run.exitCode);
        for (const std::string& folder : refused) {
            const std::vector<const char*> argv = {"docfeeder", connection.c_str(), folder.c_str()};
            std::ostringstream out, err;
            docfeeder::DocFeeder feeder(qmdisk::Env::Default(), out, err);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(folder, 0, feeder.run(static_cast<int>(argv.size()), argv.data()));
            CPPUNIT_ASSERT_MESSAGE(folder + ": " + err.str(),
                                   err.str().ends_with("Cannot read document, path: " + folder + "\n"));
        }

        const std::vector<std::string> stored = daemon.folders();
        CPPUNIT_ASSERT_EQUAL_MESSAGE(run.err, expected.size(), stored.size());
        for (const std::string& name : stored) {
            std::string printed;
            auto back = loadStored(daemon.output(name), printed);
            CPPUNIT_ASSERT_MESSAGE(name + ": acknowledged but unreadable " + printed, back != nullptr);
            std::map<std::string, std::string> attributes;
            back->getAttributes(attributes);
            const auto it = expected.find(attributes["case"]);
            CPPUNIT_ASSERT_MESSAGE(name, it != expected.end());
            CPPUNIT_ASSERT_EQUAL_MESSAGE("case " + it->first, std::string(), it->second.differences(*back));
            expected.erase(it);
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TextRoundTripTest);
