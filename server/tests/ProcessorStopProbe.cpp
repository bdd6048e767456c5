// Stops a Processor whose domain check does not end, with the stop's limit shortened to the milliseconds of its
// argument and the stop's own action when the thread outlasts it: the program must end there, with the
// Processor's exit code and a line in the system log (standard error here). Its scratch folders are made under
// $TMPDIR, which the test that runs it removes.
#include <cstdlib>
#include <iostream>

#include "ServerTestSupport.h"
#include "zcomFactory.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: processor_stop_probe <limit ms>\n";
        return 2;
    }
    const unsigned limitMs = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    server_test::TestWorld world;
    world.addDomain("alpha");
    server_test::GateEnv gate(world.root());
    zeltrova_test::TempDir logs;
    ZeltrovaServer::Processor processor(qmdisk::Env::Default(), 10, [&](ReferencedPtr<zcomIApplication>& application) {
        return zcomCreateCaptureSimulation(world.root(), &gate, application.getAssigmentAddress());
    });
    processor.setStopLimit(limitMs, nullptr);
    server_test::readDomains(processor, R"(<Domains><Domain name="alpha" user="scan" password="pw"/></Domains>)",
                             logs.path());
    processor.start();
    if (!server_test::waitFor([&] { return processor.domainState(0) == ZeltrovaServer::kConnected; })) return 4;
    gate.close();
    if (!gate.waitHeld()) return 4;
    processor.stop();
    std::cerr << "the stop returned while the thread was still held\n";
    gate.open();
    return 0;
}
