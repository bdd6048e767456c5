// Received documents: arrival order, attributes, pages, saving and removing.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>

#include "CaptureFiles.h"
#include "CaptureTestWorld.h"
#include "TempDir.h"
#include "XmlTexts.h"
#include "qmdisk.h"

using namespace capture_test;

// The tests write received documents as folders below domains/alpha/inbox and read them back
// through the application's objects. The folders are looked at again while the application runs,
// so several tests change files between two calls on the same object.
class CaptureInboxTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CaptureInboxTest);
    CPPUNIT_TEST(pendingDocumentsComeInIdOrder);
    CPPUNIT_TEST(hiddenFolderIsSeenOnlyOnceRenamed);
    CPPUNIT_TEST(attributesComeAsRowsOfNameAndValue);
    CPPUNIT_TEST(pageTypesAndValidityFollowTheFiles);
    CPPUNIT_TEST(saveAsCopiesThePageWithItsExtension);
    CPPUNIT_TEST(failingPageCallsLeaveErrorInformation);
    CPPUNIT_TEST(getDocumentAndRemove);
    CPPUNIT_TEST(worldFilesThatDeclareADocumentTypeAreRefused);
    CPPUNIT_TEST_SUITE_END();

public:
    // Every test starts with domain alpha and an empty inbox, and adds its documents before or
    // after starting the application.
    void setUp() override {
        world_ = std::make_unique<TestWorld>();
        world_->addDomain("alpha");
    }
    void tearDown() override { world_.reset(); }

    // Ids are ordered as numbers, giving 2, 9, 10 where text order would put 10 first. Three names
    // do not count as ids: "007" has leading zeros, "notes" is no number, and 4294967296 is 2^32,
    // one more than 32 bits can hold.
    void pendingDocumentsComeInIdOrder() {
        for (const char* folder : {"10", "9", "2", "007", "notes", "4294967296"}) {
            world_->addDocument("alpha", folder, {}, {});
        }
        // A folder without document.xml is not a document yet.
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), world_->path("domains/alpha/inbox/5")));
        auto app = world_->start();
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());
        zcomVariant count;
        CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
        // The type is checked first, because lVal is meaningful only for a variant that holds a
        // VT_I4.
        CPPUNIT_ASSERT_EQUAL(VT_I4, count.vt());
        CPPUNIT_ASSERT_EQUAL(3, count.lVal());
        CPPUNIT_ASSERT_EQUAL(2u, getId(getItem(documents.get(), 0).get()));
        CPPUNIT_ASSERT_EQUAL(9u, getId(getItem(documents.get(), 1).get()));
        CPPUNIT_ASSERT_EQUAL(10u, getId(getItem(documents.get(), 2).get()));
        zcomVariant item;
        // Items count from 0, so with three documents 2 is the last index and 3 is refused. The
        // output then stays empty.
        CAPTURE_ASSERT_HR(DISP_E_BADINDEX, documents->item(zcomVariant::fromI4(3), &item));
        CPPUNIT_ASSERT_EQUAL(VT_EMPTY, item.vt());
    }

    // A folder whose name starts with a dot is not a document yet. It can be filled under that
    // name and renamed when complete, so that readers see it appear with all its files at once.
    void hiddenFolderIsSeenOnlyOnceRenamed() {
        world_->addDocument("alpha", "3", {}, {});
        world_->addDocument("alpha", ".1", {}, {});
        auto app = world_->start();
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());
        zcomVariant count;
        CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
        CPPUNIT_ASSERT_EQUAL(1, count.lVal());
        CPPUNIT_ASSERT(qmdisk::Env::Default()->renameFile(world_->path("domains/alpha/inbox/.1"),
                                                          world_->path("domains/alpha/inbox/1")));
        CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
        // The same collection object sees the new folder without being fetched again.
        CPPUNIT_ASSERT_EQUAL(2, count.lVal());
        // Document 1 now comes before document 3, which moves from index 0 to index 1. An index is
        // therefore good only until the next arrival, while an id stays the same.
        CPPUNIT_ASSERT_EQUAL(1u, getId(getItem(documents.get(), 0).get()));
    }

    void attributesComeAsRowsOfNameAndValue() {
        world_->addDocument("alpha", "1", {{"Document.type", "invoice"}, {"Customer", "Miller"}, {"Customer", "Ott"}},
                            {});
        world_->addDocument("alpha", "2", {}, {});
        auto app = world_->start();
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());

        const zcomVariant values = attributeValues(getItem(documents.get(), 0).get());
        // The cast is needed because joining the two flags gives another type than vt() returns,
        // and CPPUNIT_ASSERT_EQUAL wants one type on both sides.
        CPPUNIT_ASSERT_EQUAL(static_cast<VARTYPE>(VT_ARRAY | VT_VARIANT), values.vt());
        // Borrowed from values, which owns the array and has to live as long as it is read.
        const zcomSafeArray* array = values.parray();
        CPPUNIT_ASSERT_EQUAL(2u, array->getDim());
        // Started at -1, so a lower bound that was never written is not mistaken for 0.
        int32_t lower = -1, upper = -1;
        CAPTURE_ASSERT_HR(S_OK, array->getLBound(1, &lower));
        CAPTURE_ASSERT_HR(S_OK, array->getUBound(1, &upper));
        CPPUNIT_ASSERT_EQUAL(0, lower);
        // Bounds are inclusive, so three attributes give rows 0 to 2, or 2 - 0 + 1 = 3.
        CPPUNIT_ASSERT_EQUAL(2, upper);
        // Dimensions are numbered from 1: the first is the row, the second the column, with the
        // name in column 0 and the value in column 1.
        CAPTURE_ASSERT_HR(S_OK, array->getUBound(2, &upper));
        CPPUNIT_ASSERT_EQUAL(1, upper);
        CAPTURE_ASSERT_HR(DISP_E_BADINDEX, array->getUBound(3, &upper));
        // Rows in file order, a repeated name included.
        const char* const expected[3][2] = {{"Document.type", "invoice"}, {"Customer", "Miller"}, {"Customer", "Ott"}};
        for (int32_t row = 0; row < 3; ++row) {
            for (int32_t column = 0; column < 2; ++column) {
                // One index for each dimension, row first. Swapping them would ask for row 0 or 1
                // with a column of up to 2.
                const int32_t at[2] = {row, column};
                zcomVariant cell;
                CAPTURE_ASSERT_HR(S_OK, array->getElement(at, &cell));
                CPPUNIT_ASSERT_EQUAL(VT_BSTR, cell.vt());
                CPPUNIT_ASSERT_EQUAL(std::string(expected[row][column]), static_cast<std::string>(cell.bstrVal()));
            }
        }
        // Row 3 is one past the upper bound 2, and reading it has to fail.
        const int32_t outside[2] = {3, 0};
        zcomVariant cell;
        CAPTURE_ASSERT_HR(DISP_E_BADINDEX, array->getElement(outside, &cell));

        // No attributes: an empty row dimension, so walking from lower to upper bound visits nothing.
        const zcomVariant none = attributeValues(getItem(documents.get(), 1).get());
        CAPTURE_ASSERT_HR(S_OK, none.parray()->getUBound(1, &upper));
        CPPUNIT_ASSERT_EQUAL(-1, upper);
    }

    void pageTypesAndValidityFollowTheFiles() {
        world_->addDocument("alpha", "1", {},
                            {{"scan.pdf", "application/pdf"},
                             {"late.tif", "image/tiff", false},
                             {"../outside.pdf", "application/pdf", false}});
        // Seen from inbox/1, "../outside.pdf" is this file. Creating it makes sure the third page
        // is refused for its path and not because the file is missing.
        zeltrova_test::writeFile(world_->path("domains/alpha/inbox/outside.pdf"), "x");
        auto app = world_->start();
        auto document = getItem(getDocuments(getDomain(app.get(), "alpha").get()).get(), 0);
        auto pages = getPages(document.get());
        CPPUNIT_ASSERT_EQUAL(size_t(3), pages.size());

        Zeltrova::u8string type;
        // late.tif does not exist at this point, so the type comes from the document's description
        // and not from the file.
        CAPTURE_ASSERT_HR(S_OK, pages[1]->type(&type));
        CPPUNIT_ASSERT_EQUAL(std::string("image/tiff"), static_cast<std::string>(type));
        CPPUNIT_ASSERT_EQUAL(VARIANT_TRUE, validity(pages[0].get()));
        CPPUNIT_ASSERT_EQUAL(VARIANT_FALSE, validity(pages[1].get()));
        // A page file name must not lead out of the document folder, even when the target exists.
        CPPUNIT_ASSERT_EQUAL(VARIANT_FALSE, validity(pages[2].get()));

        // The page turns valid when its file arrives.
        zeltrova_test::writeFile(world_->path("domains/alpha/inbox/1/late.tif"), "tiff");
        // The page object is the one asked before, so validity is worked out at each call and not
        // remembered.
        CPPUNIT_ASSERT_EQUAL(VARIANT_TRUE, validity(pages[1].get()));

        ReferencedPtr<zcomIDispatch> back;
        CAPTURE_ASSERT_HR(S_OK, pages[0]->document(back.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(1u, getId(query<zcomIDocument>(back.get()).get()));
    }

    // The caller passes a path without an extension and learns the real one from the last
    // argument: "1" becomes "1.pdf" for the page file scan.pdf. The copy has to hold the same
    // content.
    void saveAsCopiesThePageWithItsExtension() {
        world_->addDocument("alpha", "1", {}, {{"scan.pdf", "application/pdf", true, "%PDF-1.4 content"}});
        zeltrova_test::TempDir out;
        auto app = world_->start();
        auto pages = getPages(getItem(getDocuments(getDomain(app.get(), "alpha").get()).get(), 0).get());
        Zeltrova::u8string written;
        CAPTURE_ASSERT_HR(S_OK, pages[0]->saveAs(text(out.file("1")), -1, &written));
        CPPUNIT_ASSERT_EQUAL(out.file("1.pdf"), static_cast<std::string>(written));
        CPPUNIT_ASSERT_EQUAL(std::string("%PDF-1.4 content"), zeltrova_test::readFile(out.file("1.pdf")));
        CPPUNIT_ASSERT_EQUAL(size_t(1), world_->journalLines("Page.saveAs\talpha\tid=1 page=1 path=").size());

        // A folder that does not exist cannot be written.
        CAPTURE_ASSERT_HR(E_FAIL, pages[0]->saveAs(text(out.file("none/1")), -1, &written));
        // written still held the path of the first copy, so the failed call must have cleared it.
        CPPUNIT_ASSERT(written.empty());
    }

    void failingPageCallsLeaveErrorInformation() {
        world_->addDocument("alpha", "1", {}, {{"gone.pdf", "application/pdf", false}});
        zeltrova_test::TempDir out;
        auto app = world_->start();
        auto pages = getPages(getItem(getDocuments(getDomain(app.get(), "alpha").get()).get(), 0).get());
        auto support = query<zcomISupportErrorInfo>(pages[0].get());
        // Error information is promised for each interface separately: S_OK for the page
        // interface, S_FALSE for one that the page does not cover.
        CAPTURE_ASSERT_HR(S_OK, support->interfaceSupportsErrorInfo(IID_zcomIPage));
        CAPTURE_ASSERT_HR(S_FALSE, support->interfaceSupportsErrorInfo(IID_zcomIDocument));

        ReferencedPtr<zcomIDispatch> view;
        CAPTURE_ASSERT_HR(E_FAIL, pages[0]->open(view.getAssigmentAddress()));
        CPPUNIT_ASSERT(!view);
        CPPUNIT_ASSERT_EQUAL(std::string("The page file gone.pdf is missing"), takeErrorText());
        // Taking the error information clears it.
        CPPUNIT_ASSERT_EQUAL(std::string(), takeErrorText());

        Zeltrova::u8string written;
        CAPTURE_ASSERT_HR(E_FAIL, pages[0]->saveAs(text(out.file("1")), -1, &written));
        // A failed save must not leave a file behind at the target.
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), out.file("1.pdf")));
        // A later successful call starts with no error information.
        Zeltrova::u8string type;
        // The failed saveAs above left error information that nobody took. The empty text after
        // this call shows that a successful call clears it.
        CAPTURE_ASSERT_HR(S_OK, pages[0]->type(&type));
        CPPUNIT_ASSERT_EQUAL(std::string(), takeErrorText());

        // Once the file is there, the page opens into a view that saves and closes once.
        zeltrova_test::writeFile(world_->path("domains/alpha/inbox/1/gone.pdf"), "pdf");
        // Works on the same page object whose open failed before, so the earlier failure is not
        // remembered.
        CAPTURE_ASSERT_HR(S_OK, pages[0]->open(view.getAssigmentAddress()));
        auto objectView = query<zcomIObjectView>(view.get());
        CAPTURE_ASSERT_HR(S_OK, objectView->save());
        CAPTURE_ASSERT_HR(S_OK, objectView->close());
        // After close, both save and a second close are refused, and both attempts are still
        // journaled, marked as closed.
        CAPTURE_ASSERT_HR(E_FAIL, objectView->save());
        CAPTURE_ASSERT_HR(E_FAIL, objectView->close());
        // Failures are recorded as well as successes. The path is the one the caller passed,
        // without the added extension, and type() leaves no entry.
        const std::vector<std::string> expected = {"Page.open\talpha\tid=1 page=1\tE_FAIL",
                                                   "Page.saveAs\talpha\tid=1 page=1 path=" + out.file("1") + "\tE_FAIL",
                                                   "Page.open\talpha\tid=1 page=1\tS_OK",
                                                   "ObjectView.save\talpha\tid=1 page=1\tS_OK",
                                                   "ObjectView.close\talpha\tid=1 page=1\tS_OK",
                                                   "ObjectView.save\talpha\tid=1 page=1\tE_FAIL closed",
                                                   "ObjectView.close\talpha\tid=1 page=1\tE_FAIL closed"};
        CPPUNIT_ASSERT_EQUAL(joined(expected), joined(world_->journal()));
    }

    // remove takes a document out of the inbox but keeps its files in the removed folder. The test
    // also covers ids that are unknown, of the wrong type, or used a second time.
    void getDocumentAndRemove() {
        world_->addDocument("alpha", "4", {{"a", "b"}}, {});
        world_->addDocument("alpha", "9", {}, {});
        auto app = world_->start();
        auto domain = getDomain(app.get(), "alpha");
        auto manager = getManager(domain.get());
        ReferencedPtr<zcomIDispatch> document;
        CAPTURE_ASSERT_HR(S_OK, manager->getDocument(zcomVariant::fromUInt(9), document.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(9u, getId(query<zcomIDocument>(document.get()).get()));
        // No document 5 exists. document still held number 9, so the null check that follows shows
        // that a failed lookup clears its output.
        CAPTURE_ASSERT_HR(E_INVALIDARG, manager->getDocument(zcomVariant::fromUInt(5), document.getAssigmentAddress()));
        CPPUNIT_ASSERT(!document);
        // The id has to be a number; the text "9" is not converted, although document 9 exists.
        CAPTURE_ASSERT_HR(DISP_E_TYPEMISMATCH, manager->getDocument(text("9"), document.getAssigmentAddress()));

        CAPTURE_ASSERT_HR(S_OK, manager->remove(zcomVariant::fromUInt(4)));
        CPPUNIT_ASSERT(
                qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/removed/4/document.xml")));
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/inbox/4")));
        // The folder has left the inbox, so the id is now as unknown as one that never arrived.
        CAPTURE_ASSERT_HR(E_INVALIDARG, manager->remove(zcomVariant::fromUInt(4)));
        // The same id arriving and being removed again does not overwrite the first.
        world_->addDocument("alpha", "4", {}, {});
        // removed/4 is already taken, so the second folder goes to removed/4-2 and the first stays
        // as it was.
        CAPTURE_ASSERT_HR(S_OK, manager->remove(zcomVariant::fromUInt(4)));
        CPPUNIT_ASSERT(
                qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/removed/4-2/document.xml")));

        zcomVariant count;
        CAPTURE_ASSERT_HR(S_OK, getDocuments(domain.get())->count(&count));
        // Both documents numbered 4 are gone and only 9 is left.
        CPPUNIT_ASSERT_EQUAL(1, count.lVal());
        // Each remove is recorded under the id it was asked for, so the folder name 4-2 does not
        // appear. The getDocument calls leave no entry, not even the failed ones.
        const std::vector<std::string> expected = {"DocumentManagerComponent.remove\talpha\tid=4\tS_OK",
                                                   "DocumentManagerComponent.remove\talpha\tid=4\tE_INVALIDARG",
                                                   "DocumentManagerComponent.remove\talpha\tid=4\tS_OK"};
        CPPUNIT_ASSERT_EQUAL(joined(expected), joined(world_->journal()));
    }

    // The world's XML files (a domain's domain.xml, a received document's document.xml) are refused, naming the
    // file, when they declare a document type.
    void worldFilesThatDeclareADocumentTypeAreRefused() {
        zeltrova_test::TempDir dir;
        qmdisk::Env* env = qmdisk::Env::Default();
        const std::string domainFile = dir.file("domain.xml");
        // An entity such as &e; has a meaning only when a document type declares it, so the file
        // really uses its declaration.
        zeltrova_test::writeFile(domainFile, zeltrova_test::withDocumentType("<Domain user=\"&e;\" status=\"2\"/>"));
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), dir.file("inbox/1")));
        const std::string documentFile = dir.file("inbox/1/document.xml");
        zeltrova_test::writeFile(documentFile, zeltrova_test::withDocumentType(
            "<Document><Attributes><Attribute name=\"a\" value=\"&e;\"/></Attributes></Document>"));
        // Shared by the cases and not looked at afterwards, since only the refusal and its text
        // matter here.
        zcapture::DomainState state;
        zcapture::InboxDocument document;
        const struct {
            const char* what;
            // Returns false on failure and puts the reason into its argument.
            std::function<bool(std::string&)> read;
            std::string file;
        } cases[] = {
            {"domain.xml read",
             [&](std::string& error) { return zcapture::readDomainState(env, domainFile, state, error); }, domainFile},
            {"domain.xml updated",
             [&](std::string& error) { return zcapture::writeDomainState(env, domainFile, state, error); }, domainFile},
            {"document.xml read",
             [&](std::string& error) {
                 return zcapture::readInboxDocument(env, dir.file("inbox/1"), 1, document, error);
             },
             documentFile},
        };
        for (const auto& c : cases) {
            std::string error;
            CPPUNIT_ASSERT_MESSAGE(c.what, !c.read(error));
            // The error text doubles as the assertion message, so a failure shows what was really
            // reported. It has to hold both the file's path and the refusal.
            CPPUNIT_ASSERT_MESSAGE(error, error.find(c.file) != std::string::npos &&
                                              error.find(zeltrova_test::kDocumentTypeRefused) != std::string::npos);
        }
    }

private:
    static zcomVariant attributeValues(zcomIDocument* document) {
        ReferencedPtr<zcomIAttributes> attributes;
        CAPTURE_ASSERT_HR(S_OK, document->attributes(attributes.getAssigmentAddress()));
        zcomVariant values;
        CAPTURE_ASSERT_HR(S_OK, attributes->values(&values));
        // The returned variant keeps the array usable after the attributes object is released at
        // the end of this function.
        return values;
    }

    static VARIANT_BOOL validity(zcomIPage* page) {
        // Neither VARIANT_TRUE, which is -1, nor VARIANT_FALSE, which is 0. An output that is
        // never written therefore fails either comparison.
        VARIANT_BOOL valid = 1;
        CAPTURE_ASSERT_HR(S_OK, page->isValid(&valid));
        return valid;
    }

    std::unique_ptr<TestWorld> world_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(CaptureInboxTest);
