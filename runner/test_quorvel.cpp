// SPDX-License-Identifier: MIT
// quorvel self-test: 36 checks in eight sections against the router, with a
// plain-text report on standard output. Exit status 0 when every check
// passed, 1 otherwise.
//
// Every check is a function test_<name>; its printed name is <name>. A check
// opens with TEST_BEGIN, which tracks the ports it creates and, when the
// function returns, deletes them and prints its PASS or FAIL line. The first
// failed CHECK prints one diagnostic line and returns from the check. The
// message arguments of a CHECK are evaluated only on failure, after the
// line prefix has been printed. A report that cannot be written (standard
// output full or closed) ends with one line on standard error and status 1.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "quorvel.h"

namespace {

// Counters that the report prints with %d are int: int32_t is long on
// arm-none-eabi.
int _total_run;
int _total_pass;
int _total_fail;
int32_t _err;
const char *_cur_name;
int _h_cnt;
int _rx_s;
int _rx_t;

constexpr int32_t tracked_ports = 16;

// Ports a check created, deleted when the check ends. Ids past the 16th are
// dropped and stay allocated.
struct port_tracker {
    int32_t ids[tracked_ports];
    int32_t count;
};

// TEST_BEGIN and TEST_END of one check, as a scope: the destructor runs the
// end of the check however the body left (by its end or by a failed CHECK).
class check_scope {
public:
    explicit check_scope(const char *function_name) {
        static constexpr size_t prefix = sizeof("test_") - 1;
        _cur_name = function_name + prefix;
        _err = 0;
    }
    check_scope(const check_scope &) = delete;
    check_scope &operator=(const check_scope &) = delete;

    ~check_scope() {
        for (int32_t i = 0; i < tracker_.count; ++i) {
            quorvel_port_delete(tracker_.ids[i]);
        }
        if (_err != 0) {
            ++_total_fail;
            std::printf("  FAIL %s\n", _cur_name);
        } else {
            ++_total_pass;
            std::printf("  PASS %s\n", _cur_name);
        }
        ++_total_run;
    }

    void track(int32_t id) {
        if (tracker_.count < tracked_ports) {
            tracker_.ids[tracker_.count] = id;
            ++tracker_.count;
        }
    }

    int32_t new_port() {
        const int32_t id = quorvel_port_create();
        track(id);
        return id;
    }

    // Forget the most recently tracked id (after the check deleted it).
    void untrack() {
        if (tracker_.count > 0) {
            --tracker_.count;
        }
    }

private:
    port_tracker tracker_{};
};

void report_failure_begin(int line) {
    std::printf("  %s [line %d]: ", _cur_name, line);
}

void report_failure_end() {
    std::putchar('\n');
    _err = 1;
}

// A router result as the int that %d prints. int32_t is long on
// arm-none-eabi and on AVR, where int has 16 bits; every value printed this
// way (a handler count, a result code) fits in 16.
int as_int(int32_t value) {
    return static_cast<int>(value);
}

// Text comparison that treats a null result as a mismatch.
bool same_text(const char *actual, const char *expected) {
    return actual != nullptr && std::strcmp(actual, expected) == 0;
}

}  // namespace

#define TEST_BEGIN() check_scope check_(static_cast<const char *>(__func__))
#define TRACK(id) check_.track(id)
#define NEW_PORT check_.new_port()
#define UNTRACK check_.untrack()

#define CHECK(cond)                         \
    do {                                    \
        if (!(cond)) {                      \
            report_failure_begin(__LINE__); \
            report_failure_end();           \
            return;                         \
        }                                   \
    } while (0)

#define CHECK_MSG(cond, ...)                \
    do {                                    \
        if (!(cond)) {                      \
            report_failure_begin(__LINE__); \
            std::printf(__VA_ARGS__);       \
            report_failure_end();           \
            return;                         \
        }                                   \
    } while (0)

// A "// report line: ID" comment names the CHECK on the next line: the
// expected reports of the fault builds (tests/report/expected_report_*.txt) say
// {{line:ID}} where that CHECK's line number appears, so lines may move.

