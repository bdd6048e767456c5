/*
 * Counts connections per address under one mutex and hands out a Slot for each admitted one. The
 * Slot points back to its counter and gives the place back when released, overwritten or
 * destroyed, so the counter must outlive its slots. An address's entry lives from its first
 * admitted connection to its last release, which also reports and drops its refusal and cut-off
 * counts.
 */
#include "ConnectionsPerAddress.h"

#include <cassert>
#include <utility>

#include "Logs.h"

namespace qmbase {

// Emptying the source leaves one slot owning the place, so it is given back once.
ConnectionsPerAddress::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), address_(std::move(other.address_)) {}

ConnectionsPerAddress::Slot& ConnectionsPerAddress::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // The place held so far must go back before owner_ is overwritten, or its count would
        // never fall.
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        address_ = std::move(other.address_);
    }
    return *this;
}

void ConnectionsPerAddress::Slot::release() {
    if (ConnectionsPerAddress* owner = std::exchange(owner_, nullptr)) owner->release(address_);
}

ConnectionsPerAddress::ConnectionsPerAddress(size_t limit, std::string what, Log log)
    : limit_(limit), what_(std::move(what)), log_(std::move(log)) {}

ConnectionsPerAddress::~ConnectionsPerAddress() { assert(entries_.empty()); }

ConnectionsPerAddress::Slot ConnectionsPerAddress::admit(std::string_view address) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(address);
        if (it == entries_.end()) it = entries_.emplace(std::string(address), Entry()).first;
        Entry& entry = it->second;
        // With a limit of 2, the third and fourth connections are refused: the third logs the line
        // below, the fourth only raises refused to 2, and the last release reports that 2.
        if (limit_ == 0 || entry.held < limit_) {
            ++entry.held;
            return Slot(this, it->first);
        }
        // Refused only while the address holds limit (> 0) connections, so its entry stays until they end.
        if (entry.refused++ == 0) {
            lines.push_back("too many " + what_ + " from " + qmutils::logText(address) + " (at most " +
                            std::to_string(limit_) + " at once): further ones are refused until some end");
        }
    }
    // The mutex is free by now, so a log callback that calls held() doesn't deadlock.
    write(lines);
    return Slot();
}

void ConnectionsPerAddress::release(const std::string& address) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(address);
        assert(it != entries_.end() && it->second.held > 0);
        // While other connections of the address remain, only the count drops; the totals wait for
        // the last one.
        if (it == entries_.end() || --it->second.held > 0) return;
        if (it->second.refused > 0) {
            lines.push_back(std::to_string(it->second.refused) + " " + what_ + " from " + qmutils::logText(address) +
                            " were refused over the limit of " + std::to_string(limit_));
        }
        if (it->second.cutOff > 0) {
            lines.push_back(std::to_string(it->second.cutOff) + " " + what_ + " from " + qmutils::logText(address) +
                            " were cut off to make room for other clients");
        }
        entries_.erase(it);
    }
    write(lines);
}

// Leaves held alone: the connection keeps its place until its slot is released.
void ConnectionsPerAddress::noteCutOff(const Slot& slot) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(slot.address_);
        assert(slot.owner_ == this && it != entries_.end());
        // Repeats the assert's condition for builds where NDEBUG removes it; an empty slot ends
        // here, as its owner_ is null.
        if (slot.owner_ != this || it == entries_.end()) return;
        if (it->second.cutOff++ == 0) {
            lines.push_back(what_ + " from " + qmutils::logText(slot.address_) +
                            " are being cut off to make room for other clients");
        }
    }
    write(lines);
}

size_t ConnectionsPerAddress::held(std::string_view address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Uses find, so asking about an unknown address adds no entry.
    const auto it = entries_.find(address);
    return it == entries_.end() ? 0 : it->second.held;
}

void ConnectionsPerAddress::write(const std::vector<std::string>& lines) const {
    if (!log_) return;
    for (const std::string& line : lines) log_(line);
}

}  // namespace qmbase
