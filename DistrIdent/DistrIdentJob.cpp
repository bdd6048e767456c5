/*
 * Reads what a job folder says about itself and keeps a job's documents as a list in which a
 * document's index is its position. A disk job's load sets the status first, because the folder
 * and marker paths come from it, then opens the marker, reads the "doc-" files and hands them to
 * placeLoaded in one batch. Documents added later go through addDocument, which saves what it
 * renumbers. Errors gather in ex from the innermost step outwards, and a false result ends the
 * operation at that step.
 */
#include "DistrIdentJob.h"

#include <algorithm>
#include <cerrno>

#include "EarthTime.h"
#include "qmdisk.h"

namespace {
// getId and getPath return references, so a job without a status needs an empty string that
// outlives the call.
const Zeltrova::u8string kNone;
}  // namespace

// ---- DistrIdentJobStatus

bool DistrIdentJobStatus::read(qmdisk::Env* env, const Zeltrova::u8string& folderPath,
                               ReferencedPtr<DistrIdentJobStatus>& out) {
    if (!qmdisk::isDirectory(env, folderPath)) return false;
    ReferencedPtr<DistrIdentJobStatus> s(new qmbase::ReferencedImplMT<DistrIdentJobStatus>());
    std::string path = folderPath;
    qmdisk::addLastSlash(path);
    s->id = path;
    s->path = path;
    s->name = qmdisk::File(path).getLeafName();

    const qmdisk::File lock(path + "lock");
    if (lock.isFile(env)) {
        const int64_t modified = lock.getModificationTime(env);
        if (modified != 0) {
            // A modification time of 0 counts as unknown and leaves lockTime empty, as if there
            // were no marker.
            qmbase::EarthTime time;
            time.setLocal(modified);
            s->lockTime = time.formatDate() + " " + time.formatTime(true);
        }
    }
    Zeltrova::u8string text;
    if (qmdisk::File(path + "user").isFile(env) && qmdisk::readUnicodeTextFile(env, path + "user", text)) {
        s->user = text;
    }
    if (qmdisk::File(path + "state").isFile(env) && qmdisk::readUnicodeTextFile(env, path + "state", text)) {
        s->state = text.toInt();
    }
    // Assigned only here, so the caller's pointer is untouched when the folder does not exist.
    out = s;
    return true;
}

// ---- DistrIdentJob

void DistrIdentJob::setStatus(DistrIdentJobStatus* value) { status = value; }

const Zeltrova::u8string& DistrIdentJob::getId() const { return status ? status->id : kNone; }

const Zeltrova::u8string& DistrIdentJob::getPath() const { return status ? status->path : kNone; }

std::string DistrIdentJob::lockPath() const {
    std::string path = getPath();
    qmdisk::addLastSlash(path);
    return path + "lock";
}

// With three documents, index 1 moves those at 1 and 2 to 2 and 3 and saves both before the new
// one goes in. Index 9 is cut to position 3, so the document is renumbered and saved. A document
// whose index already fits is not saved here: the caller must have done that.
bool DistrIdentJob::addDocument(DistrIdentDocument* document, ZeltrovaException& ex) {
    if (!document) {
        ZEX_ADD(ex, "Null pointer");
        return false;
    }
    if (document->getIndex() < 0) {
        documents.emplace_back(document);
        // The document is already in the list, so its position is the size less one.
        document->setIndex(static_cast<int32_t>(documents.size()) - 1);
        if (!document->save(ex)) {
            ZEX_ADD(ex, "Cannot save");
            return false;
        }
        document->notifyObservers();
        return true;
    }
    const size_t wanted = static_cast<size_t>(document->getIndex());
    const size_t position = std::min(wanted, documents.size());
    for (size_t i = position; i < documents.size(); ++i) {
        DistrIdentDocument* later = documents[i].get();
        later->setIndex(later->getIndex() + 1);
        if (!later->save(ex)) {
            ZEX_ADD(ex, "Cannot save");
            return false;
        }
        later->notifyObservers();
    }
    documents.emplace(documents.begin() + static_cast<std::ptrdiff_t>(position), document);
    if (position != wanted) {
        document->setIndex(static_cast<int32_t>(position));
        if (!document->save(ex)) {
            ZEX_ADD(ex, "Cannot save");
            return false;
        }
    }
    document->notifyObservers();
    return true;
}

