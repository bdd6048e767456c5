// bench_import: how fast docfeeder sends document folders to qdx2d, against a plain copy of the same bytes over
// a loopback TCP connection, measured in the same run.
//
// 200 document folders of 5 pages of 1 MB each are made in the working directory. docfeeder (from the folder
// that ZELTROVA_BIN names) sends them with -d to a qdx2d on 127.0.0.1 that stores each as a document folder;
// the time is docfeeder's whole run, start-up and login included. The baseline reads the same page files and
// writes them into one loopback connection, and a receiving thread writes each page to a file of its own. qdx2d
// acknowledges a document only once it is on disk, so the baseline is timed twice: until the last byte is
// written (the bytes may still sit in memory; printed for scale), and until the disk has them all (a sync after
// the copy), which the ratio is taken against.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Env.h"
#include "Process.h"
#include "Qdx2dDaemon.h"
#include "net/Socket.h"
#include "qmdisk.h"

namespace {

using bench::Clock;
using bench::die;
using bench::secondsSince;
using bench::settleDisk;

constexpr int kDocuments = 200;
constexpr int kPages = 5;
constexpr size_t kPageBytes = 1024 * 1024;
constexpr size_t kChunk = 64 * 1024;
constexpr int kRounds = 3;

double megabytes() { return static_cast<double>(kDocuments) * kPages * kPageBytes / (1024.0 * 1024.0); }

std::string pagePath(const std::string& data, int document, int page) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/doc-%03d/page-%d.bin", data.c_str(), document, page);
    return name;
}

// Page contents that no file system can compress or share: every page its own random bytes.
void makeDocuments(const std::string& data) {
    std::string content(kPageBytes, '\0');
    uint32_t x = 2463534242u;
    qmdisk::Env* env = qmdisk::Env::Default();
    for (int d = 0; d < kDocuments; ++d) {
        const std::string folder = data + "/doc-" + (d < 10 ? "00" : d < 100 ? "0" : "") + std::to_string(d);
        if (!qmdisk::createDirectories(qmdisk::Env::Default(), folder)) die("cannot create " + folder);
        std::string xml = "<?xml version=\"1.0\"?>\n<Document><Attributes>"
                          "<Attribute name=\"Document.type\" value=\"invoice\"/>"
                          "<Attribute name=\"Number\" value=\"" + std::to_string(d) + "\"/></Attributes><Files>";
        for (int p = 0; p < kPages; ++p) {
            for (char& c : content) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x);
            }
            if (!qmdisk::writeStringToFile(env, content, pagePath(data, d, p))) die("cannot write a page");
            xml += "<File name=\"page-" + std::to_string(p) + ".bin\" mimeType=\"application/octet-stream\" "
                   "pageNumber=\"" + std::to_string(p + 1) + "\"/>";
        }
        xml += "</Files></Document>\n";
        if (!qmdisk::writeStringToFile(env, xml, folder + "/document.xml")) die("cannot write document.xml");
    }
}

// The baseline: every page file through one loopback connection into a file of its own. Each page travels as
// an 8-byte size and its bytes; a size of all ones ends the stream. Answers the seconds it took, with durable
// until the disk has every byte.
double loopbackCopy(const std::string& data, const std::string& target, bool durable) {
    if (!qmdisk::createDirectories(qmdisk::Env::Default(), target)) die("cannot create " + target);
    std::string error;
    lumbrix::net::Socket listener = lumbrix::net::Socket::listenOn("127.0.0.1", 0, error);
    if (!listener.valid()) die("cannot listen: " + error);
    std::atomic<bool> copied{true};
    const Clock::time_point start = Clock::now();
    std::thread receiver([&] {
        lumbrix::net::Socket in = listener.accept();
        std::string buffer(kChunk, '\0');
        for (int n = 0;; ++n) {
            uint64_t size = 0;
            if (!in.readAll(&size, sizeof size)) break;
            if (size == UINT64_MAX) {
                if (durable) settleDisk();
                return;
            }
            auto file = qmdisk::Env::Default()->newWritableFile(target + "/" + std::to_string(n));
            bool ok = file != nullptr;
            while (ok && size > 0) {
                const size_t part = size < kChunk ? static_cast<size_t>(size) : kChunk;
                ok = in.readAll(buffer.data(), part) && file->append(std::string_view(buffer.data(), part));
                size -= part;
            }
            ok = ok && file->close();
            if (!ok) break;
        }
        copied = false;
    });
    lumbrix::net::Socket out = lumbrix::net::Socket::connectTo("127.0.0.1", listener.localPort(), 5000, error);
    bool sent = out.valid();
    std::string chunk;
    for (int d = 0; sent && d < kDocuments; ++d) {
        for (int p = 0; sent && p < kPages; ++p) {
            const std::string path = pagePath(data, d, p);
            uint64_t size = 0;
            auto in = qmdisk::Env::Default()->newSequentialFile(path);
            sent = in && qmdisk::getFileSize(qmdisk::Env::Default(), path, size) &&
                   out.writeAll(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
            while (sent && in->read(kChunk, chunk) && !chunk.empty()) sent = out.writeAll(chunk);
        }
    }
    const uint64_t end = UINT64_MAX;
    sent = sent && out.writeAll(std::string_view(reinterpret_cast<const char*>(&end), sizeof end));
    receiver.join();
    const double seconds = secondsSince(start);
    if (!sent || !copied) die("the loopback copy failed");
    return seconds;
}

// A password made up for the run.
std::string randomPassword() {
    std::string raw;
    auto in = qmdisk::Env::Default()->newSequentialFile("/dev/urandom");
    if (!in || !in->read(12, raw) || raw.size() != 12) die("cannot read /dev/urandom");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : raw) text += {digits[c >> 4], digits[c & 15]};
    return text;
}

