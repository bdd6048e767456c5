// The arrays kept inside a record (attributes, views, snapshots, task actions) and their stored form: one BLOB
// per array, every count and every text prefixed by its length as 4 little-endian bytes. Texts are arbitrary bytes.
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "PersistenceInterfaces.h"

struct DbAttribute {
    std::string name;
    std::string value;
    bool operator==(const DbAttribute&) const = default;
};
using DbAttributes = std::vector<DbAttribute>;

// A named view of an object: attributes of its own; its content is a file of the store.
struct DbView {
    DbAttributes attributes;
    std::string name;
    bool operator==(const DbView&) const = default;
};
using DbViews = std::vector<DbView>;

// A saved state of an object: its attributes and views when the snapshot was taken.
struct DbSnapshot {
    DbAttributes attributes;
    DbViews views;
    bool operator==(const DbSnapshot&) const = default;
};
using DbSnapshots = std::vector<DbSnapshot>;

struct DbTaskAction {
    std::string name;
    std::string description;
    std::string actionCode;
    bool operator==(const DbTaskAction&) const = default;
};
using DbTaskActions = std::vector<DbTaskAction>;

// Encoders never fail; decoders throw SqliteException (SQLITE_CORRUPT) on malformed bytes. An empty blob is an
// empty array.
std::string encodeAttributes(const DbAttributes& attributes);
DbAttributes decodeAttributes(std::string_view bytes);
std::string encodeViews(const DbViews& views);
DbViews decodeViews(std::string_view bytes);
std::string encodeSnapshots(const DbSnapshots& snapshots);
DbSnapshots decodeSnapshots(std::string_view bytes);
std::string encodeActions(const DbTaskActions& actions);
DbTaskActions decodeActions(std::string_view bytes);

// The names of the views, in array order.
std::list<Zeltrova::u8string> collectViewNames(const DbViews& views);
// The first view of that name, or null.
DbView* findView(DbViews& views, std::string_view name);
// Removes the first view of that name; false when there is none.
bool removeViewByName(DbViews& views, std::string_view name);
// Drops the first attribute of that name and appends (name, value) at the end.
void putAttribute(DbAttributes& attributes, const std::string& name, const std::string& value);
// map[name] = value for every pair in array order, so a later duplicate wins.
void attributesToMap(const DbAttributes& attributes, AttributeMap& map);
// The map's pairs in map order.
DbAttributes mapToAttributes(const AttributeMap& map);