bool DistrIdentJob::placeLoaded(const DocumentList& loaded, ZeltrovaException& ex, size_t* saved) {
    // The listing sorts names bytewise ("doc-<seconds>.10.xml" before "doc-<seconds>.2.xml"), so the files come in
    // no useful order. Taking them in the order of their stored indexes keeps the job's order and rewrites only
    // the documents whose index really changes, each once; inserting them one by one as listed moved documents
    // out of order and saved the same files over and over.
    DocumentList ordered(loaded);
    // Stored indexes 2, -1, 0, 2 are taken as 0, 2, 2, -1 and, in an empty job, numbered 0 to 3;
    // only the first 2 and the -1 are saved.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        // Documents without an index come after all others.
        const int32_t x = a->getIndex(), y = b->getIndex();
        if ((x < 0) != (y < 0)) return y < 0;
        // Two documents without an index compare as equal, which keeps the ordering strict and
        // leaves them as given.
        return x >= 0 && x < y;
    });
    for (const auto& document : ordered) {
        documents.push_back(document);
        const auto position = static_cast<int32_t>(documents.size()) - 1;
        if (document->getIndex() == position) continue;
        document->setIndex(position);
        // Counted before the attempt, so placeAndSync syncs the folder even when this save fails.
        if (saved) ++*saved;
        if (!document->saveLeavingFolderSync(ex)) {
            ZEX_ADD(ex, "Cannot save");
            return false;
        }
        document->notifyObservers();
    }
    return true;
}

void DistrIdentJob::getDocuments(DocumentList& list) const {
    list.insert(list.end(), documents.begin(), documents.end());
}

// ---- DistrDiskIdentJob

DistrDiskIdentJob* DistrDiskIdentJob::create(qmdisk::Env* env) {
    return new qmbase::ReferencedImplMT<DistrDiskIdentJob>(env);
}

DistrDiskIdentJob::~DistrDiskIdentJob() {
    // A null lockFile means this object opened no marker, so there is none for it to delete.
    if (lockFile) {
        std::fclose(lockFile);
        lockFile = nullptr;
        qmdisk::deleteFile(env, lockPath());
    }
}

bool DistrDiskIdentJob::load(DistrIdentJobStatus* value, ZeltrovaException& ex) {
    // Must come first: lockPath and getPath below both read the status.
    setStatus(value);
    // A repeated load keeps the marker that is already open.
    if (!lockFile) {
        // A link planted in the job folder must not make the job truncate the file it points to.
        lockFile = qmdisk::File(lockPath()).openNoFollow(env, "w");
        if (!lockFile) {
            ZEX_ADD(ex, qmbase::failedStep("Cannot create the marker", lockPath()));
            ZEX_ADD(ex, "Failed to lock job");
            return false;
        }
    }
    std::vector<std::string> names;
    env->getChildren(getPath(), names);
    std::vector<ReferencedPtr<DistrIdentDocument>> loaded;
    for (const std::string& name : names) {
        if (name.compare(0, 4, "doc-") != 0) continue;
        const Zeltrova::u8string path(getPath() + name);
        ReferencedPtr<DistrDiskIdentDocument> document;
        if (!DistrDiskIdentDocument::load(path, document, ex, env)) {
            // The documents read so far stay in the job.
            placeAndSync(loaded, ex);
            ZEX_ADD(ex, "Cannot open document, path: " + path);
            return false;
        }
        loaded.emplace_back(document.get());
    }
    if (!placeAndSync(loaded, ex)) {
        ZEX_ADD(ex, "Cannot add document");
        return false;
    }
    return true;
}

bool DistrDiskIdentJob::placeAndSync(const DocumentList& loaded, ZeltrovaException& ex) {
    // Renumbering may rewrite every document of the job: one folder sync for all of them, not one each.
    size_t saved = 0;
    const bool placed = placeLoaded(loaded, ex, &saved);
    // With nothing saved the sync is skipped. Otherwise it runs even after a failed placement,
    // since earlier documents may have been written.
    if (saved == 0 || env->syncDir(getPath())) return placed;
    ZEX_ADD(ex, qmbase::failedStep("Cannot sync the folder", getPath()));
    return false;
}

bool DistrDiskIdentJob::createDocument(int32_t index, ReferencedPtr<DistrIdentDocument>& document,
                                       ZeltrovaException& ex) {
    ReferencedPtr<DistrDiskIdentDocument> created;
    if (!DistrDiskIdentDocument::createNew(Zeltrova::pstring(getPath()), created, ex, env)) {
        ZEX_ADD(ex, "Cannot create new document");
        return false;
    }
    // createNew has written the file without an index. This second save stores the wanted one,
    // because addDocument does not save a document whose index fits the list.
    created->setIndex(index);
    if (!created->save(ex)) {
        ZEX_ADD(ex, "Cannot save document");
        return false;
    }
    if (!addDocument(created.get(), ex)) {
        ZEX_ADD(ex, "Cannot add new document");
        return false;
    }
    document = created.get();
    return true;
}
