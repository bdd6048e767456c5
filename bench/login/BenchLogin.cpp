// bench_login: a wrong password for a configured user costs a password hash; an unknown user name must cost the
// same, or the answer's time tells which names exist. Times both on one user with a crypt(3) SHA-512 hash (the
// known name is the baseline, measured in the same run) and prints the cheaper one's time over the dearer one's.
#include <crypt.h>

#include <algorithm>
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

// Milliseconds per checkLogin of name with a wrong password, over one round of kAttempts.
double millisecondsPerLogin(const ZeltrovaServer::Users& users, const std::string& name) {
    const auto start = Clock::now();
    for (int i = 0; i < kAttempts; ++i) {
        if (users.checkLogin(name, "wrong password")) die("a wrong password logged in");
    }
    return bench::secondsSince(start) * 1000 / kAttempts;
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
    ZeltrovaServer::Users users(qmdisk::Env::Default());
    ZeltrovaException ex;
    if (!users.read(document.getRootElement(), ex)) die("cannot read the users");

    // The two take turns, so that both meet the machine in the same state; each counts with its best round.
    double known = 1e300, unknown = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        known = std::min(known, millisecondsPerLogin(users, "admin"));
        unknown = std::min(unknown, millisecondsPerLogin(users, "nobody"));
    }
    std::printf("failed login, known user:   %.3f ms (baseline)\n", known);
    std::printf("failed login, unknown user: %.3f ms\n", unknown);
    // Either way round a difference would tell which names exist: the cheaper over the dearer, 1 when equal.
    bench::reportRatio("failed login, the cheaper of unknown and known user over the dearer",
                       std::min(known, unknown) / std::max(known, unknown), 0.9);
    return 0;
}
