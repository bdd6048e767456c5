// The repository connection's VFS. While a gate is set, the first write or truncation of the database file waits for
// the gate and fails with SQLITE_IOERR_WRITE when it answers false; later ones pass, so that a rollback can put
// pages back. A commit sets the gate to the end of its content syncs: SQLite writes and syncs its journal meanwhile,
// and no row reaches the database file before the files it names are durable.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "SqliteVfsShim.h"

class CommitGateVfs : public SqliteVfsShim {
public:
    explicit CommitGateVfs(std::string name) : SqliteVfsShim(std::move(name), false) {}
    // Sets the gate (on the connection's thread, between statements); null takes it away.
    void setGate(std::function<bool()> gate) { gate_ = std::move(gate); }

private:
    int beforeWrite(int openFlags) override { return pass(openFlags); }
    int beforeTruncate(int openFlags) override { return pass(openFlags); }
    int pass(int openFlags) {
        if ((openFlags & SQLITE_OPEN_MAIN_DB) == 0 || !gate_) return SQLITE_OK;
        return std::exchange(gate_, nullptr)() ? SQLITE_OK : SQLITE_IOERR_WRITE;
    }

    std::function<bool()> gate_;
};
