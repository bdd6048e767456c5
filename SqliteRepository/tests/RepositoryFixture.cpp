#include "RepositoryFixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace sqlite_test {

Transaction::Transaction(PersistentRepositoryI& repository)
    : repository_(repository), ctx_(repository.beginTransaction(true)) {}

Transaction::~Transaction() {
    try {
        commit();
    } catch (const std::exception&) {
        // A test that failed half-way must not also abort on the way out.
    }
}

void Transaction::commit() {
    if (!ctx_) return;
    PersistentTransactionContextI* ctx = ctx_;
    ctx_ = nullptr;
    repository_.commitTransaction(ctx);
}

void Transaction::restart() {
    commit();
    ctx_ = repository_.beginTransaction(true);
}

bool CollectingVisitor::visit(PersistentTransactionContextI*, PersistentDocumentI* document) {
    documents.emplace_back(document);
    ++calls;
    return calls != refuseAt_;
}

RepositoryFixture::RepositoryFixture(qmdisk::Env* env)
    : env_(env), factory_(env), folder_(temp.path() + "/repository") {
    reopen();
}

RepositoryFixture::~RepositoryFixture() { close(); }

void RepositoryFixture::close() {
    if (repository_) factory_.destroy(repository_);
    repository_ = nullptr;
}

void RepositoryFixture::reopen() {
    close();
    ZeltrovaException error;
    repository_ = dynamic_cast<SqliteRepository*>(factory_.create(folder_, error));
    if (!repository_) throw std::runtime_error("cannot open test repository: " + error.format());
}

std::vector<std::unique_ptr<PersistentDocumentI>> RepositoryFixture::visitAll(PersistentTransactionContextI* ctx) {
    CollectingVisitor visitor;
    if (!repository_->visitDocuments(ctx, &visitor)) throw std::runtime_error("visitDocuments failed");
    return std::move(visitor.documents);
}

std::string RepositoryFixture::query(const std::string& sql) const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + dbPath());
    }
    std::string out;
    auto row = [](void* target, int n, char** values, char**) {
        auto& text = *static_cast<std::string*>(target);
        for (int i = 0; i < n; ++i) {
            if (i > 0) text += '|';
            text += values[i] ? values[i] : "";
        }
        text += '\n';
        return 0;
    };
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), row, &out, &message);
    const std::string error = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + error);
    if (!out.empty()) out.pop_back();
    return out;
}

std::vector<std::string> RepositoryFixture::dataFiles() const {
    std::vector<std::string> files;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                             const std::string& prefix) {
        std::vector<std::string> names;
        env_->getChildren(dir, names);
        for (const std::string& name : names) {
            const std::string path = dir + "/" + name;
            // Writers' temporary files and the files kept for an open transaction are no content.
            if (prefix.empty() && (name == "tmp" || name == "undo")) continue;
            if (env_->isDirectory(path)) {
                walk(path, prefix + name + "/");
            } else {
                files.push_back(prefix + name);
            }
        }
    };
    walk(dataPath(), "");
    std::sort(files.begin(), files.end());
    return files;
}

bool writeAll(DataWriterI* writer, const std::string& bytes) {
    const bool wrote = writer->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return writer->close() && wrote;
}

std::string readAll(DataReaderI* reader, uint32_t chunk) {
    std::string out;
    std::string buffer(chunk, '\0');
    for (;;) {
        uint32_t got = 0;
        if (!reader->read(buffer.data(), chunk, got)) throw std::runtime_error("read failed");
        if (got == 0) return out;
        out.append(buffer.data(), got);
    }
}

std::string tenBytes(int from) {
    std::string bytes;
    for (int i = 0; i < 10; ++i) bytes.push_back(static_cast<char>(from + i));
    return bytes;
}

}  // namespace sqlite_test
