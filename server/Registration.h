// The server's identity in the registry store and its service unit. The store keeps default values only, so a
// named value N of a key K is kept as the default value of the key K\N.
//   SOFTWARE\Classes\AppID\{AppID}                       = ZeltrovaServer
//   SOFTWARE\Classes\AppID\{AppID}\LocalService          = ZeltrovaServer   (registered as a service)
//   SOFTWARE\Classes\AppID\ZeltrovaServer.EXE\AppID      = {AppID}
//   SOFTWARE\Classes\CLSID\{class}                       = ZeltrovaServer Class, with LocalServer32, AppID, TypeLib
//   SOFTWARE\Classes\TypeLib\{library}\1.0               = ZeltrovaServer 1.0 Type Library
//   SOFTWARE\Classes\Interface\{interface}               = zscomIServer, with TypeLib
// A service is a systemd unit "ZeltrovaServer.service" in the folder of the machine store; it runs as the owner of
// the configuration file, never as root.
#pragma once

#include <ostream>
#include <string>

#include "Env.h"
#include "Registry.h"

namespace ZeltrovaServer {

inline constexpr char kServiceName[] = "ZeltrovaServer";
inline constexpr char kAppId[] = "{DD04DCDB-E0F1-494E-B1EB-D191D5C89E9F}";
inline constexpr char kTypeLibId[] = "{9C32BC53-3BDC-4E2A-B1D9-7A93F7177198}";
inline constexpr char kServerInterfaceId[] = "{B2EC89DF-3230-4303-AC28-40D23B5F2E4F}";
inline constexpr char kServerClassId[] = "{9C7B33D4-4E48-40F0-9F6A-5052C6459CC1}";

// Exit codes of the registration steps and of a start without registration.
inline constexpr int kRegistrationFailed = 1;
inline constexpr int kNotRegistered = 2;

struct RegistrationContext {
    qmbase::RegistryStore* store;  // the machine store, loaded
    std::string programPath;       // the program file
    std::string configPath;        // the configuration file, absolute; its owner is the service's account
    std::string unitPath;          // the service unit's file
    qmdisk::Env* env;              // the file steps go through it
};

// The service unit's file beside the machine store.
std::string serviceUnitPath();

// Registers the AppID for a console program or a service (installing the service), then the class and the type
// library, and saves the store. 0, or kRegistrationFailed with the reason on err.
int registerServer(const RegistrationContext& context, bool asService, std::ostream& err);
// Unregisters the class and the type library, then the AppID (removing the service), and saves the store.
int unregisterServer(const RegistrationContext& context, std::ostream& err);

enum class RunMode { NotRegistered, ConsoleProgram, Service };
// How a registered server runs: as a service when its AppID holds LocalService.
RunMode registeredRunMode(const qmbase::RegistryStore& store);

}  // namespace ZeltrovaServer