namespace {

// ---- Probe handlers: five distinct addresses, one shared counter ----------
//
// The router tells handlers apart by address. Each probe also stores its own
// mark in _h_last, so no two bodies are the same machine code and a linker's
// identical-code folding (--icf=all) cannot merge them into one address.
// volatile keeps the stores: a write-only variable would otherwise be
// dropped, and the bodies would be identical again.

volatile int32_t _h_last;

void _h(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    ++_h_cnt;
    _h_last = 0;
}
void _h_a(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    ++_h_cnt;
    _h_last = 1;
}
void _h_b(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    ++_h_cnt;
    _h_last = 2;
}
void _h_c(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    ++_h_cnt;
    _h_last = 3;
}
void _h_d(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    ++_h_cnt;
    _h_last = 4;
}

void reset_hstate() {
    _h_cnt = 0;
}

void rx_s(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    ++_rx_s;
}
void rx_t(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    ++_rx_t;
}

}  // namespace

// The runner's own receive hooks replace the router's empty defaults; the
// control hook is left to the router.
extern "C" void quorvel_on_recv_sensor(uint32_t port, const void *data, size_t len) {
    rx_s(port, data, len);
}
extern "C" void quorvel_on_recv_status(uint32_t port, const void *data, size_t len) {
    rx_t(port, data, len);
}

namespace {

// ---- [uninitialized] ------------------------------------------------------

void test_error_uninit() {
    TEST_BEGIN();
    const int r = quorvel_send_sensor(0, "d", 1);
    CHECK_MSG(r == -1, "expected -1, got %d", r);
}

// ---- [port management] ----------------------------------------------------

void test_port_create_basic() {
    TEST_BEGIN();
    const int p = NEW_PORT;
    // report line: port_create_basic
    CHECK_MSG(p >= 0, "create returned %d", p);
}

void test_port_create_multiple() {
    TEST_BEGIN();
    const int32_t a = NEW_PORT;
    const int32_t b = NEW_PORT;
    const int32_t c = NEW_PORT;
    // report line: port_create_multiple
    CHECK_MSG(a >= 0 && b >= 0 && c >= 0, "some invalid");
    CHECK_MSG(a != b && b != c, "IDs should be unique");
}

void test_port_create_reuse() {
    TEST_BEGIN();
    const int a = NEW_PORT;
    quorvel_port_delete(a);
    const int b = NEW_PORT;
    CHECK_MSG(a == b, "expected reuse ID %d, got %d", a, b);
}

void test_port_delete_invalid() {
    TEST_BEGIN();
    quorvel_port_delete(-1);
    quorvel_port_delete(9999);
}

void test_port_delete_twice() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_delete(p);
    quorvel_port_delete(p);
    UNTRACK;
}

void test_port_default_state() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    CHECK_MSG(quorvel_port_get_type(p) == -1, "type should be -1");
    // report line: port_default_state
    CHECK_MSG(quorvel_port_handler_count(p) == 0, "handler count should be 0");
}

void test_port_create_max() {
    TEST_BEGIN();
    int n = 0;
    for (int32_t i = 0; i < QUORVEL_MAX_PORTS; ++i) {
        const int32_t id = quorvel_port_create();
        if (id == QUORVEL_INVALID) {
            break;
        }
        TRACK(id);
        ++n;
    }
    // report line: port_create_max
    CHECK_MSG(n >= QUORVEL_MAX_PORTS, "expected 64, got %d", n);
    CHECK_MSG(quorvel_port_create() == QUORVEL_INVALID, "expected INVALID after exhaustion");
}

// ---- [type set/get] -------------------------------------------------------

void test_type_set_get() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    // report line: type_set_get
    CHECK_MSG(quorvel_port_get_type(p) == QUORVEL_CHANNEL_SENSOR, "type mismatch");
}

void test_type_clear() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_set_type(p, -1);
    CHECK_MSG(quorvel_port_get_type(p) == -1, "should be -1");
}

