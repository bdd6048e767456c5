// bench_login: a wrong password for a configured user costs a password hash; an unknown user name must cost the
// same, or the answer's time tells which names exist. Times both on one user with a crypt(3) SHA-512 hash and
// prints the unknown name's time and its ratio to the known name's (the baseline, measured in the same run).
#include <crypt.h>

#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "Users.h"
#include "qmxml.h"

namespace {

constexpr int kRounds = 5;
constexpr int kAttempts = 100;

using bench::Clock;
using bench::die;

// Milliseconds per checkLogin of name with a wrong password; the best of kRounds.
double millisecondsPerLogin(const ZeltrovaServer::Users& users, const std::string& name) {
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kAttempts; ++i) {
            if (users.checkLogin(name, "wrong password")) die("a wrong password logged in");
        }
        const double ms = bench::secondsSince(start) * 1000 / kAttempts;
        if (ms < best) best = ms;
    }
    return best;
}

}  // namespace

int main() {
    crypt_data data{};
    const char* salt = crypt_gensalt_rn("$6$", 0, nullptr, 0, data.setting, sizeof data.setting);
    const char* hash = salt ? crypt_r("the right one", salt, &data) : nullptr;
    if (!hash || hash[0] != '$') die("cannot hash");
    const std::string xml = std::string(R"(<Users><User name="admin" passwordHash=")") + hash + R"("/></Users>)";
    qmxml::XMLDocPtr document;
    if (!document.loadBuffer(xml.data(), xml.size())) die("cannot read the users");
    ZeltrovaServer::Users users;
    ZeltrovaException ex;
    if (!users.read(document.getRootElement(), ex)) die("cannot read the users");

    const double known = millisecondsPerLogin(users, "admin");
    const double unknown = millisecondsPerLogin(users, "nobody");
    std::printf("failed login, known user:   %.3f ms (baseline)\n", known);
    std::printf("failed login, unknown user: %.3f ms, ratio %.2f\n", unknown, unknown / known);
    return 0;
}
