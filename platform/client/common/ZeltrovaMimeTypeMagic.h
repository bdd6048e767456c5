// MIME type detection by magic rules in the freedesktop.org shared-mime-info form:
//   <mime-info><mime-type type="..."><magic priority="50">
//     <match type="string|byte|big16|big32|little16|little32|host16|host32" offset="N[:M]" value="..." [mask="0x.."]>
//       nested matches: at least one must hold as well
//     </match>
//   </magic></mime-type></mime-info>
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "Env.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

class ZeltrovaMimeTypeMagic {
public:
    // Adds the rules of one shared-mime-info file, read through env. False with an entry in ex when it is not such
    // a file, a rule is malformed or it declares a document type (as the distribution's own file does; nothing of
    // the file is added then).
    bool initFreeDesktopOrg(qmdisk::Env* env, const std::string& path, ZeltrovaException& ex);
    // The same from text in memory.
    bool initFreeDesktopOrgBuffer(const std::string& text, ZeltrovaException& ex);
    // The type whose magic holds for data with the highest priority (the first added among equals); false when
    // no rule holds.
    bool detect(const std::string& data, Zeltrova::u8string& mimeType) const;
    size_t getRuleCount() const { return rules.size(); }

private:
    struct Match {
        enum Kind { String, Byte, Big16, Big32, Little16, Little32, Host16, Host32 } kind = String;
        uint32_t from = 0, to = 0;  // offset range, both included
        std::string value, mask;    // value bytes; mask bytes of the same length, or empty
        std::vector<Match> children;
        bool holds(const std::string& data) const;
        bool holdsAt(const std::string& data, size_t offset) const;
    };
    struct Rule {
        Zeltrova::u8string mimeType;
        int priority = 50;
        std::vector<Match> matches;  // any one must hold
    };

    static bool readMatch(xmlNodePtr node, Match& match, ZeltrovaException& ex);

    std::vector<Rule> rules;
};
