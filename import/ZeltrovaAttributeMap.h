// A map of attribute values (text to text), with a small XML form:
//   <Values><Item name="..." value="..."/>...</Values>
#pragma once

#include <map>

#include "ZeltrovaString.h"

class ZeltrovaAttributeMap : public std::map<Zeltrova::u8string, Zeltrova::u8string> {
public:
    ZeltrovaAttributeMap() = default;
    ZeltrovaAttributeMap(const ZeltrovaAttributeMap&) = default;
    // Empties this map, then copies every pair of other.
    ZeltrovaAttributeMap& operator=(const ZeltrovaAttributeMap& other) = default;
    virtual ~ZeltrovaAttributeMap() = default;

    // Inserts every pair of other; keys already present keep their values.
    virtual void merge(const std::map<Zeltrova::u8string, Zeltrova::u8string>& other);
    // Writes the map as XML text into text, one Item per pair in key order; false when it cannot.
    virtual bool save(Zeltrova::u8string& text);
    // Inserts the pairs of XML text (keys already present keep their values). False when the text does not
    // parse, its root is not Values, or an Item lacks name or value (the pairs before it stay).
    virtual bool load(const Zeltrova::u8string& text);
};
