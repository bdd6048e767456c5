// A data race on purpose between a civetweb request handler and a thread of ours, for the thread-sanitizer build:
// the test around it passes only when ThreadSanitizer reports the race, that is, when cmake/tsan.supp does not hide
// a race in our handlers behind the civetweb frames of their stacks. Exit code 0 when the request was answered.
#include <civetweb.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

int counter = 0;                   // written by the handler and by our thread without a lock: the race
std::atomic<bool> handled{false};  // relaxed, so that it orders nothing

int handler(mg_connection* conn, void*) {
    ++counter;
    handled.store(true, std::memory_order_relaxed);
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return 200;
}

}  // namespace

int main() {
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "1", nullptr};
    mg_callbacks callbacks{};
    mg_context* ctx = mg_start(&callbacks, nullptr, options);
    if (!ctx) return 1;
    mg_set_request_handler(ctx, "/", handler, nullptr);
    mg_server_port ports[1]{};
    if (mg_get_server_ports(ctx, 1, ports) < 1) return 1;
    std::thread ours([] {
        while (!handled.load(std::memory_order_relaxed)) std::this_thread::yield();
        ++counter;
    });
    char error[256] = "";
    mg_connection* client = mg_connect_client("127.0.0.1", ports[0].port, 0, error, sizeof error);
    int status = 0;
    if (client) {
        mg_printf(client, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        if (mg_get_response(client, error, sizeof error, 10000) >= 0)
            status = mg_get_response_info(client)->status_code;
        mg_close_connection(client);
    }
    if (status != 200) handled = true;  // our thread ends either way
    ours.join();
    mg_stop(ctx);
    std::printf("answered %d\n", status);
    return status == 200 ? 0 : 1;
}
