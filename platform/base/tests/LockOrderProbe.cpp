// Takes two of our mutexes in the order that its argument names, so that a test can see what ThreadSanitizer's
// lock-order checks make of it: "inverted" takes A then B, later B then A; "ordered" takes A then B twice, the
// second time with A held twice.
#include <cstring>
#include <iostream>

#include "ThreadMutex.h"

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "inverted") != 0 && std::strcmp(argv[1], "ordered") != 0)) {
        std::cerr << "usage: lock_order_probe inverted|ordered\n";
        return 2;
    }
    const bool inverted = std::strcmp(argv[1], "inverted") == 0;
    qmbase::ThreadMutex a, b;
    {
        qmbase::ThreadMutexGuard first(a);
        qmbase::ThreadMutexGuard second(b);
    }
    if (inverted) {
        qmbase::ThreadMutexGuard first(b);
        qmbase::ThreadMutexGuard second(a);
    } else {
        qmbase::ThreadMutexGuard first(a);
        qmbase::ThreadMutexGuard again(a);
        qmbase::ThreadMutexGuard second(b);
    }
    return 0;
}
