// Settings shared by the suites: the test server's port and the two test logins with their shared password.
// The password never appears in any output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "LumbrixServer.h"

namespace lumbrix_test {

// LUMBRIX_TEST_PORT, else 7723.
uint16_t testPort();
// LUMBRIX_TEST_USER1 / LUMBRIX_TEST_USER2, else "qdxtest1" / "qdxtest2".
const std::string& firstLogin();
const std::string& secondLogin();
// LUMBRIX_TEST_PASSWORD, else a random password made once per run.
const std::string& password();

// "server=127.0.0.1;port=<test port>;user=<user>;password=<password>" plus ";" extra when extra is not empty.
std::string connectionString(const std::string& user, const std::string& extra = "");
// A server on the loopback test port that accepts the logins for which accept answers true, with the password.
LumbrixServerConfig serverConfig(std::function<bool(const std::string& user)> accept);

// Calls done every 100 ms until it answers true or tries ran out; its last answer.
bool waitFor(const std::function<bool()>& done, int tries = 50);

}  // namespace lumbrix_test
