/*
 * Loads the list of archive servers and prepares one user's job folder. DovrastManager::init
 * drives this: it takes the repository path from the domain's configuration, has the connector
 * read the server file there, and then creates the folder. The component is attached to a domain
 * separately through activate; init needs the component to exist but does not look at its state.
 */
#include "DovrastManager.h"

#include "qmdisk.h"
#include "qmxml.h"

bool DovrastConnector::init(qmdisk::Env* env, const std::string& configFile, ZeltrovaException& ex) {
    qmxml::XMLDocPtr doc;
    if (!doc.loadFile(env, configFile, ex)) {
        ZEX_ADD(ex, "Cannot read configuration file: " + configFile);
        return false;
    }
    qmxml::Node root = doc.getRootElement();
    if (!root.isName("DistrScanConfig")) {
        ZEX_ADD(ex, "Expected DistrScanConfig, found: " + root.getName());
        return false;
    }
    std::vector<DovrastServer> read;
    for (qmxml::Node s = root.getChildElement("Server"); s; s = s.getNextElement("Server")) {
        DovrastServer server;
        Zeltrova::u8string port, interval;
        long long number = 0;
        // The range is tested on the wide number before it is narrowed, so port "70000" is refused
        // and not cut. Prefix and interval may be absent and then keep their defaults.
        if (!s.getPropertyString("name", server.name) || !s.getPropertyString("address", server.address) ||
            !s.getPropertyString("port", port) || !port.toIntStrict(number) || number < 1 || number > 65535) {
            ZEX_ADD(ex, "Server without name, address or valid port in: " + configFile);
            return false;
        }
        server.port = static_cast<int32_t>(number);
        s.getPropertyString("prefix", server.prefix);
        if (s.getPropertyString("interval", interval)) server.interval = interval.toInt();
        read.push_back(server);
    }
    servers = std::move(read);
    return true;
}

const DovrastServer* DovrastConnector::getServer(int index) const {
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (index < 0 || index >= getServerCount()) return nullptr;
    return &servers[static_cast<size_t>(index)];
}

ActivationStatus DovrastComponent::activate(ZeltrovaDomain* target, ZeltrovaException& ex) {
    // Even the same domain is refused a second time until deactivate clears the pointer.
    if (domain) return AS_ALREADY_ACTIVATED;
    if (!target) {
        ZEX_ADD(ex, "No domain");
        return AS_NOT_ACTIVATED;
    }
    domain = target;
    return AS_ACTIVATED;
}

// The steps are not undone on failure: when the user name or the folder is refused, the connector
// already holds the newly read servers.
bool DovrastManager::init(const Zeltrova::u8string& workFolder, const Zeltrova::u8string& user, ZeltrovaException& ex) {
    if (!domain || !component || !connector || !domain->getConfiguration()) {
        ZEX_ADD(ex, "Archive exchange without domain, component or connector");
        return false;
    }
    Zeltrova::u8string repository;
    if (!domain->getConfiguration()->getValue("Zeltrova.Directory.Repository", repository) || repository.empty()) {
        ZEX_ADD(ex, "Missing option Zeltrova.Directory.Repository");
        return false;
    }
    if (!connector->init(env, qmdisk::joinPath(repository, DovrastConnector::kConfigFileName), ex)) {
        ZEX_ADD(ex, "Cannot initialise the archive connector");
        return false;
    }
    // The user name becomes a folder name.
    if (!qmdisk::isPlainLeafName(user)) {
        ZEX_ADD(ex, "Invalid user name: " + user);
        return false;
    }
    const std::string jobs = qmdisk::joinPath(qmdisk::joinPath(workFolder, user), "jobs");
    if (!qmdisk::createDirectories(env, jobs)) {
        ZEX_ADD(ex, "Cannot create folder: " + jobs);
        return false;
    }
    // Set last, so a failed init keeps the previous job folder.
    jobFolder = jobs;
    return true;
}
