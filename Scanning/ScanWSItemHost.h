// What an export item needs from whoever runs it: the export manager implements it.
#pragma once

#include <cstdint>

#include "ZeltrovaString.h"

class ScanWSItemHost {
public:
    // Progress of the running item, value of total; called on the thread that runs it.
    virtual void reportProgress(uint32_t value, uint32_t total) = 0;
    // The user text of the export commands.
    virtual Zeltrova::u8string getName() = 0;

protected:
    ~ScanWSItemHost() = default;
};
