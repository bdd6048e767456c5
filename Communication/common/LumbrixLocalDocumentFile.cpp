#include "LumbrixLocalDocumentFile.h"

#include <algorithm>
#include <climits>

LumbrixLocalDocumentFile::LumbrixLocalDocumentFile(qmdisk::Env* env, const qmdisk::File& file,
                                                   const Zeltrova::u8string& identificator,
                                                   const Zeltrova::u8string& mimeType, int32_t pageNumber)
    : env_(env),
      file_(file),
      path_(file.getPath()),
      mimeType_(mimeType),
      identificator_(identificator),
      origName_(file.getLeafName()),
      pageNumber_(pageNumber),
      attributes_(lumbrixAttributesCreate(), lumbrixAttributesDelete) {}

LumbrixLocalDocumentFile::LumbrixLocalDocumentFile(qmdisk::Env* env, std::shared_ptr<qmdisk::Folder> folder,
                                                   const qmdisk::File& file, const Zeltrova::u8string& identificator,
                                                   const Zeltrova::u8string& mimeType, int32_t pageNumber)
    : LumbrixLocalDocumentFile(env, file, identificator, mimeType, pageNumber) {
    folder_ = std::move(folder);
}

bool LumbrixLocalDocumentFile::open(FILE** handle) {
    if (!handle) return false;
    // The page is looked up in the folder that was loaded: a folder renamed and replaced by a link since must not
    // send another folder's file. Without a folder, at least a page swapped for a link is not followed.
    FILE* f = nullptr;
    if (folder_) {
        f = folder_->openFile(file_.getLeafName());
    } else if (!folderClosed_) {
        f = file_.openNoFollow(env_, "rb");
    }
    if (!f) return false;
    *handle = f;
    return true;
}

bool LumbrixLocalDocumentFile::queryFile() {
    if (!folder_) return !folderClosed_ && file_.isFile(env_);
    FILE* f = folder_->openFile(file_.getLeafName());
    if (!f) return false;
    std::fclose(f);
    return true;
}

void LumbrixLocalDocumentFile::closeFolder() {
    if (!folder_) return;
    folder_.reset();
    folderClosed_ = true;
}

int32_t LumbrixLocalDocumentFile::read(FILE* handle, void* buffer, uint32_t length) {
    if (!handle) return -1;
    const size_t n = std::fread(buffer, 1, std::min<uint32_t>(length, INT32_MAX), handle);
    // A read error must not look like the end of the page, or a truncated page would be sent as whole.
    if (n == 0 && std::ferror(handle)) return -1;
    return static_cast<int32_t>(n);
}

bool LumbrixLocalDocumentFile::close(FILE* handle) {
    if (handle) std::fclose(handle);
    return true;
}

int32_t LumbrixLocalDocumentFile::copyAttributes(LumbrixAttributes* list) {
    return lumbrixAttributesCopy(attributes_.get(), list);
}

void LumbrixLocalDocumentFile::setAttribute(const Zeltrova::u8string& name, const Zeltrova::u8string& value) {
    lumbrixAttributesSet(attributes_.get(), name.c_str(), value.c_str());
}

void LumbrixLocalDocumentFile::setFilePath(const Zeltrova::u8string& path) {
    folder_.reset();
    folderClosed_ = false;
    file_.setPath(path);
    path_ = path;
}
