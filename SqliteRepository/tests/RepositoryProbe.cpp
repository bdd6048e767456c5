// Opens (creating when needed) the repository folder named on the command line and closes it again.
//   sqlite_repository_probe <folder>         open and close
//   sqlite_repository_probe <folder> hold    open, print "open", keep the folder until standard input ends
//   sqlite_repository_probe <folder> write   open, store one document in one transaction, close
// Exit 0 on success; else the error record (or the failed commit's message) goes to standard error, exit 1.
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "SqliteRepository.h"

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[2] : "";
    if ((argc != 2 && argc != 3) || (argc == 3 && mode != "hold" && mode != "write")) {
        std::cerr << "usage: sqlite_repository_probe <folder> [hold|write]\n";
        return 2;
    }
    SqliteRepositoryFactory factory(qmdisk::Env::Default());
    ZeltrovaException error;
    PersistentRepositoryI* repository = factory.create(argv[1], error);
    if (!repository) {
        std::cerr << error.format() << "\n";
        return 1;
    }
    int rc = 0;
    if (mode == "hold") {
        std::cout << "open" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    } else if (mode == "write") {
        PersistentTransactionContextI* ctx = repository->beginTransaction(true);
        try {
            delete repository->createDocument(ctx, "root");
            repository->commitTransaction(ctx);
        } catch (const std::exception& e) {
            std::cerr << "Commit failed: " << e.what() << "\n";
            rc = 1;
        }
    }
    factory.destroy(repository);
    return rc;
}
