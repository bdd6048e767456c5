// oxtreg: registers the product's office extension ZeltrovaOOExt.oxt, which lies beside the program, with the
// installed office suite by running the suite's extension manager.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "Registry.h"

namespace oxtreg {

// Exit codes.
constexpr int kExitDone = 0;  // registered, or no office installation to register with
constexpr int kExitFailed = 1;

// How long the extension manager may run before it is killed.
constexpr unsigned kDefaultKillTimeMs = 60000;
// Shortens or lengthens that time (a positive number of milliseconds); meant for tests.
constexpr const char* kKillTimeVariable = "ZELTROVA_OXTREG_KILL_MS";

// The keys whose default value names the office's program folder, tried in this order in the machine store and
// then in the user store.
inline constexpr std::string_view kInstallPathKeys[] = {"SOFTWARE\\OpenOffice.org\\UNO\\InstallPath",
                                                        "SOFTWARE\\OpenOffice.org\\Layers_\\UNO\\InstallPath"};

// Loads the store of hive. A store that cannot be read, or is refused (a link, not a regular file, too large),
// counts as holding no keys, as a registry key that cannot be opened; why is written on err, naming the file.
void loadStore(qmbase::RegistryStore& store, qmbase::RegistryHive hive, std::ostream& err);
// The office's program folder with a trailing "/": the default value of the first key that exists. False when no
// key exists, or the first one has no default value, an empty one, or one longer than the read offers room for
// (259 UTF-16 code units and the terminating zero).
bool findOfficeInstallPath(const qmbase::RegistryStore& machine, const qmbase::RegistryStore& user, std::string& path);
// The folder of the program file with its trailing "/"; empty when programPath holds no "/".
std::string moduleDirectory(const std::string& programPath);
// The extension manager's arguments: the manager in installPath, "add -f --shared", the package in programFolder.
std::vector<std::string> extensionManagerCommand(const std::string& installPath, const std::string& programFolder);
// Runs argv, killing it with its process group after killTimeMs; true when it ended with exit code 0. Failures
// are reported on err.
bool runProcess(const std::vector<std::string>& argv, unsigned killTimeMs, std::ostream& err);
// The kill time that the variable's value asks for; kDefaultKillTimeMs when it is unset or not a positive number.
unsigned killTimeFromVariable(const char* value);

// The whole program; the exit code.
int run(const qmbase::RegistryStore& machine, const qmbase::RegistryStore& user, const std::string& programPath,
        unsigned killTimeMs, std::ostream& out, std::ostream& err);

}  // namespace oxtreg
