#include "BenchSupport.h"

#include <errno.h>

#include <cstdlib>
#include <iostream>

#include "Process.h"

namespace bench {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void die(const std::string& message) {
    std::cerr << program_invocation_short_name << ": " << message << std::endl;
    std::exit(1);
}

void settleDisk() {
    // sync(1) rather than a call of our own: it waits for every file system, as a person measuring would.
    for (const char* program : {"/bin/sync", "/usr/bin/sync"}) {
        qmbase::Process sync;
        ZeltrovaException ex;
        if (sync.start({program}, ex)) {
            sync.wait(qmbase::Process::kInfinite);
            return;
        }
    }
}

}  // namespace bench
