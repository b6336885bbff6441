// SPDX-License-Identifier: MIT
// Uses of the C++ layer that must not compile. Each case is built twice by
// expect_refusal.cmake: with QUORVEL_REFUSAL_ACCEPTED, QUORVEL_CHOOSE picks
// the correct expression and the unit must compile; without it, the refused
// one, and the compiler must stop with the error the case names. So a case
// cannot pass because of a mistake elsewhere in this file.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "quorvel.hpp"

// expect_refusal.cmake defines QUORVEL_REFUSAL_CASE and one case's macro.
// Compiled without them (by the static checks, or by hand), the unit holds
// every case's accepted variant; cppcheck, which explores the macros of its
// own accord, always sees the accepted ones: the refused ones are wrong on
// purpose.
#if !defined(QUORVEL_REFUSAL_CASE)
#define QUORVEL_REFUSAL_ACCEPTED
#define QUORVEL_REFUSAL_WRONG_CHANNEL_SEND
#define QUORVEL_REFUSAL_SEND_NOT_TRIVIALLY_COPYABLE
#define QUORVEL_REFUSAL_SEND_POINTER
#define QUORVEL_REFUSAL_TYPED_HANDLER_NOT_TRIVIALLY_COPYABLE
#define QUORVEL_REFUSAL_CHANNEL_OUT_OF_RANGE
#define QUORVEL_REFUSAL_COPY_PORT
#define QUORVEL_REFUSAL_HANDLER_OF_FREE_FUNCTION
#define QUORVEL_REFUSAL_HANDLER_OF_WRONG_SIGNATURE
#define QUORVEL_REFUSAL_HANDLER_OF_AUTOMATIC_OBJECT
#define QUORVEL_REFUSAL_TYPED_HANDLER_NULL_FUNCTION
#define QUORVEL_REFUSAL_TYPED_HANDLER_MEMBER_WRONG_SIGNATURE
#define QUORVEL_REFUSAL_TYPED_HANDLER_TWO_OBJECTS
#define QUORVEL_REFUSAL_BIND_NOT_TRIVIALLY_COPYABLE
#define QUORVEL_REFUSAL_BIND_TOO_LARGE
#define QUORVEL_REFUSAL_BIND_WRONG_SIGNATURE
#define QUORVEL_REFUSAL_BIND_MEMBER_NOT_A_MEMBER
#define QUORVEL_REFUSAL_BIND_MEMBER_WRONG_SIGNATURE
#define QUORVEL_REFUSAL_BIND_TEMPORARY_OBJECT
#define QUORVEL_REFUSAL_BIND_TEMPLATE_NOT_A_MEMBER
#define QUORVEL_REFUSAL_BIND_TEMPLATE_TEMPORARY_OBJECT
#define QUORVEL_REFUSAL_BINDING_DISCARDED
#define QUORVEL_REFUSAL_COPY_BINDING
#define QUORVEL_REFUSAL_TYPED_CALLABLE_WRONG_SIGNATURE
#define QUORVEL_REFUSAL_POST_NOT_TRIVIALLY_COPYABLE
#define QUORVEL_REFUSAL_POST_POINTER
#define QUORVEL_REFUSAL_POST_LARGER_THAN_A_FRAME
#endif

#if defined(QUORVEL_REFUSAL_ACCEPTED) || defined(__CPPCHECK__)
#define QUORVEL_CHOOSE(accepted, refused) accepted
#else
#define QUORVEL_CHOOSE(accepted, refused) refused
#endif

