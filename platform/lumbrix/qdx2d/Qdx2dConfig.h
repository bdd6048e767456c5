// qdx2d's configuration file:
//   <Qdx2d>
//     <Listen address="127.0.0.1" port="7723"/>
//     <Output folder="/var/spool/qdx2d"/>
//     <Login user="scanner" password="..."/>   (one per login)
//   </Qdx2d>
// The file holds passwords, so it must be a regular file that only its owner can read or write (mode 0600 or
// stricter).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ZeltrovaException.h"

namespace qdx2d {

struct Config {
    std::string address = "127.0.0.1";
    uint16_t port = 7723;
    std::string outputFolder;
    std::map<std::string, std::string> logins;  // user -> password

    ~Config();
    // Reads path; false with the reasons in ex. Error texts never contain a password.
    bool load(const std::string& path, ZeltrovaException& ex);
};

// True when address is a loopback address (127.0.0.0/8 or ::1).
bool isLoopback(const std::string& address);

}  // namespace qdx2d