void test_type_switch() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_set_type(p, QUORVEL_CHANNEL_STATUS);
    // report line: type_switch
    CHECK_MSG(quorvel_port_get_type(p) == QUORVEL_CHANNEL_STATUS, "should be status");
}

void test_type_from_invalid() {
    TEST_BEGIN();
    CHECK(quorvel_port_get_type(-1) == -1);
    CHECK(quorvel_port_get_type(999) == -1);
}

// ---- [multi-handler add/remove] -------------------------------------------

void test_handler_add_one() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    // report line: handler_add_one.add
    CHECK_MSG(quorvel_port_add_handler(p, _h) == 0, "add failed");
    // report line: handler_add_one.count
    CHECK_MSG(quorvel_port_handler_count(p) == 1, "count=%d", as_int(quorvel_port_handler_count(p)));
}

void test_handler_add_multiple() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    // report line: handler_add_multiple.add
    CHECK_MSG(quorvel_port_add_handler(p, _h_a) == 0, "add a");
    CHECK_MSG(quorvel_port_add_handler(p, _h_b) == 0, "add b");
    CHECK_MSG(quorvel_port_add_handler(p, _h_c) == 0, "add c");
    // report line: handler_add_multiple.count
    CHECK_MSG(quorvel_port_handler_count(p) == 3, "count=%d", as_int(quorvel_port_handler_count(p)));
}

void test_handler_add_duplicate() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    // report line: handler_add_duplicate
    CHECK_MSG(quorvel_port_add_handler(p, _h) == 0, "first add");
    CHECK_MSG(quorvel_port_add_handler(p, _h) == -3, "duplicate should return -3");
}

void test_handler_add_max() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    // report line: handler_add_max.add
    CHECK_MSG(quorvel_port_add_handler(p, _h_a) == 0, "add a");
    CHECK_MSG(quorvel_port_add_handler(p, _h_b) == 0, "add b");
    CHECK_MSG(quorvel_port_add_handler(p, _h_c) == 0, "add c");
    CHECK_MSG(quorvel_port_add_handler(p, _h_d) == 0, "add d");
    // report line: handler_add_max.count
    CHECK_MSG(quorvel_port_handler_count(p) == 4, "count=%d", as_int(quorvel_port_handler_count(p)));
    // One source line, however long: a CHECK's diagnostic names its line.
    // clang-format off
    CHECK_MSG(quorvel_port_add_handler(p, _h) == -2, "expected -2 (full), got %d", as_int(quorvel_port_add_handler(p, _h)));
    // clang-format on
}

void test_handler_remove() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_add_handler(p, _h_a);
    quorvel_port_add_handler(p, _h_b);
    quorvel_port_add_handler(p, _h_c);
    // report line: handler_remove.remove
    CHECK_MSG(quorvel_port_remove_handler(p, _h_b) == 0, "remove b");
    // report line: handler_remove.count
    CHECK_MSG(quorvel_port_handler_count(p) == 2, "count should be 2, got %d", as_int(quorvel_port_handler_count(p)));
}

void test_handler_remove_not_found() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    // report line: handler_remove_not_found
    CHECK_MSG(quorvel_port_remove_handler(p, _h) == -2, "expected -2");
}

void test_handler_clear() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_add_handler(p, _h_a);
    quorvel_port_add_handler(p, _h_b);
    quorvel_port_clear_handlers(p);
    // report line: handler_clear
    CHECK_MSG(quorvel_port_handler_count(p) == 0, "count should be 0");
}

void test_handler_from_invalid() {
    TEST_BEGIN();
    // report line: handler_from_invalid
    CHECK(quorvel_port_handler_count(-1) == -1);
    CHECK(quorvel_port_handler_count(999) == -1);
    CHECK(quorvel_port_add_handler(-1, _h) == -1);
    CHECK(quorvel_port_remove_handler(999, _h) == -1);
}

// ---- [channel introspection] ----------------------------------------------

void test_channel_count() {
    TEST_BEGIN();
    CHECK_MSG(quorvel_channel_count() == 3, "expected 3");
}

