/*
 * Builds the pages and monitoring lines of the web interface as strings, and takes apart the
 * queries and form bodies that ask for them. Nothing here writes to a connection: the handlers
 * send what these functions return. Domain and application state is fetched from the Processor on
 * each call, and most pages are framed by pageBegin and kPageEnd. Text bound for a link is
 * percent-encoded first and the finished URL is HTML-escaped after that; the browser and the
 * server undo the two steps in the opposite order.
 */
#include "WebPages.h"

#include <civetweb.h>

#include <algorithm>
#include <cstdio>

#include "PageResources.h"
#include "Processor.h"
#include "ValueTexts.h"

namespace ZeltrovaServer {

namespace {

// url must be percent-encoded already, since only the HTML escaping is done here.
std::string menuItem(std::string_view title, std::string_view url) {
    return "<div class=\"menu-item\"><div class=\"WebFormButton\"><a href=\"" + htmlEscape(url) + "\">" +
           htmlEscape(title) + "</a></div></div>";
}

// The link is relative, so from a page under /auth/ it leads to /auth/domain.
std::string domainUrl(const Zeltrova::u8string& name) { return "domain?name=" + percentEncode(name); }

std::string exceptionBox(const std::string& text) {
    return "<div class=\"exception\"><pre>" + htmlEscape(text) + "</pre></div>";
}

}  // namespace

// Each input byte is looked at once, so the "&" of a reference just written is not escaped again.
// Text that is escaped already must not be passed in: "&lt;" would become "&amp;lt;". Bytes of
// multi-byte UTF-8 characters match no case and pass unchanged.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    // The embedded server's encoder works on C strings: a NUL byte is encoded here.
    std::string out;
    size_t start = 0;
    for (;;) {
        // min turns "not found" into the end of the text. For "a", NUL, "b" the first round
        // encodes "a" and adds "%00", and the second finds no NUL, encodes "b" and returns.
        const size_t nul = std::min(text.find('\0', start), text.size());
        const std::string part(text.substr(start, nul - start));
        // A byte becomes at most three characters, and one more is needed for the terminator, so
        // the encoder cannot run out of room.
        std::string encoded(part.size() * 3 + 1, '\0');
        const int n = mg_url_encode(part.c_str(), encoded.data(), encoded.size());
        if (n > 0) out.append(encoded, 0, static_cast<size_t>(n));
        if (nul == text.size()) return out;
        out += "%00";
        start = nul + 1;
    }
}

std::string urlDecode(std::string_view text) {
    // Decoding never makes a text longer.
    std::string out(text.size() + 1, '\0');
    // The decoder is given the length, so text may be a slice with no terminator. The last
    // argument asks for form decoding: "a+b%20c" becomes "a b c".
    const int n =
        mg_url_decode(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()), 1);
    // Cuts off the terminator and the unused room: "%41" starts with a buffer of 4 bytes and ends
    // as the single character "A".
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Fields are split before they are decoded, so an encoded separator stays part of its value: in
// "name=a%26b&docid=7" the name is "a&b". value is left untouched when the field is not found.
bool formValue(std::string_view data, std::string_view name, std::string& value) {
    while (!data.empty()) {
        const size_t amp = data.find('&');
        const std::string_view field = data.substr(0, amp);
        data = amp == std::string_view::npos ? std::string_view() : data.substr(amp + 1);
        const size_t eq = field.find('=');
        if (urlDecode(field.substr(0, eq)) == name) {
            // A field without "=" counts as present with an empty value. Only the first "="
            // splits, so "a=b=c" gives "b=c".
            value = eq == std::string_view::npos ? std::string() : urlDecode(field.substr(eq + 1));
            return true;
        }
    }
    return false;
}

std::string pageBegin(std::string_view title, const std::vector<MenuItem>& extraItems) {
    // Callers pass the title unescaped; it is escaped once here for both of its places.
    const std::string t = htmlEscape(title);
    std::string page =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">\n"
        "<html><head>\n"
        "\t<title>" +
        t +
        "</title>\n"
        "\t<link rel=\"stylesheet\" href=\"/commons.css\" type=\"text/css\">\n"
        "</head>\n"
        "<body>\n"
        "<div class=\"pageHeader\">\n"
        "<h1>" +
        t +
        "</h1>\n"
        "\t<div class=\"menu\">";
    page += menuItem("Status", "/auth/status");
    for (const MenuItem& item : extraItems) page += menuItem(item.title, item.url);
    page += menuItem("Logout", "/logout");
    page += "</div></div><div class=\"content\">\n";
    return page;
}

