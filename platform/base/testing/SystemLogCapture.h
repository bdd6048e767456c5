// Captures the system log of a test: its lines go to a file in a scratch folder while the capture lives.
#pragma once

#include <string>

#include "Logs.h"
#include "qmdisk.h"

namespace zeltrova_test {

// The system log's lines go to a file in a scratch folder while this lives.
class SystemLogCapture {
public:
    explicit SystemLogCapture(const std::string& folder) {
        qmdisk::createDirectories(qmdisk::Env::Default(), folder);
        logger_.init_logger(2, qmdisk::joinPath(folder, "system-"), ".log");
        qmutils::getSystemLogFormater().setLogger(&logger_);
    }
    ~SystemLogCapture() { qmutils::getSystemLogFormater().setLogger(nullptr); }
    // The lines that hold every one of the texts.
    int linesWith(const std::string& first, const std::string& second) const {
        std::string text;
        qmdisk::readFileToString(qmdisk::Env::Default(), logger_.currentPath(), text);
        int count = 0;
        for (size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) ++count;
        }
        return count;
    }

private:
    qmutils::DailyLogger logger_;
};

}  // namespace zeltrova_test
