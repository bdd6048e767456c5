// The texts of the web interface: page frame, status, domain and document pages, and the monitoring lines.
// Every value from the configuration, the capture application or the request is HTML-escaped in a page and
// percent-encoded in a URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Domain.h"

namespace ZeltrovaServer {

class Processor;

// Texts sent as they are after the HTML header.
inline constexpr char kWrongRequest[] = "<html><body>Wrong request.</body></html>";
inline constexpr char kWrongSyntax[] = "<html><body>Wrong syntax.</body></html>";
inline constexpr char kMissingDomainName[] = "<html><body>Missing domain name.</body></html>";
inline constexpr char kWrongDomainName[] = "<html><body>Wrong domain name.</body></html>";
inline constexpr char kWrongDomain[] = "<html><body>Wrong domain.</body></html>";
inline constexpr char kOnlyGet[] = "Error: Accepting only GET requests.";
inline constexpr char kOnlyPost[] = "Error: Accepting only POST requests.";
inline constexpr char kInfoFailed[] = "<html><body><p>Failed to get document info.</p></body></html>";
inline constexpr char kDeleteFailed[] = "<html><body><p>Failed to delete document.</p></body></html>";
inline constexpr char kProcessorBusy[] =
    "<html><body><p>The server is busy; nothing was done. Try again later.</p></body></html>";
inline constexpr char kBadToken[] = "<html><body>Invalid form token.</body></html>";
inline constexpr char kOtherSite[] = "<html><body>Refused: the request came from another site.</body></html>";

// & < > " ' as character references.
std::string htmlEscape(std::string_view text);
// Percent-encoded by the embedded server: every byte but A-Z a-z 0-9 and - _ . ~ $ , ; ( ) as %xx.
std::string percentEncode(std::string_view text);
// %xx sequences and "+" (a blank in forms) decoded by the embedded server; a malformed % sequence stays as it is.
std::string urlDecode(std::string_view text);
// The decoded value of the first field called name in "a=1&b=2"; false when there is none.
bool formValue(std::string_view data, std::string_view name, std::string& value);

struct MenuItem {
    Zeltrova::u8string title;
    Zeltrova::u8string url;
};

// The frame up to the opening of the content division, and its end.
std::string pageBegin(std::string_view title, const std::vector<MenuItem>& extraItems = {});
inline constexpr char kPageEnd[] = "</div></body></html>";

// Outcome of reading "name=<domain>" from a query (null when there is none).
struct DomainQuery {
    enum Error { kNone, kNoQuery, kSyntax, kMissingName, kUnknownName };
    Error error = kNone;
    int index = -1;
    Zeltrova::u8string name;
};
DomainQuery readDomainQuery(const Processor& processor, const char* query);

// Reads "name=<domain>&docid=<digits>..." (detail and delete); false when it does not parse or the id does not
// fit in 32 bits.
bool parseNameAndId(std::string_view text, Zeltrova::u8string& name, uint32_t& id);

std::string statusPage(Processor& processor);
std::string domainPage(const Processor& processor, int index);
// token is the session's form token that the delete form carries.
std::string detailPage(const Zeltrova::u8string& name, uint32_t id, const DocumentInfo& info, std::string_view token);
std::string deletedPage(const Zeltrova::u8string& name);
// The login page with the note that logins are paused for seconds: the answer while failed logins make a client
// wait.
std::string loginPausedPage(int64_t seconds);
// "1 n": 1 when the application runs, and the number of domains that are not connected.
std::string nagiosLine(Processor& processor);
// The domain line for a query ("name=..."), or its error text.
std::string nagiosDomainLine(Processor& processor, const char* query);

}  // namespace ZeltrovaServer
