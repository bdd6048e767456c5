/*
 * Builds zip files through minizip behind a reference-counted writer. createZipWriter opens the
 * archive and hands out the first reference; each added entry is then opened by begin, written and
 * closed before the next one can start. Closing the writer, or dropping its last reference,
 * finishes the archive. The set of names used so far both refuses repeats and answers HasEntry.
 */
#include "ZeltrovaXULUtils.h"

#include <zip.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>

#include "qmdisk.h"

namespace {

// A relative path of plain names: what may stand in a zip entry without escaping the extraction folder.
bool isSafeEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        // Each round checks one part between slashes. For "docs/a.txt" the first part ends at 4
        // and the next starts at 5; that one ends at the size, 10, so start becomes 11 and the
        // loop stops.
        const size_t end = std::min(name.find('/', start), name.size());
        if (!qmdisk::isPlainLeafName(name.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

class ZipWriter final : public nsIZipWriter {
public:
    ZipWriter(qmdisk::Env* env, zipFile zip) : env_(env), zip_(zip) {}
    // Finishes an archive that its user did not close; after an explicit Close this does nothing.
    ~ZipWriter() override { Close(); }

    nsresult QueryInterface(const nsIID& iid, void** result) override {
        if (iid.Equals(NS_GET_IID(nsIZipWriter)) || iid.Equals(NS_GET_IID(nsISupports))) {
            AddRef();
            *result = static_cast<nsIZipWriter*>(this);
            return NS_OK;
        }
        *result = nullptr;
        return NS_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++count_; }
    uint32_t Release() override {
        const uint32_t left = --count_;
        if (left == 0) delete this;
        return left;
    }

    nsresult AddEntryFile(const nsACString& entryName, const nsACString& filePath) override {
        // Opened before begin, so a file that cannot be read neither takes the name nor leaves an
        // empty entry.
        std::unique_ptr<FILE, int (*)(FILE*)> in(qmdisk::File(filePath).open(env_, "rb"), &std::fclose);
        if (!in) return NS_ERROR_FAILURE;
        uint64_t size = 0;
        qmdisk::getFileSize(env_, filePath, size);
        if (!begin(entryName, size)) return NS_ERROR_FAILURE;
        std::string buffer(1 << 16, '\0');
        bool ok = true;
        for (;;) {
            const size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
            if (n > 0 && zipWriteInFileInZip(zip_, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) ok = false;
            // A short read means the end of the file or a read error; ferror below tells them
            // apart.
            if (!ok || n < buffer.size()) break;
        }
        ok = ok && !std::ferror(in.get());
        // The entry is closed even after a failed write, hence the call stands left of &&; the
        // next entry cannot be opened while this one is.
        ok = zipCloseFileInZip(zip_) == ZIP_OK && ok;
        return ok ? NS_OK : NS_ERROR_FAILURE;
    }

    nsresult AddEntryData(const nsACString& entryName, const std::string& data) override {
        if (!begin(entryName, data.size())) return NS_ERROR_FAILURE;
        bool ok = data.empty() ||
                  zipWriteInFileInZip(zip_, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
        ok = zipCloseFileInZip(zip_) == ZIP_OK && ok;
        return ok ? NS_OK : NS_ERROR_FAILURE;
    }

    nsresult HasEntry(const nsACString& entryName, bool* result) override {
        if (!result) return NS_ERROR_NULL_POINTER;
        *result = names_.count(entryName) != 0;
        return NS_OK;
    }

    nsresult Close() override {
        if (!zip_) return NS_OK;
        const int rc = zipClose(zip_, nullptr);
        // Cleared whatever zipClose answered, so that a second Close or the destructor cannot pass
        // the same handle again.
        zip_ = nullptr;
        return rc == ZIP_OK ? NS_OK : NS_ERROR_FAILURE;
    }

private:
    bool begin(const std::string& name, uint64_t size) {
        // The insert stands last: a name is recorded only when the writer is open and the name is
        // acceptable.
        if (!zip_ || !isSafeEntryName(name) || !names_.insert(name).second) return false;
        zip_fileinfo info{};
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
        // tm_year counts from 1900, so 124 becomes 2024. The month goes over unchanged, as both
        // sides count from 0.
        info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
        // A size from 0xFFFFFFFF up does not fit the classic 32-bit size fields, where that value
        // itself marks a zip64 entry.
        const int zip64 = size >= 0xFFFFFFFFull ? 1 : 0;
        return zipOpenNewFileInZip64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, zip64) == ZIP_OK;
    }

    qmdisk::Env* env_;
    zipFile zip_;
    // Starts at 0: the creator must call AddRef before handing the object out, and the Release
    // that returns to 0 deletes it.
    std::atomic<uint32_t> count_{0};
    std::set<std::string> names_;
};

}  // namespace

const nsIID& nsIZipWriter::GetIID() {
    static const nsIID iid = nsID::FromString("{3ca10750-797e-4a22-bcfe-66170b5e96dd}");
    return iid;
}

nsresult ZeltrovaXULUtils::createZipWriter(qmdisk::Env* env, const std::string& path, nsIZipWriter** writer) {
    if (!writer) return NS_ERROR_NULL_POINTER;
    *writer = nullptr;
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return NS_ERROR_FAILURE;
    auto* created = new ZipWriter(env, zip);
    created->AddRef();
    *writer = created;
    return NS_OK;
}
