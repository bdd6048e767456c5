// qdx2d's configuration file:
//   <Qdx2d>
//     <Listen address="127.0.0.1" port="7723"/>
//     <Output folder="/var/spool/qdx2d"/>
//     <Login user="scanner" password="..."/>   (one per login)
//     <Limits connections="64" loginSeconds="10" idleSeconds="600" sendSeconds="30" loginsPerAddress="16"
//             documentPages="10000" documentAttributeBytes="8388608"/>   (optional, each value too)
//   </Qdx2d>
// The file holds passwords, so it must be a regular file that only its owner can read or write (mode 0600 or
// stricter).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Env.h"
#include "ZeltrovaException.h"

namespace qdx2d {

struct Config {
    std::string address = "127.0.0.1";
    uint16_t port = 7723;
    std::string outputFolder;
    std::map<std::string, std::string> logins;  // user -> password
    // Connections held at once; seconds to log in; seconds a logged-in connection may stay silent; seconds a
    // write to a client may make no progress.
    int connections = 64, loginSeconds = 10, idleSeconds = 600, sendSeconds = 30;
    // What one document may hold: its pages, and the bytes of its attributes and texts (type, ids, attribute names
    // and values, each page's identifier, MIME type and names) with the server's bookkeeping of them (128 bytes per
    // attribute, about 230 per announced page, each page's spool path; docs/qdx2-protocol.md). Far above any
    // document a scanner sends; they bound what one peer can make the server hold in memory and on disk.
    int documentPages = 10000, documentAttributeBytes = 8 << 20;
    // Connections from one address that have not logged in yet, held at once (0: no limit).
    int loginsPerAddress = 16;

    ~Config();
    // Reads path through env; false with the reasons in ex. Error texts never contain a password.
    bool load(qmdisk::Env* env, const std::string& path, ZeltrovaException& ex);
};

// True when address is a loopback address (127.0.0.0/8 or ::1).
bool isLoopback(const std::string& address);

}  // namespace qdx2d
