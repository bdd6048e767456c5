/*
 * Holds the table of simulated calls and turns faults text into rules that are used up as calls
 * are made. parse checks each line against the call and fault tables and stores rules and other
 * lines together, in file order. take searches those lines for a matching rule and spends one of
 * its counts, and text writes the lines back with what is left, so the result can be parsed again
 * later. parse first drops the lines held before, including counts not yet written out. Nothing
 * here locks, so concurrent use of one object needs ordering by the caller.
 */
#include "CaptureFaults.h"

#include <iterator>

namespace zcapture {

namespace {

// callInfo indexes this table with the numeric value of Op, so a new call goes at the same
// position in both. The names are what a faults file must spell exactly, case included, and the
// shape decides whether parse accepts "wrongtype" for the call.
constexpr CallInfo kCalls[] = {
    {"Application.domains", ResultShape::Object},
    {"Domains.item", ResultShape::VariantObject},
    {"Domain.configuration", ResultShape::Object},
    {"Domain.status", ResultShape::Variant},
    {"Domain.disconnect", ResultShape::Plain},
    {"Domain.connect", ResultShape::Plain},
    {"Domain.components", ResultShape::Object},
    {"Domain.mainFrame", ResultShape::Object},
    {"Domain.isConnected", ResultShape::Plain},
    {"Domain.reconnect", ResultShape::Plain},
    {"DomainConfiguration.getValue", ResultShape::Plain},
    {"DomainConfiguration.setValue", ResultShape::Plain},
    {"Components.item", ResultShape::VariantObject},
    {"Component.object", ResultShape::Object},
    {"DocumentManagerComponent.documents", ResultShape::Object},
    {"DocumentManagerComponent.getDocument", ResultShape::Object},
    {"DocumentManagerComponent.remove", ResultShape::Plain},
    {"Documents.count", ResultShape::Variant},
    {"Documents.item", ResultShape::VariantObject},
    // Handed out as zcomIAttributes directly, so "nointerface" can only fail the call.
    {"Document.attributes", ResultShape::Plain},
    {"Document.pages", ResultShape::Object},
    {"Document.send", ResultShape::Plain},
    {"Document.id", ResultShape::Variant},
    {"Attributes.values", ResultShape::Variant},
    {"Pages.count", ResultShape::Variant},
    {"Pages.enumerator", ResultShape::Object},
    {"EnumVARIANT.next", ResultShape::VariantObject},
    {"Page.document", ResultShape::Object},
    {"Page.type", ResultShape::Plain},
    {"Page.saveAs", ResultShape::Plain},
    {"Page.open", ResultShape::Object},
    {"Page.isValid", ResultShape::Plain},
    {"ObjectView.save", ResultShape::Plain},
    {"ObjectView.close", ResultShape::Plain},
    {"MainFrame.visible", ResultShape::Plain},
    {"MainFrame.setVisible", ResultShape::Plain},
    {"ConnectionPoint.advise", ResultShape::Plain},
    {"ConnectionPoint.unadvise", ResultShape::Plain},
};
// Checks only the number of entries, with Unadvise as the last Op. Order is not checked, so
// entries must be kept in step with the enum by hand, and a new last Op must be named here.
static_assert(std::size(kCalls) == static_cast<size_t>(Op::Unadvise) + 1, "one entry per call");

// Returns a pointer into the static table, or null for a name it does not hold, which parse
// reports as an unknown call.
const CallInfo* findCall(std::string_view name) {
    for (const CallInfo& info : kCalls) {
        if (name == info.name) return &info;
    }
    return nullptr;
}

struct KindName {
    const char* name;
    FaultKind kind;
    bool forSend;  // a send outcome rather than a call fault
};

// "error" stands here twice, once as a call fault and once as a send outcome. A search by name
// must therefore also compare forSend, while a search by kind finds one entry.
constexpr KindName kKinds[] = {
    {"E_FAIL", FaultKind::Fail, false},         {"S_FALSE", FaultKind::False, false},
    {"wrongtype", FaultKind::WrongType, false}, {"nointerface", FaultKind::NoInterface, false},
    {"error", FaultKind::Error, false},         {"success", FaultKind::SendSuccess, true},
    {"cancel", FaultKind::SendCancel, true},    {"error", FaultKind::SendError, true},
};

const char* kindName(FaultKind kind) {
    for (const KindName& k : kKinds) {
        if (k.kind == kind) return k.name;
    }
    // Reached only for a kind without an entry, such as None; text asks only for rules, and a
    // rule's kind is never None.
    return "?";
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits off the next blank-separated word of rest.
std::string_view nextWord(std::string_view& rest) {
    size_t start = 0;
    while (start < rest.size() && isBlank(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    // With only blanks left, start and end both reach the end, so the word is empty and so is
    // rest. Otherwise rest keeps the blank that ended the word: "a  b" gives "a" and leaves "  b".
    const std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return word;
}

// The carriage return is dropped only at the end, so a file with CRLF line ends parses like one
// with plain newlines.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A count: "*" or 1 to 999999999.
bool parseCount(std::string_view word, int64_t& count) {
    if (word == "*") {
        count = -1;
        return true;
    }
    // Nine digits at most keeps the sum below far inside 64 bits. Refusing a leading zero also
    // refuses "0", which inside a rule means used up.
    if (word.empty() || word.size() > 9 || word[0] == '0') return false;
    count = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        count = count * 10 + (c - '0');
    }
    return true;
}

}  // namespace

const CallInfo& callInfo(Op op) { return kCalls[static_cast<size_t>(op)]; }

void FaultsFile::parse(std::string_view text, std::vector<std::string>& warnings) {
    lines_.clear();
    size_t number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counts blank and comment lines too, so the number in a warning is the line's place in
        // the text, starting at 1.
        ++number;

        Line line;
        line.raw = std::string(raw);
        std::string_view rest = trimmed(raw);
        if (rest.empty() || rest[0] == '#') {
            lines_.push_back(std::move(line));
            continue;
        }
        const std::string_view call = nextWord(rest);
        const std::string_view kind = nextWord(rest);
        const bool send = call == kSendEventCall;
        const CallInfo* info = send ? nullptr : findCall(call);
        std::string problem;
        if (!send && !info) problem = "unknown call \"" + std::string(call) + "\"";
        // kind stays None unless both the name and the send side match, so "cancel" on
        // Domain.connect or "E_FAIL" on SendEvent ends up in the check below.
        for (const KindName& k : kKinds) {
            if (problem.empty() && kind == k.name && k.forSend == send) line.kind = k.kind;
        }
        if (problem.empty() && line.kind == FaultKind::None) {
            problem = "fault \"" + std::string(kind) + "\" does not apply to " + std::string(call);
        }
        // info is null for a send or an unknown call, but neither gets here with WrongType: the
        // loop above gives a send only send outcomes, and an unknown call has already set problem.
        if (problem.empty() && line.kind == FaultKind::WrongType && info->shape != ResultShape::Variant &&
            info->shape != ResultShape::VariantObject) {
            problem = std::string(call) + " has no variant result";
        }
        // The count is optional; a text that begins with a digit needs it.
        std::string_view after = rest;
        const std::string_view word = nextWord(after);
        if (problem.empty() && !word.empty() && parseCount(word, line.count)) rest = after;
        line.text = std::string(trimmed(rest));
        // Only the two error kinds carry a text, so anything left over on another kind makes the
        // line invalid instead of being dropped silently.
        if (problem.empty() && !line.text.empty() && line.kind != FaultKind::Error &&
            line.kind != FaultKind::SendError) {
            problem = "unexpected text after the count";
        }
        if (!problem.empty()) {
            warnings.push_back("line " + std::to_string(number) + ": " + problem);
            // With rule still false, take passes over this line and text writes it back from raw,
            // unchanged.
            line.kind = FaultKind::None;
            lines_.push_back(std::move(line));
            continue;
        }
        line.rule = true;
        line.call = std::string(call);
        lines_.push_back(std::move(line));
    }
}

// File order is priority. With "Domain.connect S_FALSE 2" above "Domain.connect E_FAIL *", the
// first two calls get S_FALSE and later ones E_FAIL. When nothing matches, fault is left
// untouched.
bool FaultsFile::take(std::string_view call, Fault& fault) {
    for (Line& line : lines_) {
        if (!line.rule || line.call != call || line.count == 0) continue;
        // A count of -1 is not reduced, so a "*" rule never runs out and hides later rules for the
        // same call.
        if (line.count > 0) --line.count;
        fault.kind = line.kind;
        fault.text = line.text;
        return true;
    }
    return false;
}

std::string FaultsFile::text() const {
    std::string out;
    for (const Line& line : lines_) {
        if (!line.rule) {
            out += line.raw + "\n";
        } else if (line.count != 0) {
            // Rules are rebuilt from their fields, so spacing is normalized and the count is
            // written out. "Domain.connect error 3 link down" becomes "Domain.connect error 2 link
            // down" after one take.
            out += line.call + " " + kindName(line.kind) + " " +
                   (line.count < 0 ? std::string("*") : std::to_string(line.count));
            if (!line.text.empty()) out += " " + line.text;
            out += "\n";
        }
    }
    return out;
}

}  // namespace zcapture