namespace {

struct reading {
    std::int32_t millicelsius;
};

// Trivially copyable in every way but one: a user-written copy.
struct logged_reading {
    logged_reading() = default;
    logged_reading(const logged_reading &other) : millicelsius(other.millicelsius) {}
    logged_reading &operator=(const logged_reading &) = default;
    std::int32_t millicelsius = 0;
};

// Each case uses only some of these.
[[maybe_unused]] void on_reading(std::uint32_t /*port*/, const reading & /*value*/) {}
[[maybe_unused]] void on_logged_reading(std::uint32_t /*port*/, const logged_reading & /*value*/) {}
[[maybe_unused]] void on_frame(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {}

class display {
public:
    void show(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {}
    void show_number(int /*number*/) {}
    void show_reading(std::uint32_t /*port*/, const reading & /*value*/) {}
};

[[maybe_unused]] display front;
[[maybe_unused]] display back;

// A status report goes out on a status port; the caller has a sensor port.
[[maybe_unused]] quorvel::send_result report(quorvel::port<quorvel::channel::status> &health) {
    return health.send("overheat", 8);
}

}  // namespace

void refused_use(quorvel::port<quorvel::channel::sensor> &temperature, quorvel::port<quorvel::channel::status> &health);

void refused_use([[maybe_unused]] quorvel::port<quorvel::channel::sensor> &temperature,
                 [[maybe_unused]] quorvel::port<quorvel::channel::status> &health) {
    // One block per case, each built on its own by expect_refusal.cmake.
#if defined(QUORVEL_REFUSAL_WRONG_CHANNEL_SEND)
    { (void)report(QUORVEL_CHOOSE(health, temperature)); }
#endif
#if defined(QUORVEL_REFUSAL_SEND_NOT_TRIVIALLY_COPYABLE)
    {
        [[maybe_unused]] const reading plain{20500};
        [[maybe_unused]] const logged_reading logged{};
        (void)temperature.send(QUORVEL_CHOOSE(plain, logged));
    }
#endif
#if defined(QUORVEL_REFUSAL_SEND_POINTER)
    {
        const reading plain{20500};
        const reading *const pointer = &plain;
        (void)temperature.send(QUORVEL_CHOOSE(*pointer, pointer));
    }
#endif
#if defined(QUORVEL_REFUSAL_TYPED_HANDLER_NOT_TRIVIALLY_COPYABLE)
    {
        (void)temperature.add(QUORVEL_CHOOSE((quorvel::typed_handler<reading, &on_reading>),
                                             (quorvel::typed_handler<logged_reading, &on_logged_reading>)));
    }
#endif
#if defined(QUORVEL_REFUSAL_CHANNEL_OUT_OF_RANGE)
    {
        const auto extra =
            quorvel::port<QUORVEL_CHOOSE(quorvel::channel::control, static_cast<quorvel::channel>(3))>::open();
        (void)extra;
    }
#endif
#if defined(QUORVEL_REFUSAL_POST_NOT_TRIVIALLY_COPYABLE)
    {
        [[maybe_unused]] const reading plain{20500};
        [[maybe_unused]] const logged_reading logged{};
        (void)temperature.post(QUORVEL_CHOOSE(plain, logged));
    }
#endif
#if defined(QUORVEL_REFUSAL_POST_POINTER)
    {
        const reading plain{20500};
        const reading *const pointer = &plain;
        (void)temperature.post(QUORVEL_CHOOSE(*pointer, pointer));
    }
#endif
#if defined(QUORVEL_REFUSAL_POST_LARGER_THAN_A_FRAME)
    {
        struct block {
            unsigned char bytes[QUORVEL_POST_MAX_FRAME];
        };
        struct oversized {
            unsigned char bytes[QUORVEL_POST_MAX_FRAME + 1];
        };
        [[maybe_unused]] const block fits{};
        [[maybe_unused]] const oversized too_big{};
        (void)temperature.post(QUORVEL_CHOOSE(fits, too_big));
    }
#endif
#if defined(QUORVEL_REFUSAL_COPY_PORT)
    {
        const quorvel::port<quorvel::channel::sensor> copy(QUORVEL_CHOOSE(std::move(temperature), temperature));
        (void)copy;
    }
#endif
#if defined(QUORVEL_REFUSAL_HANDLER_OF_FREE_FUNCTION)
    { (void)health.add(quorvel::handler_of<QUORVEL_CHOOSE(&display::show, &on_frame), front>); }
#endif
#if defined(QUORVEL_REFUSAL_HANDLER_OF_WRONG_SIGNATURE)
    { (void)health.add(quorvel::handler_of<QUORVEL_CHOOSE(&display::show, &display::show_number), front>); }
#endif
#if defined(QUORVEL_REFUSAL_TYPED_HANDLER_NULL_FUNCTION)
    { (void)health.add(quorvel::typed_handler<reading, QUORVEL_CHOOSE(&on_reading, nullptr)>); }
#endif
#if defined(QUORVEL_REFUSAL_TYPED_HANDLER_MEMBER_WRONG_SIGNATURE)
    {
        (void)health.add(
            quorvel::typed_handler<reading, QUORVEL_CHOOSE(&display::show_reading, &display::show_number), front>);
    }
#endif
#if defined(QUORVEL_REFUSAL_TYPED_HANDLER_TWO_OBJECTS)
    {
        (void)health.add(QUORVEL_CHOOSE((quorvel::typed_handler<reading, &display::show_reading, front>),
                                        (quorvel::typed_handler<reading, &display::show_reading, front, back>)));
    }
#endif
#if defined(QUORVEL_REFUSAL_BIND_NOT_TRIVIALLY_COPYABLE)
    {
        const logged_reading logged{};
        [[maybe_unused]] const logged_reading *const pointer = &logged;
        const auto bound =
            health.bind(QUORVEL_CHOOSE(([pointer](std::uint32_t, const void *, std::size_t) { (void)pointer; }),
                                       ([logged](std::uint32_t, const void *, std::size_t) { (void)logged; })));
        (void)bound;
    }
#endif
#if defined(QUORVEL_REFUSAL_BIND_TOO_LARGE)
    {
        int a = 0;
        int b = 0;
        int c = 0;
        int d = 0;
        int *pa = &a;
        int *pb = &b;
        int *pc = &c;
        [[maybe_unused]] int *pd = &d;
        const auto bound = health.bind(
            QUORVEL_CHOOSE(([pa, pb, pc](std::uint32_t, const void *, std::size_t) { *pa = *pb + *pc; }),
                           ([pa, pb, pc, pd](std::uint32_t, const void *, std::size_t) { *pa = *pb + *pc + *pd; })));
        (void)bound;
    }
#endif
#if defined(QUORVEL_REFUSAL_BIND_WRONG_SIGNATURE)
    {
        const auto bound =
            health.bind(QUORVEL_CHOOSE(([](std::uint32_t, const void *, std::size_t) {}), ([](const char *) {})));
        (void)bound;
    }
#endif
#if defined(QUORVEL_REFUSAL_BIND_MEMBER_NOT_A_MEMBER)
    {
        const auto bound = health.bind(front, QUORVEL_CHOOSE(&display::show, &on_frame));
        (void)bound;
    }
#endif
#if defined(QUORVEL_REFUSAL_BIND_MEMBER_WRONG_SIGNATURE)
    {
        const auto bound = health.bind(front, QUORVEL_CHOOSE(&display::show, &display::show_number));
        (void)bound;
    }
#endif
#if defined(QUORVEL_REFUSAL_BIND_TEMPORARY_OBJECT)
    {
        display automatic;
        const auto bound = health.bind(QUORVEL_CHOOSE(automatic, display{}), &display::show);
        (void)bound;
    }
#endif
#if defined(QUORVEL_REFUSAL_BIND_TEMPLATE_NOT_A_MEMBER)
    {
        const auto bound = health.bind<QUORVEL_CHOOSE(&display::show, &on_frame)>(front);
        (void)bound;
    }
#endif
#if defined(QUORVEL_REFUSAL_BIND_TEMPLATE_TEMPORARY_OBJECT)
    {
        display automatic;
        const auto bound = health.bind<&display::show>(QUORVEL_CHOOSE(automatic, display{}));
        (void)bound;
    }
#endif
#if defined(QUORVEL_REFUSAL_BINDING_DISCARDED)
    {
        QUORVEL_CHOOSE(const auto bound =, ) health.bind(front, &display::show);
        QUORVEL_CHOOSE((void)bound, (void)0);
    }
#endif
#if defined(QUORVEL_REFUSAL_COPY_BINDING)
    {
        quorvel::binding bound = health.bind(front, &display::show);
        const quorvel::binding copy(QUORVEL_CHOOSE(std::move(bound), bound));
        (void)copy;
    }
#endif
#if defined(QUORVEL_REFUSAL_TYPED_CALLABLE_WRONG_SIGNATURE)
    {
        const auto bound = health.bind(quorvel::typed<reading>(QUORVEL_CHOOSE(
            ([](std::uint32_t, const reading &) {}), ([](std::uint32_t, const void *, std::size_t) {}))));
        (void)bound;
    }
#endif
#if defined(QUORVEL_REFUSAL_HANDLER_OF_AUTOMATIC_OBJECT)
    {
        [[maybe_unused]] static display kept;
        display automatic;
        automatic.show_number(0);
        (void)health.add(quorvel::handler_of<&display::show, QUORVEL_CHOOSE(kept, automatic)>);
    }
#endif
}