void test_channel_names() {
    TEST_BEGIN();
    CHECK(same_text(quorvel_channel_name(0), "sensor"));
    // report line: channel_names
    CHECK(same_text(quorvel_channel_name(1), "status"));
    CHECK(same_text(quorvel_channel_name(2), "control"));
}

void test_channel_descs() {
    TEST_BEGIN();
    // report line: channel_descs
    CHECK(same_text(quorvel_channel_desc(0), "Sensor data"));
    CHECK(same_text(quorvel_channel_desc(1), "Status report"));
    CHECK(same_text(quorvel_channel_desc(2), "Control command"));
}

void test_channel_invalid_id() {
    TEST_BEGIN();
    CHECK(quorvel_channel_name(-1) == nullptr);
    CHECK(quorvel_channel_name(99) == nullptr);
    CHECK(quorvel_channel_desc(-1) == nullptr);
    CHECK(quorvel_channel_desc(99) == nullptr);
}

// ---- [send — one-to-many broadcast] ---------------------------------------

void test_send_one_handler() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(p, _h);
    reset_hstate();
    // report line: send_one_handler
    CHECK_MSG(quorvel_send_sensor(p, "d", 1) == 0, "send failed");
    CHECK_MSG(_h_cnt == 1, "handler called %d times", _h_cnt);
}

void test_send_multi_handlers() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(p, _h_a);
    quorvel_port_add_handler(p, _h_b);
    quorvel_port_add_handler(p, _h_c);
    reset_hstate();
    // report line: send_multi_handlers
    CHECK_MSG(quorvel_send_sensor(p, "d", 1) == 0, "send failed");
    CHECK_MSG(_h_cnt == 3, "expected 3 handler calls, got %d", _h_cnt);
}

void test_send_type_mismatch() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(p, _h);
    reset_hstate();
    // report line: send_type_mismatch
    CHECK_MSG(quorvel_send_status(p, "d", 1) == -3, "expected -3");
    CHECK_MSG(_h_cnt == 0, "handler should not fire");
}

void test_send_no_handler() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    reset_hstate();
    // report line: send_no_handler
    CHECK_MSG(quorvel_send_sensor(p, "d", 1) == -4, "expected -4");
}

void test_send_three_channels() {
    TEST_BEGIN();
    const int32_t p1 = NEW_PORT;
    const int32_t p2 = NEW_PORT;
    const int32_t p3 = NEW_PORT;
    quorvel_port_set_type(p1, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_set_type(p2, QUORVEL_CHANNEL_STATUS);
    quorvel_port_set_type(p3, QUORVEL_CHANNEL_CONTROL);
    quorvel_port_add_handler(p1, _h);
    quorvel_port_add_handler(p2, _h);
    quorvel_port_add_handler(p3, _h);
    reset_hstate();
    // report line: send_three_channels
    CHECK(quorvel_send_sensor(p1, "a", 1) == 0);
    CHECK(quorvel_send_status(p2, "b", 1) == 0);
    CHECK(quorvel_send_control(p3, "c", 1) == 0);
    CHECK_MSG(_h_cnt == 3, "expected 3 total calls, got %d", _h_cnt);
}

void test_send_remove_handler() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(p, _h_a);
    quorvel_port_add_handler(p, _h_b);
    reset_hstate();
    quorvel_send_sensor(p, "d", 1);
    // report line: send_remove_handler
    CHECK_MSG(_h_cnt == 2, "2 handlers: count=%d", _h_cnt);
    quorvel_port_remove_handler(p, _h_a);
    reset_hstate();
    quorvel_send_sensor(p, "d", 1);
    CHECK_MSG(_h_cnt == 1, "after remove: count=%d", _h_cnt);
}

void test_send_clear_handlers() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(p, _h_a);
    quorvel_port_add_handler(p, _h_b);
    quorvel_port_clear_handlers(p);
    // report line: send_clear_handlers
    CHECK_MSG(quorvel_send_sensor(p, "d", 1) == -4, "expected -4 after clear");
}

