/*
 * Finds the office's program folder in two registry stores and runs the extension manager there to
 * add the package that lies beside this program. The function run drives it: findOfficeInstallPath
 * picks the key, extensionManagerCommand builds the arguments from that folder and
 * moduleDirectory, and runProcess starts the manager and waits for it. The stores must be loaded
 * before, since run only reads them. A missing office is reported but ends with exit code 0.
 */
#include "OxtReg.h"

#include <ostream>

#include "Process.h"
#include "ZeltrovaString.h"

namespace oxtreg {

namespace {

// Room of the value read, in UTF-16 code units, the terminating zero included.
constexpr size_t kInstallPathCapacity = 260;

void writeLine(std::ostream& stream, std::string_view text) { stream << text << '\n' << std::flush; }

// Counts a character above U+FFFF as two units. U+1F4C4, four bytes in UTF-8, is one wide
// character here and adds 2.
size_t utf16Length(const std::string& text) {
    size_t units = 0;
    for (const wchar_t c : Zeltrova::utf8ToWide(text)) units += c > 0xFFFF ? 2 : 1;
    return units;
}

// The install path from the default value of key, as findOfficeInstallPath describes.
bool readInstallPath(const qmbase::RegistryStore& store, std::string_view key, std::string& path) {
    std::string value;
    if (!store.getDefaultValue(key, value)) return false;
    // Cut before the length is measured, so what follows a zero counts neither for the limit nor
    // for the path.
    if (const size_t zero = value.find('\0'); zero != std::string::npos) value.resize(zero);
    if (utf16Length(value) + 1 > kInstallPathCapacity) return false;
    // An empty value would leave the manager to be looked for in the current folder.
    if (value.empty()) return false;
    // The limit was checked before this "/" is added, so a value of 259 units comes back as a path
    // of 260.
    if (value.back() != '/') value += '/';
    path = value;
    return true;
}

}  // namespace

void loadStore(qmbase::RegistryStore& store, qmbase::RegistryHive hive, std::ostream& err) {
    ZeltrovaException ex;
    if (store.load(hive, ex)) return;
    for (const std::string& message : ex.messages()) writeLine(err, message);
}

bool findOfficeInstallPath(const qmbase::RegistryStore& machine, const qmbase::RegistryStore& user,
                           std::string& path) {
    // Only the first key that exists is read; a failed read does not fall back to the next one.
    for (const qmbase::RegistryStore* store : {&machine, &user}) {
        for (const std::string_view key : kInstallPathKeys) {
            if (store->hasKey(key)) return readInstallPath(*store, key, path);
        }
    }
    return false;
}

std::string moduleDirectory(const std::string& programPath) {
    const size_t slash = programPath.rfind('/');
    return slash == std::string::npos ? std::string() : programPath.substr(0, slash + 1);
}

// Both folders must already end in "/" (or be empty), since the file names are appended as they
// are. Blanks need no quoting, because each argument is an element of its own.
std::vector<std::string> extensionManagerCommand(const std::string& installPath, const std::string& programFolder) {
    return {installPath + "unopkg.com", "add", "-f", "--shared", programFolder + "ZeltrovaOOExt.oxt"};
}

bool runProcess(const std::vector<std::string>& argv, unsigned killTimeMs, std::ostream& err) {
    qmbase::Process process;
    ZeltrovaException ex;
    if (!process.start(argv, ex)) {
        writeLine(err, "Failed to run process");
        return false;
    }
    if (process.wait(killTimeMs) == qmbase::Process::WaitResult::TimedOut) {
        // The 1 becomes the exit code read below, so a killed manager ends as a failure with
        // return code 1.
        process.terminate(1);
        writeLine(err, "Process did not finished -> will be killed");
    }
    if (process.exitCode() == 0) return true;
    writeLine(err, "Process return code: " + std::to_string(process.exitCode()));
    return false;
}

unsigned killTimeFromVariable(const char* value) {
    long long ms = 0;
    // The null test must come first, as the string is built from value. kInfinite itself is
    // refused too, so the wait keeps a limit.
    if (!value || !Zeltrova::u8string(value).toIntStrict(ms) || ms <= 0 ||
        ms >= static_cast<long long>(qmbase::Process::kInfinite)) {
        return kDefaultKillTimeMs;
    }
    return static_cast<unsigned>(ms);
}

int run(const qmbase::RegistryStore& machine, const qmbase::RegistryStore& user, const std::string& programPath,
        unsigned killTimeMs, std::ostream& out, std::ostream& err) {
    std::string installPath;
    if (!findOfficeInstallPath(machine, user, installPath)) {
        writeLine(err, "OpenOffice installation not found");
        return kExitDone;
    }
    if (!runProcess(extensionManagerCommand(installPath, moduleDirectory(programPath)), killTimeMs, err)) {
        writeLine(err, "Registration failed.");
        return kExitFailed;
    }
    writeLine(out, "Registration succeeded.");
    return kExitDone;
}

}  // namespace oxtreg