DomainQuery readDomainQuery(const Processor& processor, const char* query) {
    DomainQuery result;
    if (!query) {
        result.error = DomainQuery::kNoQuery;
        return result;
    }
    const std::string_view text(query);
    if (text.substr(0, 5) != "name=") {
        result.error = DomainQuery::kSyntax;
        return result;
    }
    // All that follows "name=" is taken as the name, so this query carries the domain and no
    // further field.
    result.name = urlDecode(text.substr(5));
    if (result.name.empty()) {
        result.error = DomainQuery::kMissingName;
        return result;
    }
    result.index = processor.domainIndex(result.name);
    // An index outside the domain list is how an unknown name shows, so callers may use index only
    // when error is kNone.
    if (result.index >= processor.domainCount()) result.error = DomainQuery::kUnknownName;
    return result;
}

bool parseNameAndId(std::string_view text, Zeltrova::u8string& name, uint32_t& id) {
    if (text.size() < 5 || text.substr(0, 5) != "name=") return false;
    // An "&" inside the name arrives as %26, so the first plain one ends the name.
    const size_t amp = text.find('&', 5);
    if (amp == std::string_view::npos) return false;
    const std::string_view rest = text.substr(amp);
    if (rest.size() < 7 || rest.substr(0, 7) != "&docid=") return false;
    // The capture application's ids are unsigned 32-bit values; a longer number names no document.
    uint64_t value = 0;
    // Checking the limit after each digit also keeps value from overflowing: it is at most
    // 4294967295 before a step and so at most 42949672959 after it. Reading stops at the first
    // other character, so "42&token=x" gives 42.
    for (size_t i = 7; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(rest[i] - '0');
        if (value > UINT32_MAX) return false;
    }
    name = urlDecode(text.substr(5, amp - 5));
    id = static_cast<uint32_t>(value);
    return true;
}

std::string statusPage(Processor& processor) {
    // Read once, so that the status line and the choice to show the last exception below rest on
    // the same state.
    const int appState = processor.applicationState();
    std::string page = pageBegin("ZeltrovaServer");
    page += "<p>Zeltrova Status: " + htmlEscape(applicationStateText(appState)) + "</p>";
    page += "<h2>Domains</h2><ul>";
    for (int i = 0; i < processor.domainCount(); ++i) {
        const Zeltrova::u8string name = processor.domainName(i);
        page += "<li><a href=\"" + htmlEscape(domainUrl(name)) + "\">" + htmlEscape(name) + "</a> - " +
                domainStateText(processor.domainState(i)) + "</li>";
    }
    page += "</ul>";
    if (appState == kAppFailedToInitialize || appState == kAppFailed) {
        const std::string text = processor.applicationLastError().format();
        if (!text.empty()) page += "<h2>Last Exception</h2>" + exceptionBox(text);
    }
    return page + kPageEnd;
}

// index must be that of an existing domain; the page's handler takes it from a DomainQuery without
// error.
std::string domainPage(const Processor& processor, int index) {
    const Zeltrova::u8string name = processor.domainName(index);
    const int state = processor.domainState(index);
    DocumentValues v;
    processor.domainValues(index, v);

    std::string page = pageBegin("ZeltrovaServer [" + name + "]");
    page += "<p>State : " + std::string(domainStateText(state)) + "</p>";
    // A connected domain shows its last error only while its last document stands as failed, so an
    // old error does not linger on the page after a good document.
    if (state == kInactive || (state == kConnected && v.lastDocumentStatus == kDocumentFailed)) {
        const std::string text = processor.domainLastError(index).format();
        if (!text.empty()) page += "<h2>Last exception</h2>" + exceptionBox(text);
    }
    if (v.lastDocumentStatus != kNoDocuments) {
        const int shown = shownDocumentStatus(v);
        page += "<h2>Last document</h2>";
        if (shown == kDocumentFailed || shown == kCommitFailed) {
            // The id has to be written unsigned, because parseNameAndId accepts digits only: a
            // stored -1 becomes 4294967295, which turns back into the same 32 bits when the
            // request is made.
            const std::string url = "detail?name=" + percentEncode(name) + "&docid=" + unsignedText(v.documentId);
            page += "<p><a href=\"" + htmlEscape(url) + "\">Detail (more information)</a></p>";
        }
        page += "<ul><li>Status : " + std::string(documentStatusText(shown)) + "</li>";
        page += "<li>Time - opened : " + timeText(v.timeOpened) + "</li>";
        page += "<li>Time - processed : " + timeText(v.timeProcessed) + "</li>";
        page += "<li>Time - processing : " + unsignedText(v.lastProcessingTime) + " ms</li>";
        page += "<li>Page count : " + std::to_string(v.pageCount) + "</li>";
        page += "</ul>\n<h3>Documents</h3>\n<ul>";
        page += "<li>Pending documents : " + std::to_string(v.pendingDocuments) + "</li>";
        page += "<li>Processed documents : " + std::to_string(v.processedDocuments) + "</li>";
        page += "<li>Total processing time : " + unsignedText(v.totalProcessingTime) + " ms</li>";
        page += "</ul>\n";
    }
    return page + kPageEnd;
}

