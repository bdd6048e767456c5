/*
 * Describes a group of documents as XML and packs that text, with the documents' stored files,
 * into a zip. pack picks a folder, takes the text from describe, adds it as batch.xml and then
 * adds the files version by version; countSize walks the same versions to add up their sizes. Both
 * get a version's path from storedFile, where an empty result means a refused name.
 */
#include "DovrastVirtualBatch.h"

#include "qmdisk.h"
#include "qmxml.h"

namespace {

// The stored file of a version below the job folder; empty for a name that is no plain file name.
std::string storedFile(const Zeltrova::u8string& jobFolder, const FileVersion& version) {
    // The name becomes part of a path, so it is checked before joining. Job folder "/jobs/7" with
    // name "a.tif" gives "/jobs/7/files/a.tif".
    if (!qmdisk::isPlainLeafName(version.name)) return {};
    std::string path = jobFolder;
    qmdisk::addLastSlash(path);
    return path + "files/" + version.name;
}

}  // namespace

void DovrastVirtualBatch::addMainAttribute(const Zeltrova::u8string& attribute, const Zeltrova::u8string& value) {
    mainAttributes.emplace_back(attribute, value);
}

uint64_t DovrastVirtualBatch::countSize(qmdisk::Env* env, const Zeltrova::u8string& jobFolder) const {
    uint64_t total = 0;
    for (const auto& document : documents) {
        for (const auto& file : document->files) {
            for (const auto& version : file->getVersions()) {
                uint64_t size = 0;
                const std::string path = storedFile(jobFolder, *version);
                // A refused name or a file whose size cannot be read adds nothing here, whereas
                // pack fails on a refused name or a missing file.
                if (!path.empty() && qmdisk::getFileSize(env, path, size)) total += size;
            }
        }
    }
    return total;
}

bool DovrastVirtualBatch::describe(Zeltrova::u8string& text) const {
    qmxml::XMLDocPtr doc;
    if (!doc.create("Batch")) return false;
    qmxml::Node root = doc.getRootElement();
    root.setPropertyString("name", name);
    for (const auto& document : documents) {
        qmxml::Node d = root.addChild("Document");
        qmxml::Node attrs = d.addChild("Attributes");
        DistrIdentDocument::Attributes attributes = document->attributes;
        // Main attributes go in after the document's own and replace a value of the same name; of
        // two main attributes with one name, the later wins.
        for (const auto& [attribute, value] : mainAttributes) attributes[attribute] = value;
        for (const auto& [attribute, value] : attributes) {
            qmxml::Node a = attrs.addChild("Attribute");
            if (!a.setPropertyString("name", attribute) || !a.setPropertyString("value", value)) return false;
        }
        qmxml::Node files = d.addChild("Files");
        for (const auto& file : document->files) {
            // One file without a current version fails the whole description, and with it pack.
            if (!file->getCurrent()) return false;
            qmxml::Node f = files.addChild("File");
            if (!file->save(f.get())) return false;
        }
    }
    return doc.saveBuffer(text, true);
}

bool DovrastVirtualBatch::pack(qmdisk::Env* env, const Zeltrova::u8string& jobFolder, nsIZipWriter* zip,
                               DovrastVirtualBatchPackProgress* progress, ZeltrovaException& ex) const {
    if (!zip) {
        ZEX_ADD(ex, "No zip writer");
        return false;
    }
    std::string folder;
    // Tries n = 1, 2, 3 and so on: if the zip holds batch-1/batch.xml but not batch-2/batch.xml,
    // folder becomes "batch-2/". Several batches can thus share one zip.
    for (int n = 1;; ++n) {
        folder = "batch-" + std::to_string(n) + "/";
        bool taken = true;
        zip->HasEntry(folder + "batch.xml", &taken);
        if (!taken) break;
    }
    // Built before the first entry is added, so a batch that cannot be described leaves the zip as
    // it was. Later failures do not take back entries already added.
    Zeltrova::u8string description;
    if (!describe(description)) {
        ZEX_ADD(ex, "Cannot describe batch: " + name);
        return false;
    }
    if (NS_FAILED(zip->AddEntryData(folder + "batch.xml", description))) {
        ZEX_ADD(ex, "Cannot add batch description: " + name);
        return false;
    }
    for (const auto& document : documents) {
        for (const auto& file : document->files) {
            for (const auto& version : file->getVersions()) {
                const std::string path = storedFile(jobFolder, *version);
                if (path.empty()) {
                    ZEX_ADD(ex, "Invalid file name: " + version->name);
                    return false;
                }
                if (!qmdisk::File(path).isFile(env)) {
                    ZEX_ADD(ex, "Missing file: " + path);
                    return false;
                }
                // Two versions naming "a.tif" give one entry, and progress hears of it once.
                bool packed = false;
                zip->HasEntry(folder + "files/" + version->name, &packed);
                if (packed) continue;  // two documents naming one stored file
                if (NS_FAILED(zip->AddEntryFile(folder + "files/" + version->name, path))) {
                    ZEX_ADD(ex, "Cannot pack file: " + path);
                    return false;
                }
                if (progress) progress->filePacked(Zeltrova::u8string(path));
            }
        }
    }
    return true;
}