void test_send_zero_length() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(p, _h);
    reset_hstate();
    // report line: send_zero_length
    CHECK(quorvel_send_sensor(p, "x", 0) == 0);
    CHECK_MSG(_h_cnt == 1, "handler called %d", _h_cnt);
}

void test_send_null_data() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(p, _h);
    reset_hstate();
    // report line: send_null_data
    CHECK(quorvel_send_sensor(p, nullptr, 0) == 0);
    CHECK_MSG(_h_cnt == 1, "handler called %d", _h_cnt);
}

// ---- [receive callback] ---------------------------------------------------

void test_recv_callback() {
    TEST_BEGIN();
    _rx_s = 0;
    _rx_t = 0;
    quorvel_on_recv_sensor(0, "data", 4);
    CHECK_MSG(_rx_s == 1, "sensor cb: %d", _rx_s);
    CHECK_MSG(_rx_t == 0, "status cb: %d", _rx_t);
    quorvel_on_recv_status(1, "data", 4);
    CHECK_MSG(_rx_t == 1, "status cb: %d", _rx_t);
    CHECK_MSG(_rx_s == 1, "sensor cb unchanged: %d", _rx_s);
}

// ---- [error handling] -----------------------------------------------------

void test_error_invalid_port() {
    TEST_BEGIN();
    CHECK(quorvel_send_sensor(999, "d", 1) == -2);
    CHECK(quorvel_send_sensor(static_cast<uint32_t>(-1), "d", 1) == -2);
}

void test_error_deleted_port() {
    TEST_BEGIN();
    const int32_t p = NEW_PORT;
    quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(p, _h);
    quorvel_port_delete(p);
    CHECK_MSG(quorvel_send_sensor(p, "d", 1) == -2, "expected -2");
    UNTRACK;
}

// ---- The run ----------------------------------------------------------------

using check_fn = void (*)();

void run_section(const char *header, std::initializer_list<check_fn> checks) {
    std::puts(header);
    for (check_fn check : checks) {
        reset_hstate();
        check();
    }
}

}  // namespace

int main() {
    std::printf("==== Quorvel Unit Tests ====\n");
    std::putchar('\n');

    run_section("[uninitialized]", {test_error_uninit});

    quorvel_init();
    run_section("\n[port management]",
                {test_port_create_basic, test_port_create_multiple, test_port_create_reuse, test_port_delete_invalid,
                 test_port_delete_twice, test_port_default_state, test_port_create_max});

    // test_port_create_max leaves 48 ports allocated past its tracker.
    std::putchar('\n');
    quorvel_reset();
    quorvel_init();
    run_section("[type set/get]", {test_type_set_get, test_type_clear, test_type_switch, test_type_from_invalid});

    std::putchar('\n');
    run_section("[multi-handler add/remove]",
                {test_handler_add_one, test_handler_add_multiple, test_handler_add_duplicate, test_handler_add_max,
                 test_handler_remove, test_handler_remove_not_found, test_handler_clear, test_handler_from_invalid});

    std::putchar('\n');
    run_section("[channel introspection]",
                {test_channel_count, test_channel_names, test_channel_descs, test_channel_invalid_id});

    std::putchar('\n');
    run_section("[send — one-to-many broadcast]",
                {test_send_one_handler, test_send_multi_handlers, test_send_type_mismatch, test_send_no_handler,
                 test_send_three_channels, test_send_remove_handler, test_send_clear_handlers, test_send_zero_length,
                 test_send_null_data});

    std::putchar('\n');
    run_section("[receive callback]", {test_recv_callback});

    std::putchar('\n');
    run_section("[error handling]", {test_error_invalid_port, test_error_deleted_port});

    std::putchar('\n');
    std::puts("==============================");
    std::printf("  total: %d  |  pass: %d  |  fail: %d\n\n", _total_run, _total_pass, _total_fail);
    // A report that did not reach its reader is no pass: a full disk or a
    // closed pipe shows up only once the buffer is flushed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        (void)std::fputs("test_quorvel: could not write the report to standard output\n", stderr);
        return 1;
    }
    return _total_fail > 0 ? 1 : 0;
}
