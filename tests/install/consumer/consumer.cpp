// SPDX-License-Identifier: MIT
// Uses an installed quorvel from C++: the header through the imported
// target, a broadcast to two handlers, and a status hook of its own in place
// of the library's weak default. Exit status 0 when everything answered as
// expected.
#include <quorvel.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

int failures = 0;
int32_t status_port = QUORVEL_INVALID;

void expect(bool passed, const char *what) {
    if (!passed) {
        std::printf("unexpected: %s\n", what);
        ++failures;
    }
}

void print_text(const char *who, const void *data, size_t len) {
    std::printf("  %s: %.*s\n", who, static_cast<int>(len), static_cast<const char *>(data));
}

void display(uint32_t /*port*/, const void *data, size_t len) {
    print_text("display", data, len);
}

void archive(uint32_t /*port*/, const void *data, size_t len) {
    print_text("archive", data, len);
}

}  // namespace

// Replaces the library's empty default: a received status report goes to
// every handler of the status port.
extern "C" void quorvel_on_recv_status(uint32_t /*port*/, const void *data, size_t len) {
    std::printf("  consumer status hook\n");
    expect(quorvel_send_status(static_cast<uint32_t>(status_port), data, len) == 0, "send_status from the hook");
}

int main() {
    char header_version[sizeof "65535.65535.65535"];
    const int written = std::snprintf(header_version, sizeof header_version, "%d.%d.%d", QUORVEL_VERSION_MAJOR,
                                      QUORVEL_VERSION_MINOR, QUORVEL_VERSION_PATCH);
    expect(written > 0 && static_cast<size_t>(written) < sizeof header_version, "header version fits");
    expect(std::strcmp(header_version, QUORVEL_PACKAGE_VERSION) == 0, "header version is the package version");
    std::printf("header version matches the package: %s\n", failures == 0 ? "yes" : "no");

    quorvel_init();
    status_port = quorvel_port_create();
    expect(status_port != QUORVEL_INVALID, "port_create");
    quorvel_port_set_type(status_port, QUORVEL_CHANNEL_STATUS);
    expect(quorvel_port_add_handler(status_port, display) == 0, "add display");
    expect(quorvel_port_add_handler(status_port, archive) == 0, "add archive");
    std::printf("%s port with %" PRId32 " handlers\n", quorvel_channel_name(quorvel_port_get_type(status_port)),
                quorvel_port_handler_count(status_port));

    static const char report[] = "battery 87%";
    std::printf("send_status\n");
    expect(quorvel_send_status(static_cast<uint32_t>(status_port), report, sizeof report - 1) == 0, "send_status");
    std::printf("quorvel_on_recv_status\n");
    quorvel_on_recv_status(static_cast<uint32_t>(status_port), report, sizeof report - 1);
    // The library's own default, still linked in: it does nothing.
    std::printf("quorvel_on_recv_sensor\n");
    quorvel_on_recv_sensor(0, report, sizeof report - 1);

    quorvel_reset();
    std::printf("%s\n", failures == 0 ? "done" : "FAILED");
    return failures == 0 ? 0 : 1;
}
