/*
 * Records the server in the machine's registry store and, for a service, writes a systemd unit
 * file beside that store. Registering first removes an existing unit, then sets the AppID keys,
 * installs a new unit if asked, sets the class keys and saves the store last. Unregistering
 * deletes the same groups of keys and the unit, and also saves last. A step that reports failure
 * ends the run before the save, with the reason on err. At a normal start registeredRunMode reads
 * the keys back to choose between service and console program.
 */
#include "Registration.h"

#include <cerrno>
#include <cstdlib>

#include "Env.h"
#include "Process.h"
#include "ZeltrovaException.h"
#include "qmdisk.h"

namespace ZeltrovaServer {

namespace {

const std::string kClasses = "SOFTWARE\\Classes";
const std::string kAppIdRoot = kClasses + "\\AppID";
const std::string kAppIdKey = kAppIdRoot + "\\" + kAppId;
const std::string kLocalService = kAppIdKey + "\\LocalService";
const std::string kExeKey = kAppIdRoot + "\\ZeltrovaServer.EXE";
const std::string kClassKey = kClasses + "\\CLSID\\" + kServerClassId;
const std::string kTypeLibKey = kClasses + "\\TypeLib\\" + kTypeLibId;
const std::string kInterfaceKey = kClasses + "\\Interface\\" + kServerInterfaceId;

void report(std::ostream& err, const std::string& message) {
    err << kServiceName << ": " << message << "\n" << std::flush;
}

// The message of a file step that failed, then on the next line the system's reason (errno of that step).
void reportFailedStep(std::ostream& err, const std::string& message, const std::string& path) {
    // The reason is taken before anything is printed, because writing to the stream may itself
    // change errno. Call this function directly after the failed step for the same reason.
    const std::string reason = qmbase::systemReason(errno);
    report(err, message);
    report(err, path + ": " + reason);
}

// A value for a unit file line: quoted, with systemd's specifiers and variables escaped.
std::string unitQuote(const std::string& text) {
    // Each special character is put in front of itself, or a backslash in front of a quote or
    // backslash, before the character is copied. So /opt/50%/srv becomes "/opt/50%%/srv". Line
    // breaks pass through unchanged; installService rejects them in the two paths beforehand.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

bool serviceExists(const RegistrationContext& context) { return qmdisk::fileExists(context.env, context.unitPath); }

// The account that the service runs as: the owner of its configuration file, named so that systemd takes it.
// False, with the reason on err, when there is no file to take it from or the owner is root.
bool serviceAccount(const RegistrationContext& context, std::string& account, std::ostream& err) {
    uint32_t owner = 0;
    unsigned mode = 0;
    // Owner and mode are read together, but only the owner matters here; readConfiguration judges
    // the mode when the server starts.
    if (!qmdisk::getOwnerAndMode(context.env, context.configPath, owner, mode)) {
        report(err, "Could not start service: the configuration file " + context.configPath +
                        " cannot be found; the service runs as the account that owns it");
        return false;
    }
    // User id 0 is root. Refusing here, before a unit is written, keeps root out of the User=
    // line.
    if (owner == 0) {
        report(err, "Could not start service: the configuration file " + context.configPath +
                        " belongs to root, and the service never runs as root; give the file to the account that "
                        "should run it (chown)");
        return false;
    }
    account = qmbase::accountName(owner);
    // The name goes into the User= line without quoting, so only letters, digits, dot, underscore
    // and hyphen pass, with no hyphen in front. Otherwise the numeric id stands in, which systemd
    // also accepts: an owner 1001 without a usable name gives User=1001.
    const bool plainName = !account.empty() && account[0] != '-' &&
                           account.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                     "0123456789._-") == std::string::npos;
    if (!plainName) account = std::to_string(owner);
    return true;
}

bool installService(const RegistrationContext& context, std::ostream& err) {
    // An existing unit is left as it is. registerAppId removes the old one first, so registering
    // again still writes the current paths and account.
    if (serviceExists(context)) return true;
    std::string account;
    if (!serviceAccount(context, account, err)) return false;
    // A unit file is read line by line, so a line break inside a path would end ExecStart early
    // and turn the rest into a directive of its own.
    for (const std::string* text : {&context.programPath, &context.configPath}) {
        if (text->find_first_of("\r\n") != std::string::npos) {
            report(err, "Could not start service");
            return false;
        }
    }
    // The folder must exist before the unit can be written. A unit path without a slash lies in
    // the current folder and needs none.
    const size_t slash = context.unitPath.rfind('/');
    if (slash != std::string::npos && !qmdisk::createDirectories(context.env, context.unitPath.substr(0, slash))) {
        reportFailedStep(err, "Could not open Service Manager", context.unitPath.substr(0, slash));
        return false;
    }
    // For the program /opt/z/srv and the configuration /opt/z/a.xml this gives "/opt/z/srv"
    // -CONFIG "/opt/z/a.xml", which readCommandLine takes apart again when the service starts.
    const std::string exec = unitQuote(context.programPath) + " -CONFIG " + unitQuote(context.configPath);
    std::string unit =
        "# Written by ZeltrovaServer -Service; removed by ZeltrovaServer -RegServer or -UnregServer.\n"
        "[Unit]\n"
        "Description=ZeltrovaServer\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=" +
        exec + "\n";
    // The service must find the same registration and capture application as the program that installed it.
    unit += "Environment=" +
            unitQuote("ZELTROVA_REGISTRY_MACHINE=" + qmbase::registryStorePath(qmbase::RegistryHive::LocalMachine)) +
            "\n";
    // The variable is copied only if it is set in the environment of the installing program, since
    // a systemd service doesn't inherit that environment.
    if (const char* root = std::getenv("ZELTROVA_CAPTURE_ROOT")) {
        unit += "Environment=" + unitQuote(std::string("ZELTROVA_CAPTURE_ROOT=") + root) + "\n";
    }
    // SIGTERM is the signal that ends messageLoop in both run modes and leads to the orderly stop.
    // systemd kills the process if that stop takes longer than 90 seconds.
    unit += "KillSignal=SIGTERM\nTimeoutStopSec=90\n";
    // The server needs its files, loopback or network sockets and nothing of the system's own.
    unit += "User=" + account +
            "\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=\n"
            "ProtectSystem=full\n"
            "PrivateDevices=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "RestrictSUIDSGID=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictNamespaces=yes\n"
            "LockPersonality=yes\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
            "SystemCallArchitectures=native\n"
            "UMask=0077\n";
    if (!qmdisk::writeFileAtomically(context.env, unit, context.unitPath, 0644)) {
        reportFailedStep(err, "Could not start service", context.unitPath);
        return false;
    }
    return true;
}

bool removeService(const RegistrationContext& context, std::ostream& err) {
    // A unit that isn't there counts as removed, so registering for the first time and
    // unregistering twice both get past this step.
    if (!serviceExists(context)) return true;
    if (!qmdisk::deleteFile(context.env, context.unitPath)) {
        reportFailedStep(err, "Could not delete service", context.unitPath);
        return false;
    }
    return true;
}

bool registerAppId(const RegistrationContext& context, bool asService, std::ostream& err) {
    if (!removeService(context, err)) return false;
    qmbase::RegistryStore& store = *context.store;
    // registeredRunMode requires this parent key as well as the AppID key, so it is created when
    // absent.
    if (!store.hasKey(kAppIdRoot)) store.setDefaultValue(kAppIdRoot, "");
    store.setDefaultValue(kAppIdKey, kServiceName);
    store.setDefaultValue(kExeKey + "\\AppID", kAppId);
    // A LocalService key left from an earlier service registration would make registeredRunMode
    // answer Service for a program now registered for the console. It is therefore deleted first
    // and set again only for a service.
    store.deleteKey(kLocalService);
    if (asService) {
        store.setDefaultValue(kLocalService, kServiceName);
        if (!installService(context, err)) return false;
    }
    return true;
}

bool registerClass(const RegistrationContext& context) {
    qmbase::RegistryStore& store = *context.store;
    // The chain stops at the first value the store refuses; registerServer then returns without
    // saving.
    return store.setDefaultValue(kClassKey, "ZeltrovaServer Class") &&
           store.setDefaultValue(kClassKey + "\\LocalServer32", context.programPath) &&
           store.setDefaultValue(kClassKey + "\\AppID", kAppId) &&
           store.setDefaultValue(kClassKey + "\\TypeLib", kTypeLibId) &&
           store.setDefaultValue(kTypeLibKey + "\\1.0", "ZeltrovaServer 1.0 Type Library") &&
           store.setDefaultValue(kInterfaceKey, "zscomIServer") &&
           store.setDefaultValue(kInterfaceKey + "\\TypeLib", kTypeLibId);
}

int save(const RegistrationContext& context, std::ostream& err) {
    ZeltrovaException ex;
    if (!context.store->save(ex)) {
        report(err, "Could not write the registry store: " + ex.format());
        return kRegistrationFailed;
    }
    return 0;
}

}  // namespace

std::string serviceUnitPath() {
    const std::string store = qmbase::registryStorePath(qmbase::RegistryHive::LocalMachine);
    const size_t slash = store.rfind('/');
    // A store at /etc/z/store gives the folder /etc/z, one at /store gives / instead of an empty
    // string, and a bare file name gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : store.substr(0, slash == 0 ? 1 : slash);
    return qmdisk::joinPath(folder, std::string(kServiceName) + ".service");
}

int registerServer(const RegistrationContext& context, bool asService, std::ostream& err) {
    // The AppID comes first because this step also removes or installs the unit. If it fails,
    // neither the class keys nor the save are reached.
    if (!registerAppId(context, asService, err)) return kRegistrationFailed;
    if (!registerClass(context)) {
        report(err, "Could not register the class: the program path cannot be stored");
        return kRegistrationFailed;
    }
    return save(context, err);
}

int unregisterServer(const RegistrationContext& context, std::ostream& err) {
    qmbase::RegistryStore& store = *context.store;
    for (const std::string& key : {kClassKey, kTypeLibKey, kInterfaceKey}) store.deleteKey(key);
    // The unit goes before the AppID keys. If it can't be deleted, the function returns without
    // saving the key deletions made above.
    if (!removeService(context, err)) return kRegistrationFailed;
    store.deleteKey(kLocalService);
    // Without this key registeredRunMode returns NotRegistered. The AppID root above it is left in
    // place.
    store.deleteKey(kAppIdKey);
    store.deleteKey(kExeKey);
    return save(context, err);
}

RunMode registeredRunMode(const qmbase::RegistryStore& store) {
    if (!store.hasKey(kAppIdRoot) || !store.hasKey(kAppIdKey)) return RunMode::NotRegistered;
    // The presence of LocalService alone decides; its value isn't read.
    return store.hasKey(kLocalService) ? RunMode::Service : RunMode::ConsoleProgram;
}

}  // namespace ZeltrovaServer
