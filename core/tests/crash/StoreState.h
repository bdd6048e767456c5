// What a repository folder holds, read through its opened database: every row and every content file, to compare
// the state after a crash or a failure with the states before and after the lock; and whether every row has
// exactly the files it lists, each holding the content that its "crc" attribute describes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "SqliteDatabase.h"

namespace crashcheck {

// Keys: "counters", "document <id>", "object <id>" (its row and every file of its id with a description of the
// bytes), "task <id>", "binding <id>", "source" (the import source beside the folder, when it exists), and "tmp"
// and "undo" when anything lies there.
using StoreState = std::map<std::string, std::string>;

StoreState readState(SqliteDatabase& db, const std::string& folder);

// One line per key whose values differ ("key: <first> | <second>"); empty when the states are equal.
std::string differences(const StoreState& first, const StoreState& second);

// What is wrong: a state of an object (current or snapshot, content or view) whose file is missing, or whose
// content its "crc" does not describe, or that has a file without a "crc"; a file that no row lists; anything in
// the temporary or undo folder. Without currentDescribed, the current content and views are only required to be
// there when described: a lock whose describing step was refused after its content step leaves them apart.
std::vector<std::string> soundnessProblems(SqliteDatabase& db, bool currentDescribed = true);

// Opens the repository at folder (its persistence layer, which finishes what a crash left): what is wrong with it
// when it is not exactly before or after (with the differences from the nearer of the two) or not sound, or cannot
// be opened; empty when all is well.
std::vector<std::string> problemsAfterOpening(const std::string& folder, const StoreState& before,
                                              const StoreState& after);
// The state of the repository at folder, opened as problemsAfterOpening does.
StoreState stateOf(const std::string& folder);

}  // namespace crashcheck
