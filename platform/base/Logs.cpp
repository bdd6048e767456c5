#include "Logs.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "EarthTime.h"
#include "qmdisk.h"

namespace qmutils {

namespace {

std::string folderOf(const std::string& prefix) {
    const size_t slash = prefix.find_last_of('/');
    return slash == std::string::npos ? "." : prefix.substr(0, slash == 0 ? 1 : slash);
}

std::string leafOf(const std::string& prefix) {
    const size_t slash = prefix.find_last_of('/');
    return slash == std::string::npos ? prefix : prefix.substr(slash + 1);
}

// True for "YYYY-MM-DD".
bool isDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

bool DailyLogger::init_logger(unsigned keepFiles, const std::string& prefix, const std::string& suffix) {
    if (prefix.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    prefix_ = prefix;
    suffix_ = suffix;
    keepFiles_ = keepFiles;
    lastDay_.clear();
    file_.reset();
    return true;
}

std::string DailyLogger::currentPath() const {
    qmbase::EarthTime now;
    now.setNowLocal();
    return prefix_ + now.formatDate() + suffix_;
}

bool DailyLogger::write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (prefix_.empty()) return false;
    const std::string path = currentPath();
    if (path != lastDay_) {  // a new day's file: drop the oldest beyond the limit
        file_.reset();
        lastDay_ = path;
        prune();
    }
    // Lines written to a file that someone removed or replaced would be lost: such a file is opened anew.
    qmdisk::FileId id;
    if (file_ && !(env_->getFileId(path, id) && id == fileId_)) file_.reset();
    if (!file_) {
        file_ = env_->newAppendableFile(path, 0640);
        if (!file_ || !env_->getFileId(path, fileId_)) {
            file_.reset();
            return false;
        }
    }
    std::string text(line);
    text += '\n';
    if (file_->append(text)) return true;
    file_.reset();
    return false;
}

void DailyLogger::prune() const {
    if (keepFiles_ == 0) return;
    const std::string folder = folderOf(prefix_), leaf = leafOf(prefix_);
    std::vector<std::string> names, dated;
    if (!env_->getChildren(folder, names)) return;
    for (const std::string& name : names) {
        if (name.size() == leaf.size() + 10 + suffix_.size() && name.starts_with(leaf) && name.ends_with(suffix_) &&
            isDate(std::string_view(name).substr(leaf.size(), 10))) {
            dated.push_back(name);
        }
    }
    // Today's file is about to be written, so keep one place for it.
    const size_t keep = keepFiles_ - 1;
    if (dated.size() <= keep) return;
    std::sort(dated.begin(), dated.end());
    for (size_t i = 0; i + keep < dated.size(); ++i) env_->removeFile(qmdisk::joinPath(folder, dated[i]));
}

void LogFormater::log(int level, std::string_view text, const char* file, int line) {
    std::string out;
    if (withTime_) {
        qmbase::EarthTime now;
        now.setNowLocal();
        char ms[8];
        std::snprintf(ms, sizeof ms, ".%03d ", now.millisecond);
        out += now.formatTime(true) + ms;
    }
    out += std::to_string(level) + " ";
    out += cut(text, maxLength_);
    if (file) {
        std::string_view f(file);
        const size_t slash = f.find_last_of('/');
        if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
        out += " (" + std::string(f) + ":" + std::to_string(line) + ")";
    }
    if (log_ && log_->write(out)) return;
    out += '\n';
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

namespace {
// The system log is one per process by design.
struct SystemLog {
    std::unique_ptr<DailyLogger> logger;  // null until the first initSystemLog
    LogFormater formater{nullptr, 1024, true};
};
SystemLog& systemLog() {
    static SystemLog log;
    return log;
}
}  // namespace

bool initSystemLog(qmdisk::Env* env, const std::string& folder, size_t maxLength) {
    SystemLog& log = systemLog();
    // A start on the same Env points the logger in use at the new folder (a line in flight keeps a live logger);
    // only another Env needs a logger of its own.
    std::unique_ptr<DailyLogger> fresh;
    DailyLogger* logger = log.logger.get();
    if (!logger || logger->env() != env) {
        fresh = std::make_unique<DailyLogger>(env);
        logger = fresh.get();
    }
    if (!qmdisk::createDirectories(env, folder) ||
        !logger->init_logger(100, qmdisk::joinPath(folder, "system-"), ".log")) {
        return false;
    }
    log.formater = LogFormater(logger, maxLength, true);
    if (fresh) log.logger = std::move(fresh);
    return true;
}

LogFormater& getSystemLogFormater() { return systemLog().formater; }

}  // namespace qmutils
