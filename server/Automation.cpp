/*
 * Reads values and error details from the capture application's automation objects and turns them
 * into an int, a line in an exception record or a line on standard output. The steps of a helper
 * build on each other, so the first call that fails ends it. Callers get no failure result: they
 * see 0, at most one added line, or no output.
 */
#include "Automation.h"

#include <cstdio>
#include <string>

namespace ZeltrovaServer {

int32_t variantToInt(const zcomVariant& value) {
    if (value.vt() == VT_I4) return value.lVal();
    // Values above INT32_MAX come out negative: 0xFFFFFFFF becomes -1.
    if (value.vt() == VT_UINT) return static_cast<int32_t>(value.uintVal());
    return 0;
}

void addErrorDetail(zcomIUnknown* page, ZeltrovaException& ex) {
    ReferencedPtr<zcomISupportErrorInfo> support;
    if (!queryInterface(page, support) || support->interfaceSupportsErrorInfo(IID_zcomIPage) != S_OK) return;
    ReferencedPtr<zcomIErrorInfo> info;
    const HRESULT hr = zcomGetErrorInfo(info.getAssigmentAddress());
    if (FAILED(hr)) {
        ZEX_ADD(ex, "Cannot get error detail");
        return;
    }
    // Success codes other than S_OK pass the test above, so the call can succeed without giving an
    // object.
    if (!info) {
        ZEX_ADD(ex, "Error detail is NULL");
        return;
    }
    Zeltrova::u8string description;
    if (info->getDescription(&description) != S_OK) {
        ZEX_ADD(ex, "Cannot get error description");
        return;
    }
    ZEX_ADD(ex, "Reposted exception from COM:\n-----Begin of exception----\n\n" + description +
                    "\n\n-----End of exception----\n");
}

void echoDomainEvent(zcomIDispatch* domainObject, std::string_view text) {
    ReferencedPtr<zcomIDomain> domain;
    ReferencedPtr<zcomIDispatch> configurationObject;
    ReferencedPtr<zcomIDomainConfiguration> configuration;
    Zeltrova::u8string name;
    if (!queryInterface(domainObject, domain) ||
        domain->configuration(configurationObject.getAssigmentAddress()) != S_OK ||
        !queryInterface(configurationObject.get(), configuration) ||
        configuration->getValue(zcomVariant::fromText("Connection.Domain"), &name) != S_OK) {
        return;
    }
    // Built whole, written in one call and flushed, so that the line appears at once even when the
    // output is buffered.
    const std::string line = name + ": " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace ZeltrovaServer
