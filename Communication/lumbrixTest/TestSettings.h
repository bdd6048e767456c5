// Settings shared by the suites: the test server's port and the two test logins with their shared password.
// The password never appears in any output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "LumbrixServer.h"

namespace lumbrix_test {

// LUMBRIX_TEST_PORT, else 7723. 0 (as CTest runs the program): every server that a suite starts listens on a port
// that the system picks, so that runs side by side never share one.
uint16_t testPort();
// lumbrixServerCreate with config; from then on connections go to the port of that server.
int32_t createServer(const LumbrixServerConfig& config, LumbrixServer** server);
// Where connections go: the port of the last server created, else testPort() or, when that is 0, a port on which
// nothing listened when it was chosen.
uint16_t serverPort();
// LUMBRIX_TEST_USER1 / LUMBRIX_TEST_USER2, else "qdxtest1" / "qdxtest2".
const std::string& firstLogin();
const std::string& secondLogin();
// LUMBRIX_TEST_PASSWORD, else a random password made once per run.
const std::string& password();

// "server=127.0.0.1;port=<serverPort()>;user=<user>;password=<password>" plus ";" extra when extra is not empty.
std::string connectionString(const std::string& user, const std::string& extra = "");
// A server on the loopback address and testPort() that accepts the logins for which accept answers true, with the
// password.
LumbrixServerConfig serverConfig(std::function<bool(const std::string& user)> accept);

// Calls done every 100 ms until it answers true or tries ran out; its last answer.
bool waitFor(const std::function<bool()>& done, int tries = 50);

}  // namespace lumbrix_test