std::string detailPage(const Zeltrova::u8string& name, uint32_t id, const DocumentInfo& info, std::string_view token) {
    std::string page = pageBegin("ZeltrovaServer [" + name + "]", {{"Domain", domainUrl(name)}});
    page +=
        "<script>function confirmDelete(){ if(confirm(\"Do you realy want to delete this document ?\")) return "
        "true; else return false; }</script>";
    page += "<p>Document ID : " + std::to_string(id) + "</p>";
    page += "<h2>Attributes</h2>\n<ul>\n";
    for (const auto& [attribute, value] : info) {
        page += "  <li>" + htmlEscape(attribute) + " = " + htmlEscape(value) + "</li>\n";
    }
    page += "</ul>";
    page += "<p><form action=\"delete-document\" method=\"post\">";
    // The order of these fields matters. A browser posts them as they stand in the form, and
    // parseNameAndId wants the name first and docid right after it; the token is looked up by its
    // name and may follow. The name is only HTML-escaped here, as the browser does the
    // percent-encoding when it posts the form.
    page += "<input type=\"hidden\" name=\"name\" value=\"" + htmlEscape(name) + "\">";
    page += "<input type=\"hidden\" name=\"docid\" value=\"" + std::to_string(id) + "\">";
    page += "<input type=\"hidden\" name=\"token\" value=\"" + htmlEscape(token) + "\">";
    page += "<input type=\"submit\" value=\"Delete\" onclick=\"return confirmDelete();\"></form></p>\n";
    return page + kPageEnd;
}

std::string deletedPage(const Zeltrova::u8string& name) {
    return pageBegin("ZeltrovaServer [" + name + "]", {{"Domain", domainUrl(name)}}) + "<p>Document was deleted.</p>" +
           kPageEnd;
}

std::string loginPausedPage(int64_t seconds) {
    // The note goes into a copy, so the shared login page stays as it is.
    std::string page(loginPageResource().bytes());
    const std::string note = "<p class=\"exception\">Logins are paused after failed attempts: try again in " +
                             std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") + ".</p>\n";
    // Above the form, so that it is the first thing read.
    const size_t form = page.find("<form");
    // A page without a form gets the note at its end; inserting at npos would throw.
    page.insert(form == std::string::npos ? page.size() : form, note);
    return page;
}

// With the application running and one of three domains not connected, the line is "1 1".
std::string nagiosLine(Processor& processor) {
    int notConnected = 0;
    for (int i = 0; i < processor.domainCount(); ++i) {
        if (processor.domainState(i) != kConnected) ++notConnected;
    }
    return std::string(processor.applicationState() == kAppRunning ? "1" : "0") + " " + std::to_string(notConnected);
}

std::string nagiosDomainLine(Processor& processor, const char* query) {
    const DomainQuery q = readDomainQuery(processor, query);
    switch (q.error) {
        case DomainQuery::kNoQuery: return "Wrong request.";
        case DomainQuery::kSyntax: return "Wrong syntax.";
        case DomainQuery::kMissingName: return "Missing domain name.";
        case DomainQuery::kUnknownName: return "Wrong domain name.";
        case DomainQuery::kNone: break;
    }
    DocumentValues v;
    processor.domainValues(q.index, v);
    // 0 fine, 1 missing data, 2 failed (a commit failure among them).
    const int shown = shownDocumentStatus(v);
    // Starts as failed, so a status not named below is reported as a failure and not as fine. A
    // running application with a connected domain, a good last document and three pending ones
    // gives "1 1 0 3".
    const char* code = "2";
    if (shown == kNoDocuments || shown == kDocumentOk) code = "0";
    if (shown == kMissingData) code = "1";
    return std::string(processor.applicationState() == kAppRunning ? "1" : "0") + " " +
           (processor.domainState(q.index) == kConnected ? "1" : "0") + " " + code + " " +
           std::to_string(v.pendingDocuments);
}

}  // namespace ZeltrovaServer
