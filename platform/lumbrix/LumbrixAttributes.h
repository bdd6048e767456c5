// Attribute lists: name/value pairs of byte strings, one value per name, indexed in ascending name order.
#pragma once

#include <cstdint>

struct LumbrixAttributes;

// A new empty list; freed with lumbrixAttributesDelete.
LumbrixAttributes* lumbrixAttributesCreate();
void lumbrixAttributesDelete(LumbrixAttributes* list);
// Sets name to value, replacing an earlier value; a null value removes the name. False for a null list or name.
bool lumbrixAttributesSet(LumbrixAttributes* list, const char* name, const char* value);
// The value of name, or null. Valid until the list changes.
const char* lumbrixAttributesGet(const LumbrixAttributes* list, const char* name);
uint32_t lumbrixAttributesGetCount(const LumbrixAttributes* list);
// The entry at index in name order into name and value (valid until the list changes); false past the end.
bool lumbrixAttributesGetAt(const LumbrixAttributes* list, uint32_t index, const char** name, const char** value);
// Sets every entry of from into to; the number of entries copied, -1 when a list is null.
int32_t lumbrixAttributesCopy(const LumbrixAttributes* from, LumbrixAttributes* to);
void lumbrixAttributesClear(LumbrixAttributes* list);
