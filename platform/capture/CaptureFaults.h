// The calls of the simulated capture application by name, and the faults files that make them fail on demand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zcapture {

// What a call hands back, which decides the faults that apply to it.
enum class ResultShape {
    Plain,          // no variant and no object result
    Variant,        // a variant of a fixed type
    VariantObject,  // a variant holding an object
    Object,         // an object
};

// Every call, in the order of the call table.
enum class Op {
    ApplicationDomains,
    DomainsItem,
    DomainConfiguration,
    DomainStatus,
    DomainDisconnect,
    DomainConnect,
    DomainComponents,
    DomainMainFrame,
    DomainIsConnected,
    DomainReconnect,
    ConfigurationGetValue,
    ConfigurationSetValue,
    ComponentsItem,
    ComponentObject,
    ManagerDocuments,
    ManagerGetDocument,
    ManagerRemove,
    DocumentsCount,
    DocumentsItem,
    DocumentAttributes,
    DocumentPages,
    DocumentSend,
    DocumentId,
    AttributesValues,
    PagesCount,
    PagesEnumerator,
    EnumNext,
    PageDocument,
    PageType,
    PageSaveAs,
    PageOpen,
    PageIsValid,
    ViewSave,
    ViewClose,
    MainFrameVisible,
    MainFrameSetVisible,
    Advise,
    Unadvise,
};

struct CallInfo {
    const char* name;  // "Domain.connect"
    ResultShape shape;
};

const CallInfo& callInfo(Op op);

// The name of the pseudo-call whose rules choose the outcome of a send.
inline constexpr std::string_view kSendEventCall = "SendEvent";

enum class FaultKind {
    None,
    Fail,         // E_FAIL
    False,        // S_FALSE, no result
    WrongType,    // S_OK with a variant of the wrong type
    NoInterface,  // an object that answers no interface of its own, or E_NOINTERFACE
    Error,        // E_FAIL with a given error text
    SendSuccess,  // send outcomes (SendEvent only)
    SendCancel,
    SendError,
};

struct Fault {
    FaultKind kind = FaultKind::None;
    std::string text;
    explicit operator bool() const { return kind != FaultKind::None; }
};

// One faults file: "<call> <fault> [<count>|*] [<text>]" lines; "#" starts a comment line.
class FaultsFile {
public:
    // Reads text; every line that is not a valid rule is kept as it stands and reported in warnings.
    void parse(std::string_view text, std::vector<std::string>& warnings);
    // Fires the first rule for call that has a count left: uses one count and gives its fault.
    bool take(std::string_view call, Fault& fault);
    // The file with the remaining counts; rules used up are left out, other lines kept.
    std::string text() const;

private:
    struct Line {
        std::string raw;  // kept when this is not a rule
        bool rule = false;
        std::string call;
        FaultKind kind = FaultKind::None;
        int64_t count = 1;  // -1: every call
        std::string text;
    };
    std::vector<Line> lines_;
};

}  // namespace zcapture
