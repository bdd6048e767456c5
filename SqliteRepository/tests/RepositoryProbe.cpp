// Opens (creating when needed) the repository folder named on the command line and closes it again.
// Exit 0 when it opened; else the error record goes to standard error and the exit code is 1.
#include <iostream>

#include "SqliteRepository.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sqlite_repository_probe <folder>\n";
        return 2;
    }
    SqliteRepositoryFactory factory;
    ZeltrovaException error;
    PersistentRepositoryI* repository = factory.create(argv[1], error);
    if (!repository) {
        std::cerr << error.format() << "\n";
        return 1;
    }
    factory.destroy(repository);
    return 0;
}
