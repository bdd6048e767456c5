/*
 * Implements attribute lists over a sorted map behind a plain function interface. Null arguments
 * are answered with a neutral result instead of being followed. Returned texts point into the
 * map's own strings, so the list must outlive their use.
 */
#include "LumbrixAttributes.h"

#include <iterator>

#include "RecordsImpl.h"

LumbrixAttributes* lumbrixAttributesCreate() { return new LumbrixAttributes(); }

void lumbrixAttributesDelete(LumbrixAttributes* list) { delete list; }

bool lumbrixAttributesSet(LumbrixAttributes* list, const char* name, const char* value) {
    if (!list || !name) return false;
    if (value)
        list->entries.insert_or_assign(name, value);
    else
        list->entries.erase(name);
    // Removing a name that is not there also succeeds.
    return true;
}

const char* lumbrixAttributesGet(const LumbrixAttributes* list, const char* name) {
    if (!list || !name) return nullptr;
    const auto it = list->entries.find(name);
    return it == list->entries.end() ? nullptr : it->second.c_str();
}

uint32_t lumbrixAttributesGetCount(const LumbrixAttributes* list) {
    return list ? static_cast<uint32_t>(list->entries.size()) : 0;
}

bool lumbrixAttributesGetAt(const LumbrixAttributes* list, uint32_t index, const char** name, const char** value) {
    if (!list || index >= list->entries.size()) return false;
    // Walks from the first entry, so a higher index costs more steps.
    const auto it = std::next(list->entries.begin(), index);
    if (name) *name = it->first.c_str();
    if (value) *value = it->second.c_str();
    return true;
}

int32_t lumbrixAttributesCopy(const LumbrixAttributes* from, LumbrixAttributes* to) {
    if (!from || !to) return -1;
    // Copying a list onto itself changes nothing but still answers its size.
    if (from != to) {
        for (const auto& [name, value] : from->entries) to->entries.insert_or_assign(name, value);
    }
    // Counts the source's entries, not the new ones: copying {a, b} into {b, c} answers 2 and
    // leaves a, b and c, with b's value replaced.
    return static_cast<int32_t>(from->entries.size());
}

void lumbrixAttributesClear(LumbrixAttributes* list) {
    if (list) list->entries.clear();
}
