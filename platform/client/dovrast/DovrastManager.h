// The archive exchange's place in a domain: the connector that knows the archive servers, the domain component,
// and the manager that sets both up for one user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Env.h"
#include "ZeltrovaCommon.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

struct DovrastServer {
    Zeltrova::u8string name;
    Zeltrova::u8string address;
    int32_t port = 0;
    Zeltrova::u8string prefix;
    int32_t interval = 0;  // seconds between polls
};

// The archive servers of a "DistrScanConfig" file: <DistrScanConfig><Server name address port prefix interval/>.
class DovrastConnector {
public:
    static constexpr const char* kConfigFileName = "DistrScanConfig.xml";

    // Reads the servers of the file through env, replacing those read before. False with an entry in ex when the
    // file is missing or malformed (the servers read before stay).
    bool init(qmdisk::Env* env, const std::string& configFile, ZeltrovaException& ex);
    int getServerCount() const { return static_cast<int>(servers.size()); }
    // Null when index is out of range.
    const DovrastServer* getServer(int index) const;

private:
    std::vector<DovrastServer> servers;
};

// The domain component of the archive exchange.
class DovrastComponent : public ZeltrovaDomainComponent {
public:
    Zeltrova::u8string getName() override { return "Dovrast"; }
    ActivationStatus activate(ZeltrovaDomain* domain, ZeltrovaException& ex) override;
    void deactivate() override { domain = nullptr; }
    ZeltrovaDomain* getDomain() const { return domain; }

private:
    ZeltrovaDomain* domain = nullptr;
};

class DovrastManager {
public:
    // None is owned; all must outlive the manager. The job folder is made through env.
    DovrastManager(ZeltrovaDomain* domain, DovrastComponent* component, DovrastConnector* connector,
                   qmdisk::Env* env)
        : domain(domain), component(component), connector(connector), env(env) {}

    // Reads the servers from "DistrScanConfig.xml" in the domain's "Zeltrova.Directory.Repository" folder and
    // prepares the user's job folder below workFolder. False with entries in ex.
    bool init(const Zeltrova::u8string& workFolder, const Zeltrova::u8string& user, ZeltrovaException& ex);
    // workFolder/<user>/jobs, once init succeeded.
    const Zeltrova::u8string& getJobFolder() const { return jobFolder; }

private:
    ZeltrovaDomain* domain;
    DovrastComponent* component;
    DovrastConnector* connector;
    qmdisk::Env* env;
    Zeltrova::u8string jobFolder;
};
