// SPDX-License-Identifier: MIT
// The pool of bound handlers (quorvel_bind.h). A unit of its own, apart from
// the port table, so that a program that binds nothing links none of it.
// Plain C++11: no heap, no I/O, no library calls.
#include "quorvel_bind.h"

namespace {

// What a bound handler calls: the function of the form its handler has
// (each form's handlers read their own member), and the context. While an
// entry is live in one form, the other form's member holds a do-nothing
// function, and both do once it is freed, so a stale copy of a freed handler
// that is called again does no harm, whichever form the entry is bound in
// later. (The members are null only before the entry is first bound, when no
// handler of it has been handed out.) Whether an entry is live is kept apart,
// in live_bits, because the do-nothing functions may share their address with
// a program's own empty function under identical-code folding.
//
// The context comes first, the context-first function right after it: on
// Thumb-2 one ldrd loads the two (below).
struct binding_entry {
    void *context;
    quorvel_bound_fn first;      // quorvel_bind(): context first
    quorvel_bound_last_fn last;  // quorvel_bind_last(): context last
};

binding_entry entries[QUORVEL_MAX_BINDINGS];

// One bit per entry in each: live, and bound in the context-last form.
const unsigned word_bits = 32;
const unsigned word_count = (QUORVEL_MAX_BINDINGS + word_bits - 1) / word_bits;
uint32_t live_bits[word_count];
uint32_t last_form_bits[word_count];

void call_nothing_first(void * /*context*/, uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {}
void call_nothing_last(uint32_t /*port*/, const void * /*data*/, size_t /*len*/, void * /*context*/) {}

bool bit_of(const uint32_t (&bits)[word_count], unsigned index) {
    return ((bits[index / word_bits] >> (index % word_bits)) & 1U) != 0;
}

void set_bit(uint32_t (&bits)[word_count], unsigned index, bool value) {
    const uint32_t bit = uint32_t{1} << (index % word_bits);
    uint32_t &word = bits[index / word_bits];
    word = value ? (word | bit) : (word & ~bit);
}

// One function per entry and form: its body names its own entry, so no two
// of them have the same code and identical-code folding cannot merge them
// (they are told apart by address, like every handler).
//
// Context first: the three arguments move up one register, then the context
// is loaded and the function is tail-called. Context last: the arguments
// stay where they are; the context is loaded and the function tail-called.
//
// On Thumb-2 (Cortex-M3 and up) GCC loads the function into a callee-saved
// register and moves it to ip, with a push and a pop around: three more
// instructions on every call. The same steps written out load it into ip at
// once, and the context-first form loads the context and the function with
// one ldrd. QUORVEL_NO_ASM_BOUND_HANDLERS (quorvel.h's configuration block)
// builds the plain C++ bodies there too.
#if defined(__GNUC__) && defined(__thumb2__) && !defined(QUORVEL_NO_ASM_BOUND_HANDLERS)
static_assert(offsetof(binding_entry, first) == offsetof(binding_entry, context) + sizeof(void *),
              "ldrd loads the context and the context-first function together");

template <unsigned Index>
__attribute__((naked)) void bound_first(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    __asm volatile(
        "ldr ip, =%c0\n\t"
        "mov r3, r2\n\t"
        "mov r2, r1\n\t"
        "mov r1, r0\n\t"
        "ldrd r0, ip, [ip, %1]\n\t"
        "bx ip\n\t"
        ".ltorg\n"
        :
        : "i"(&entries[Index]), "i"(offsetof(binding_entry, context)));
}

template <unsigned Index>
__attribute__((naked)) void bound_last(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    __asm volatile(
        "ldr r3, =%c0\n\t"
        "ldr ip, [r3, %1]\n\t"
        "ldr r3, [r3, %2]\n\t"
        "bx ip\n\t"
        ".ltorg\n"
        :
        : "i"(&entries[Index]), "i"(offsetof(binding_entry, last)), "i"(offsetof(binding_entry, context)));
}
#else
template <unsigned Index>
void bound_first(uint32_t port, const void *data, size_t len) {
    const binding_entry &entry = entries[Index];
    entry.first(entry.context, port, data, len);
}

template <unsigned Index>
void bound_last(uint32_t port, const void *data, size_t len) {
    const binding_entry &entry = entries[Index];
    entry.last(port, data, len, entry.context);
}
#endif

// The handlers of all entries, as constant tables (in flash on a
// microcontroller), built with an index list written out for C++11.
template <unsigned... Index>
struct index_list {};

template <unsigned Count, unsigned... Index>
struct make_index_list : make_index_list<Count - 1, Count - 1, Index...> {};

template <unsigned... Index>
struct make_index_list<0, Index...> {
    typedef index_list<Index...> type;
};

template <typename List>
struct handler_tables;

template <unsigned... Index>
struct handler_tables<index_list<Index...> > {
    static const quorvel_handler_fn first[sizeof...(Index)];
    static const quorvel_handler_fn last[sizeof...(Index)];
};

template <unsigned... Index>
const quorvel_handler_fn handler_tables<index_list<Index...> >::first[sizeof...(Index)] = {&bound_first<Index>...};

template <unsigned... Index>
const quorvel_handler_fn handler_tables<index_list<Index...> >::last[sizeof...(Index)] = {&bound_last<Index>...};

typedef handler_tables<make_index_list<QUORVEL_MAX_BINDINGS>::type> handlers;

// The lowest entry that is not live; QUORVEL_MAX_BINDINGS when all are.
unsigned free_entry() {
    unsigned index = 0;
    while (index < QUORVEL_MAX_BINDINGS && bit_of(live_bits, index)) {
        ++index;
    }
    return index;
}

// The live entry whose handler this is, in the form it was bound with;
// QUORVEL_MAX_BINDINGS when there is none.
unsigned live_entry_of(quorvel_handler_fn handler) {
    for (unsigned index = 0; index < QUORVEL_MAX_BINDINGS; ++index) {
        const quorvel_handler_fn own = bit_of(last_form_bits, index) ? handlers::last[index] : handlers::first[index];
        if (own == handler && bit_of(live_bits, index)) {
            return index;
        }
    }
    return QUORVEL_MAX_BINDINGS;
}

// Takes the lowest free entry for a function of either form.
int32_t take_entry(bool last_form, void *context, quorvel_handler_fn *handler, binding_entry *&entry) {
    const unsigned index = free_entry();
    if (index == QUORVEL_MAX_BINDINGS) {
        return QUORVEL_BIND_FULL;
    }
    entry = &entries[index];
    entry->first = &call_nothing_first;
    entry->last = &call_nothing_last;
    entry->context = context;
    set_bit(live_bits, index, true);
    set_bit(last_form_bits, index, last_form);
    *handler = last_form ? handlers::last[index] : handlers::first[index];
    return QUORVEL_BIND_OK;
}

}  // namespace

extern "C" {

int32_t quorvel_bind(quorvel_bound_fn fn, void *context, quorvel_handler_fn *handler) {
    if (fn == nullptr || handler == nullptr) {
        return QUORVEL_BIND_NULL_FUNCTION;
    }
    binding_entry *entry = nullptr;
    const int32_t result = take_entry(false, context, handler, entry);
    if (result == QUORVEL_BIND_OK) {
        entry->first = fn;
    }
    return result;
}

int32_t quorvel_bind_last(quorvel_bound_last_fn fn, void *context, quorvel_handler_fn *handler) {
    if (fn == nullptr || handler == nullptr) {
        return QUORVEL_BIND_NULL_FUNCTION;
    }
    binding_entry *entry = nullptr;
    const int32_t result = take_entry(true, context, handler, entry);
    if (result == QUORVEL_BIND_OK) {
        entry->last = fn;
    }
    return result;
}

int32_t quorvel_unbind(quorvel_handler_fn handler) {
    const unsigned index = live_entry_of(handler);
    if (index == QUORVEL_MAX_BINDINGS) {
        return QUORVEL_BIND_NOT_BOUND;
    }
    // Off every port first, so that no send calls the entry once it is free
    // (or bound again to another context). A port holds a handler at most
    // once, so one remove per port is enough; free ports and an
    // uninitialised router answer with a refusal that changes nothing.
    for (int32_t port = 0; port < QUORVEL_MAX_PORTS; ++port) {
        (void)quorvel_port_remove_handler(port, handler);
    }
    binding_entry &entry = entries[index];
    entry.first = &call_nothing_first;
    entry.last = &call_nothing_last;
    entry.context = nullptr;
    set_bit(live_bits, index, false);
    return QUORVEL_BIND_OK;
}

int32_t quorvel_binding_count(void) {
    int32_t count = 0;
    for (unsigned index = 0; index < QUORVEL_MAX_BINDINGS; ++index) {
        count += bit_of(live_bits, index) ? 1 : 0;
    }
    return count;
}

}  // extern "C"