// docfeeder's whole run over the data folder; the seconds it took.
double feed(const std::string& bin, const std::string& connection, const std::string& data, const std::string& log) {
    qmbase::Process feeder;
    feeder.redirectStdout(log + ".out");
    feeder.redirectStderr(log + ".err");
    ZeltrovaException ex;
    const Clock::time_point start = Clock::now();
    if (!feeder.start({bin + "/docfeeder", connection, data, "-d"}, ex)) die("cannot start docfeeder");
    if (feeder.wait(qmbase::Process::kInfinite) != qmbase::Process::WaitResult::Exited || feeder.exitCode() != 0)
        die("docfeeder failed, see " + log + ".err");
    const double seconds = secondsSince(start);
    std::string out;
    qmdisk::readFileToString(qmdisk::Env::Default(), log + ".out", out);
    size_t sent = 0;
    for (size_t at = 0; (at = out.find("Document set was succefully sent", at)) != std::string::npos; ++at) ++sent;
    if (sent != kDocuments) die("docfeeder sent " + std::to_string(sent) + " documents, see " + log + ".out");
    return seconds;
}

}  // namespace

int main() {
    const char* binEnv = std::getenv("ZELTROVA_BIN");
    if (!binEnv) die("set ZELTROVA_BIN to the folder that holds docfeeder and qdx2d");
    const std::string bin = binEnv;
    const std::string work = "import-bench";
    const std::string data = work + "/data";
    if (!qmdisk::deleteDirectory(qmdisk::Env::Default(), work) ||
        !qmdisk::createDirectories(qmdisk::Env::Default(), work)) {
        die("cannot prepare " + work);
    }
    std::cout << "making " << kDocuments << " document folders of " << kPages << " pages of 1 MB" << std::endl;
    makeDocuments(data);

    // Each step starts on a settled disk and leaves nothing behind; the best of the rounds counts.
    double best = 0, bestPlain = 0, bestDurable = 0;
    const std::string copied = work + "/copied";
    for (int round = 0; round < kRounds; ++round) {
        settleDisk();
        double feedSeconds = 0;
        {
            const std::string password = randomPassword();
            qdx2d::Daemon receiver(qmdisk::Env::Default(), bin + "/qdx2d", work, {{"bench", password}});
            std::string error;
            if (!receiver.start(&error)) die("cannot start qdx2d: " + error);
            feedSeconds = feed(bin, receiver.connection("bench", password), data, work + "/docfeeder");
        }
        qmdisk::deleteDirectory(qmdisk::Env::Default(), work + "/out");
        settleDisk();
        const double plainSeconds = loopbackCopy(data, copied, false);
        qmdisk::deleteDirectory(qmdisk::Env::Default(), copied);
        settleDisk();
        const double durableSeconds = loopbackCopy(data, copied, true);
        qmdisk::deleteDirectory(qmdisk::Env::Default(), copied);
        const double mbs = megabytes() / feedSeconds, plain = megabytes() / plainSeconds;
        const double durable = megabytes() / durableSeconds;
        std::printf("round %d: docfeeder %.1f MB/s, loopback copy %.1f MB/s, loopback copy until on disk %.1f MB/s\n",
                    round + 1, mbs, plain, durable);
        best = std::max(best, mbs);
        bestDurable = std::max(bestDurable, durable);
        bestPlain = std::max(bestPlain, plain);
    }
    qmdisk::deleteDirectory(qmdisk::Env::Default(), work);
    std::printf("docfeeder -> qdx2d: %.1f MB/s (%d documents of %d pages of 1 MB, best of %d)\n", best, kDocuments,
                kPages, kRounds);
    std::printf("plain loopback copy of the same bytes: %.1f MB/s (in memory only, for scale)\n", bestPlain);
    std::printf("the same copy until the disk has it all, as qdx2d before it answers: %.1f MB/s\n", bestDurable);
    // qdx2d syncs each document before it answers, the copy syncs once at the end; docfeeder sends a document's
    // pages while qdx2d still syncs the one before, and 0.6 of the copy's speed is the aim.
    bench::reportRatio("docfeeder -> qdx2d over the copy until on disk", best / bestDurable, 0.6);
    return 0;
}
