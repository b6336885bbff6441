// SPDX-License-Identifier: MIT
#include "bound_handlers.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delivery_handlers.h"
#include "quorvel.hpp"
#include "quorvel_bind.h"

namespace bench_bind {

namespace {

// The bound functions, out of line like the plain handlers: each bumps the
// counter it is bound to.
__attribute__((noinline)) void count_first(void *counter, std::uint32_t /*port*/, const void * /*data*/,
                                           std::size_t /*len*/) {
    ++*static_cast<std::uint64_t *>(counter);
}

__attribute__((noinline)) void count_last(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/,
                                          void *counter) {
    ++*static_cast<std::uint64_t *>(counter);
}

// Holds a pointer to the count, not the count itself, so increments made through the member
// function land in bench::deliveries, where total_deliveries() looks for them.
class counter_object {
public:
    constexpr explicit counter_object(std::uint64_t *counter) noexcept : counter_(counter) {}
    __attribute__((noinline)) void count(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
        ++*counter_;
    }

private:
    std::uint64_t *counter_;
};

// Element i points at counter i, the pairing open_port() relies on. Static storage keeps the
// objects alive for as long as a binding can be in use.
counter_object counter_objects[bench::max_handlers] = {
    counter_object(&bench::deliveries[0]), counter_object(&bench::deliveries[1]), counter_object(&bench::deliveries[2]),
    counter_object(&bench::deliveries[3])};

using sensor_port = quorvel::port<quorvel::channel::sensor>;
sensor_port cpp_port;
quorvel::binding cpp_bindings[bench::max_handlers];
// Static storage starts these slots as null, and null means nothing to unbind. After bound_last
// with 2 handlers, slots 0 and 1 are set while 2 and 3 stay null.
quorvel_handler_fn c_bindings[bench::max_handlers];

// Indexed by the enum's value, so the order must follow the enumerators of mechanism: "bound_last"
// at index 2 is mechanism::bound_last.
const char *const names[mechanism_count] = {"plain",      "bound_first", "bound_last",
                                            "cpp_lambda", "cpp_member",  "cpp_member_template"};

[[noreturn]] void refused(const char *what) {
    (void)std::fprintf(stderr, "bench: %s refused\n", what);
    std::exit(2);
}

}  // namespace

const char *mechanism_name(mechanism kind) {
    return names[static_cast<int>(kind)];
}

// On an unknown name, kind keeps the value the caller gave it.
bool mechanism_of(const char *name, mechanism &kind) {
    for (int index = 0; index < mechanism_count; ++index) {
        if (std::strcmp(name, names[index]) == 0) {
            kind = static_cast<mechanism>(index);
            return true;
        }
    }
    return false;
}

// Handler i increments bench::deliveries[i], whatever the mechanism. The count isn't checked here:
// it must not exceed bench::max_handlers, the size of the arrays indexed below. Counters aren't
// cleared either, so a caller opening several ports in turn resets them itself.
std::uint32_t open_port(mechanism kind, int handlers) {
    quorvel::init();
    cpp_port = sensor_port::open();
    if (!cpp_port) {
        refused("open");
    }
    for (int i = 0; i < handlers; ++i) {
        std::uint64_t *const counter = &bench::deliveries[i];
        int32_t result = 0;
        switch (kind) {
            case mechanism::plain:
                result = quorvel_port_add_handler(cpp_port.id(), bench::delivery_handlers[i]);
                break;
            case mechanism::bound_first:
                result = quorvel_bind(&count_first, counter, &c_bindings[i]);
                // A failed bind keeps its own non-zero code and skips the registration, so the
                // check after the switch still sees it.
                result = result != 0 ? result : quorvel_port_add_handler(cpp_port.id(), c_bindings[i]);
                break;
            case mechanism::bound_last:
                result = quorvel_bind_last(&count_last, counter, &c_bindings[i]);
                result = result != 0 ? result : quorvel_port_add_handler(cpp_port.id(), c_bindings[i]);
                break;
            case mechanism::cpp_lambda:
                // Captures the pointer by value, since counter is a local of this loop pass and
                // sends come after it has ended.
                cpp_bindings[i] = cpp_port.bind([counter](std::uint32_t, const void *, std::size_t) { ++*counter; });
                result = static_cast<int32_t>(cpp_bindings[i].result());
                break;
            case mechanism::cpp_member:
                cpp_bindings[i] = cpp_port.bind(counter_objects[i], &counter_object::count);
                result = static_cast<int32_t>(cpp_bindings[i].result());
                break;
            case mechanism::cpp_member_template:
                // The member is a template argument here, so only the object is passed at run
                // time.
                cpp_bindings[i] = cpp_port.bind<&counter_object::count>(counter_objects[i]);
                result = static_cast<int32_t>(cpp_bindings[i].result());
                break;
        }
        if (result != 0) {
            refused("a handler");
        }
    }
    return static_cast<std::uint32_t>(cpp_port.id());
}

void close_port() {
    // Walks every slot without knowing which mechanism was opened. Handlers are released before
    // the router is reset.
    for (quorvel::binding &binding : cpp_bindings) {
        binding.reset();
    }
    for (quorvel_handler_fn &handler : c_bindings) {
        if (handler != nullptr) {
            (void)quorvel_unbind(handler);
            // Back to null, so that a later close_port() after another mechanism doesn't unbind
            // the same handler twice.
            handler = nullptr;
        }
    }
    quorvel::reset();
}

}  // namespace bench_bind
