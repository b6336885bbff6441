// SPDX-License-Identifier: MIT
#include "interpreter.h"

#include <quorvel.h>
#include <quorvel_bind.h>
#include <quorvel_post.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <quorvel.hpp>
#include <sstream>
#include <utility>

namespace quorvel_model {

// ---- Results and events ------------------------------------------------------

bool op_result::operator==(const op_result &other) const {
    // Results of different kinds are unequal even when their payloads look alike, and the switch
    // then compares just the fields that belong to the shared kind, so leftovers in the other
    // fields cannot cause a mismatch.
    if (kind != other.kind) {
        return false;
    }
    switch (kind) {
        case result_kind::none:
            return true;
        case result_kind::code:
            return code == other.code;
        case result_kind::text:
            // A null text and an empty one are different answers, so the null flag is compared
            // along with the characters.
            return text_null == other.text_null && text == other.text;
    }
    return false;
}

std::string op_result::to_string() const {
    switch (kind) {
        case result_kind::none:
            return "(no result)";
        case result_kind::code:
            return std::to_string(code);
        case result_kind::text:
            // The quotes keep a returned string that reads null apart from a null pointer in a
            // mismatch report.
            return text_null ? std::string("null") : "\"" + text + "\"";
    }
    return "?";
}

namespace {

op_result code_result(int32_t code) {
    op_result result;
    result.kind = op_result::result_kind::code;
    result.code = code;
    return result;
}

op_result text_result(const char *text) {
    op_result result;
    result.kind = op_result::result_kind::text;
    result.text_null = text == nullptr;
    // A std::string cannot be built from a null pointer, so null is kept in text_null and text
    // stays empty.
    if (text != nullptr) {
        result.text = text;
    }
    return result;
}

}  // namespace

// Kind, depth and handler count for both kinds of event. After that a call is compared by what the
// handler received, a reaction by what it did and what that returned.
bool delivery_event::operator==(const delivery_event &other) const {
    if (kind != other.kind || depth != other.depth || handler != other.handler) {
        return false;
    }
    if (kind == event_kind::call) {
        // A dispatched frame lies at a different address on each side, so two copied events are
        // compared by hash and length. If one event is copied and the other is not, the copied
        // flags differ and the events are unequal.
        if (copied || other.copied) {
            return copied == other.copied && port == other.port && len == other.len && bytes_hash == other.bytes_hash;
        }
        // Outside a dispatch both sides are given the same pointer and must hand on exactly that
        // pointer, so the address itself is compared, not the bytes behind it.
        return port == other.port && data == other.data && len == other.len;
    }
    return reaction == other.reaction && result == other.result;
}

std::string delivery_event::to_string() const {
    std::ostringstream out;
    // Two spaces of indent per level: a handler called from the operation's own send has depth 1
    // and is indented by two, one called from a send nested in that by four.
    out << std::string(static_cast<size_t>(depth) * 2, ' ') << handler_name(handler);
    if (kind == event_kind::call) {
        out << " called: port=" << port << " data=";
        if (copied) {
            out << "copy with hash " << bytes_hash;
        } else if (data == nullptr) {
            out << "null";
        } else {
            const auto *bytes = static_cast<const unsigned char *>(data);
            const unsigned char *buffer = data_buffer();
            // A pointer into the shared test buffer is printed as an offset, such as buf+16, which
            // reads the same in each run, while a raw address may change between runs.
            if (bytes >= buffer && bytes < buffer + data_buffer_size) {
                out << "buf+" << (bytes - buffer);
            } else {
                out << data;
            }
        }
        out << " len=" << len;
    } else {
        out << " reacted: " << reaction_kind_name(reaction) << " -> " << result;
    }
    return out.str();
}

namespace {

// 32-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^32. With
// len 0 nothing is read and the result is the starting value 2166136261; otherwise data must point
// to at least len readable bytes.
uint32_t fnv1a(const void *data, size_t len) {
    uint32_t hash = 2166136261U;
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; ++i) {
        hash = (hash ^ bytes[i]) * 16777619U;
    }
    return hash;
}

}  // namespace

// ---- The two sides -------------------------------------------------------------

// One router under test, the real one or the model, with the log of the
// handler calls it makes and the reactions its pool handlers carry out.
class side {
public:
    virtual ~side() = default;

    // Both sides implement the same set of calls, so apply() and react() can run one operation on
    // either of them without knowing which it is.
    virtual void init() = 0;
    virtual void reset() = 0;
    virtual int32_t port_create() = 0;
    virtual void port_delete(int32_t port) = 0;
    virtual void port_set_type(int32_t port, int32_t type) = 0;
    virtual int32_t port_get_type(int32_t port) = 0;
    virtual int32_t port_handler_count(int32_t port) = 0;
    virtual int32_t port_add_handler(int32_t port, handler_id handler) = 0;
    virtual int32_t port_remove_handler(int32_t port, handler_id handler) = 0;
    virtual void port_clear_handlers(int32_t port) = 0;
    virtual int32_t channel_count() = 0;
    virtual const char *channel_name(int32_t channel) = 0;
    virtual const char *channel_desc(int32_t channel) = 0;
    virtual int32_t post(int32_t channel, uint32_t port, const void *data, size_t len) = 0;
    virtual void read_counters(post_queue_model::counters &out) = 0;

    // Every dispatch, the operation's own and a handler's, goes through here.
    int32_t dispatch(uint32_t max_frames) {
        // A counter, not a flag, because a handler may call dispatch again while a frame is being
        // delivered. The inner call takes it from 1 to 2 and back to 1, so the outer delivery
        // still counts as dispatching.
        ++dispatching_;
        const int32_t taken = do_dispatch(max_frames);
        --dispatching_;
        if (stats_ != nullptr) {
            // A negative answer is a refused dispatch and a positive one is the number of frames
            // taken. An empty queue answers 0 and adds to neither counter.
            stats_->dispatches_busy += taken < 0 ? 1 : 0;
            stats_->frames_dispatched += taken > 0 ? static_cast<uint64_t>(taken) : 0;
        }
        return taken;
    }

    virtual int32_t bind(int name, int32_t form) = 0;
    virtual int32_t unbind(handler_id handler) = 0;
    virtual int32_t binding_count() = 0;
    // Frees every binding of the sequence, so that the next starts with an
    // empty pool (quorvel_reset() leaves bindings alone).
    virtual void clear_bindings() {
        // Serials are positions in this list, so clearing it makes the next successful bind serial
        // 0 again. Both sides have to be cleared together or their serials no longer match.
        serial_names_.clear();
    }

    // Every send, the operation's own and nested ones, goes through here.
    int32_t send(int32_t channel, uint32_t port, const void *data, size_t len) {
        // Read before the delivery, because the handlers may change the list while it runs.
        // Without stats the query is skipped, so a side that has none makes no extra call.
        const int32_t handlers_at_start = stats_ != nullptr ? port_handler_count(static_cast<int32_t>(port)) : 0;
        // Each send in progress has its own count on this stack. handler_called() adds to the top
        // one, so calls made by a nested send are not credited to the outer send.
        call_counts_.push_back(0);
        const int32_t result = do_send(channel, port, data, len);
        const uint64_t calls = call_counts_.back();
        call_counts_.pop_back();
        // With 3 handlers at the start, 1 call counts as cut short and 4 calls as extended; 3
        // calls count as neither, whichever handlers they went to. This send's entry is already
        // popped, so an entry still on the stack means that the send was nested.
        if (stats_ != nullptr && result == 0) {
            ++stats_->deliveries;
            stats_->deliveries_full += handlers_at_start == max_handlers ? 1 : 0;
            stats_->deliveries_nested += call_counts_.empty() ? 0 : 1;
            stats_->deliveries_cut_short += calls < static_cast<uint64_t>(handlers_at_start) ? 1 : 0;
            stats_->deliveries_extended += calls > static_cast<uint64_t>(handlers_at_start) ? 1 : 0;
        }
        return result;
    }

    // What every pool handler does when it is called.
    void handler_called(handler_id handler, uint32_t port, const void *data, size_t len) {
        if (events_.size() >= max_events) {
            // No correct delivery gets here (every budget is small and a list
            // holds four handlers); end a runaway one if it reads the count.
            if (!runaway_) {
                // The flag is set before the reset and lets the marker event in just once per
                // operation; later calls in a runaway delivery return without being logged. If one
                // side alone runs away, the logs differ and step() reports it.
                runaway_ = true;
                events_.push_back(delivery_event{delivery_event::event_kind::reaction, 0, handler, port, data, len,
                                                 reaction_kind::reset, 0, false, 0});
                reset();
            }
            return;
        }
        delivery_event call;
        call.kind = delivery_event::event_kind::call;
        // The depth is the number of send() calls in progress. It is 1 for the operation's own
        // send, and 0 for a frame the operation dispatches itself, because dispatched frames do
        // not pass through send().
        call.depth = static_cast<int>(call_counts_.size());
        call.handler = handler;
        call.port = port;
        call.data = data;
        call.len = len;
        // During a dispatch the data pointer is specific to the side, so it is dropped and the
        // bytes are hashed in its place. The hash has to be taken now, while the frame is there to
        // read. Null data is not hashed, and max_copied bounds how much is read.
        if (dispatching_ > 0) {
            call.copied = true;
            call.data = nullptr;
            if (data != nullptr) {
                call.bytes_hash = fnv1a(data, len < max_copied ? len : max_copied);
            }
        }
        events_.push_back(call);
        // The stack is empty when the operation itself dispatches the frame, and then there is no
        // send to credit with the call.
        if (!call_counts_.empty()) {
            ++call_counts_.back();
        }
        if (stats_ != nullptr) {
            ++stats_->handler_calls;
        }
        if (handler >= first_bound_call && stats_ != nullptr) {
            ++stats_->bound_calls;
        }
        // A handler without a planned reaction is logged and does nothing more. That covers an
        // unknown id, whose slot is SIZE_MAX, and an empty plan.
        const size_t slot = plan_slot(handler);
        if (slot >= plan_.size()) {
            return;
        }
        // A reference, so that the spent budget stays spent for the rest of the operation. It
        // remains valid during react(), because plan_ is assigned only in start_operation().
        handler_reaction &reaction = plan_[slot];
        if (reaction.kind == reaction_kind::none || reaction.budget <= 0) {
            return;
        }
        // The budget is spent before the reaction runs, since a reaction can send and so call this
        // same handler again. With budget 2 and a send to its own port, the first call leaves 1,
        // the nested call leaves 0 and the third does nothing; spent afterwards, the recursion
        // would not end.
        --reaction.budget;
        delivery_event reacted;
        reacted.kind = delivery_event::event_kind::reaction;
        reacted.depth = call.depth;
        reacted.handler = handler;
        reacted.reaction = reaction.kind;
        reacted.result = react(reaction, port, data, len);
        // Logged when the reaction has finished, so the calls it caused stand between the
        // handler's call event and this one. The log therefore also shows the order of nesting.
        events_.push_back(reacted);
        if (stats_ != nullptr) {
            ++stats_->reactions[static_cast<size_t>(reaction.kind)];
        }
    }

    // Arms the pool handlers' reactions for one operation and clears the log.
    void start_operation(const std::vector<handler_reaction> &plan) {
        // Each side works on its own copy, so the budgets one side spends do not affect the other,
        // and the operation itself can be replayed unchanged.
        plan_ = plan;
        events_.clear();
        call_counts_.clear();
        runaway_ = false;
        touched_ = 0;
    }

    // The ports an operation named (one bit each), for the light table
    // check. Init and reset name none: what they do to the table shows in
    // later steps and in the final check of every port.
    void touch(int64_t port) {
        // The failure code of a create and the out-of-range ids of a send both arrive here and are
        // ignored. The parameter is 64 bits wide so that an unsigned id from 2^31 up stays
        // positive. The mask has one bit per port, so max_ports may not exceed 64.
        if (port >= 0 && port < max_ports) {
            touched_ |= uint64_t{1} << port;
        }
    }
    uint64_t touched() const {
        return touched_;
    }

    const std::vector<delivery_event> &events() const {
        return events_;
    }
    void set_stats(run_stats *stats) {
        stats_ = stats;
    }

protected:
    // The bare calls into the router or the model. Callers go through send() and dispatch(), which
    // keep the call counts and the dispatch depth that the log relies on.
    virtual int32_t do_send(int32_t channel, uint32_t port, const void *data, size_t len) = 0;
    virtual int32_t do_dispatch(uint32_t max_frames) = 0;

    // The serial number the next successful bind gets, and its bookkeeping:
    // both sides count their successful binds alike.
    int next_serial() const {
        // The number of successful binds so far. A failed bind uses up no serial, so after two
        // successes and a failure the next success is still serial 2.
        return static_cast<int>(serial_names_.size());
    }
    void note_bound(int name) {
        serial_names_.push_back(name);
    }
    static int name_of(handler_id handler) {
        // A handler id that is not a name reference falls back to name 0, so the result can always
        // index the array of names.
        return is_name_ref(handler) ? handler - first_name_ref : 0;
    }

private:
    // Where a handler's reaction is planned: pool handlers by their id,
    // bound handlers by the name their binding was made under.
    size_t plan_slot(handler_id handler) const {
        // The plan holds the pool handlers first and the binding names after them. If serial 2 was
        // bound under name 1, its slot is handler_pool_size + 1. Two bindings made under one name
        // share a slot, and so one budget.
        if (handler >= 0 && handler < handler_pool_size) {
            return static_cast<size_t>(handler);
        }
        // For an id below first_bound_call the difference is negative and wraps to a large number;
        // the comparison in the condition below rejects such an id before the serial is used as an
        // index.
        const auto serial = static_cast<size_t>(handler - first_bound_call);
        if (handler >= first_bound_call && serial < serial_names_.size()) {
            return static_cast<size_t>(handler_pool_size) + static_cast<size_t>(serial_names_[serial]);
        }
        // Larger than any plan, so handler_called() finds no reaction for this handler.
        return SIZE_MAX;
    }

    int32_t react(const handler_reaction &reaction, uint32_t own_port, const void *data, size_t len) {
        // The reaction acts either on the port whose handler was called or on a port fixed in the
        // plan. That port is marked for the table check before the action, since step() must
        // compare it whatever the action answers.
        const int32_t port = reaction.own_port ? static_cast<int32_t>(own_port) : reaction.port;
        touch(port);
        switch (reaction.kind) {
            case reaction_kind::none:
                return 0;
            case reaction_kind::add_handler:
                return port_add_handler(port, reaction.handler);
            case reaction_kind::remove_handler:
                return port_remove_handler(port, reaction.handler);
            case reaction_kind::clear_handlers:
                port_clear_handlers(port);
                return 0;
            case reaction_kind::delete_port:
                port_delete(port);
                return 0;
            case reaction_kind::set_type:
                port_set_type(port, reaction.value);
                return 0;
            // The new id is not known until the create returns, so it is marked afterwards. A
            // failed create returns a negative code, which touch() ignores.
            case reaction_kind::create: {
                const int32_t created = port_create();
                touch(created);
                return created;
            }
            case reaction_kind::reset:
                reset();
                return 0;
            case reaction_kind::reset_init:
                reset();
                init();
                return 0;
            case reaction_kind::sends:
                // A nested send passes on the data and length the handler was given, and goes
                // through send() so that it gets its own call count and depth. The handler's own
                // port stays unsigned here and is handed on without a conversion.
                return send(reaction.value, reaction.own_port ? own_port : static_cast<uint32_t>(reaction.port), data,
                            len);
            case reaction_kind::posts:
                return post(reaction.value, reaction.own_port ? own_port : static_cast<uint32_t>(reaction.port), data,
                            len);
            case reaction_kind::dispatches:
                return dispatch(static_cast<uint32_t>(reaction.value));
            case reaction_kind::bind:
                return bind(name_of(reaction.handler), reaction.value);
            case reaction_kind::unbind:
                return unbind(reaction.handler);
        }
        return 0;
    }

    static constexpr size_t max_events = 4096;
    // Dispatched frames are at most QUORVEL_POST_MAX_FRAME bytes; a send
    // nested in their delivery passes the same length.
    static constexpr size_t max_copied = 4096;
    // Dispatches in progress. Above zero, handler_called() logs a hash of the data in place of its
    // address.
    int dispatching_ = 0;

    std::vector<handler_reaction> plan_;
    std::vector<delivery_event> events_;
    bool runaway_ = false;
    std::vector<uint64_t> call_counts_;  // one per send in progress
    uint64_t touched_ = 0;
    // Not owned, and null when nothing is being counted.
    run_stats *stats_ = nullptr;
    std::vector<int> serial_names_;  // the name each serial was bound under
};

namespace {

// The router's state is global, and so is the side its pool handlers report to.
side *g_router_side = nullptr;

// A pool handler is a plain function without a context argument, so it can tell which one it is
// only from its template argument. Each id gets a function of its own: pool_handler<3> reports as
// handler 3.
template <int Index>
void pool_handler(uint32_t port, const void *data, size_t len) {
    if (g_router_side != nullptr) {
        g_router_side->handler_called(Index, port, data, len);
    }
}

// Expands the sequence 0, 1, 2 and so on in order, so the function at position i reports id i.
// pool_function() relies on that match.
template <int... Index>
constexpr std::array<quorvel_handler_fn, sizeof...(Index)> make_pool(std::integer_sequence<int, Index...> /*indices*/) {
    return {&pool_handler<Index>...};
}

constexpr std::array<quorvel_handler_fn, handler_pool_size> pool =
    make_pool(std::make_integer_sequence<int, handler_pool_size>());

quorvel_handler_fn pool_function(handler_id handler) {
    // An id outside the pool becomes a null function pointer, which is how an operation hands the
    // router a null handler.
    return handler >= 0 && handler < handler_pool_size ? pool[static_cast<size_t>(handler)] : nullptr;
}

// A binding's context points at its serial number, kept by the router side.
handler_id bound_call_of(const void *context) {
    // Reads the serial through the context pointer, so the int behind it must live for as long as
    // the binding can be called.
    return first_bound_call + *static_cast<const int *>(context);
}

// The two bound callbacks differ just in where the context argument stands, first here and last in
// the next one, to match the two ways of binding. Both report the same kind of id, so the log does
// not show which form was used.
void bound_first_called(void *context, uint32_t port, const void *data, size_t len) {
    if (g_router_side != nullptr) {
        g_router_side->handler_called(bound_call_of(context), port, data, len);
    }
}

void bound_last_called(uint32_t port, const void *data, size_t len, void *context) {
    if (g_router_side != nullptr) {
        g_router_side->handler_called(bound_call_of(context), port, data, len);
    }
}

// Drives the real router. Because handler calls come back through g_router_side, the newest
// router_side receives them all, and sides whose lifetimes overlap have to be destroyed in the
// reverse order of their creation for the pointer to be restored correctly.
class router_side : public side {
public:
    router_side() : previous_(g_router_side) {
        g_router_side = this;
    }
    ~router_side() override {
        // The bindings hold pointers into serial_tags_, so they are released before the members
        // are destroyed. The qualified name makes plain that this class's version runs, as it
        // would in a destructor anyway.
        router_side::clear_bindings();
        g_router_side = previous_;
    }
    // The global pointer and the binding contexts refer to this very object, and a copy would
    // release the same bindings a second time.
    router_side(const router_side &) = delete;
    router_side &operator=(const router_side &) = delete;

    void init() override {
        quorvel_init();
    }
    void reset() override {
        quorvel_reset();
    }
    int32_t port_create() override {
        return quorvel_port_create();
    }
    void port_delete(int32_t port) override {
        quorvel_port_delete(port);
    }
    void port_set_type(int32_t port, int32_t type) override {
        quorvel_port_set_type(port, type);
    }
    int32_t port_get_type(int32_t port) override {
        return quorvel_port_get_type(port);
    }
    int32_t port_handler_count(int32_t port) override {
        return quorvel_port_handler_count(port);
    }
    int32_t port_add_handler(int32_t port, handler_id handler) override {
        return quorvel_port_add_handler(port, resolve(handler));
    }
    int32_t port_remove_handler(int32_t port, handler_id handler) override {
        return quorvel_port_remove_handler(port, resolve(handler));
    }
    int32_t bind(int name, int32_t form) override {
        // The context's address is needed for the bind call, so the tag is stored before the
        // outcome is known. A failed bind leaves its tag behind, and the next attempt stores
        // another with the same serial: after serials 0 and 1, a failure and a success leave 0, 1,
        // 2, 2.
        serial_tags_.push_back(next_serial());
        void *const context = &serial_tags_.back();
        quorvel_handler_fn handler = nullptr;
        int32_t result = 0;
        if (form == static_cast<int32_t>(bind_form::context_last)) {
            result = quorvel_bind_last(&bound_last_called, context, &handler);
        } else {
            // A form that is neither context_last nor null_function binds with the context first.
            // model_side::bind() treats unknown forms the same way, and the two must stay in step.
            const quorvel_bound_fn fn =
                form == static_cast<int32_t>(bind_form::null_function) ? nullptr : &bound_first_called;
            result = quorvel_bind(fn, context, &handler);
        }
        if (result == QUORVEL_BIND_OK) {
            // Rebinding a name points it at the newest handler. The older one can no longer be
            // reached by name, so every_bound_ keeps it for clear_bindings().
            name_handlers_[static_cast<size_t>(name)] = handler;
            every_bound_.push_back(handler);
            note_bound(name);
        }
        return result;
    }
    int32_t unbind(handler_id handler) override {
        return quorvel_unbind(resolve(handler));
    }
    int32_t binding_count() override {
        return quorvel_binding_count();
    }
    void clear_bindings() override {
        // The list still holds handlers that the sequence has unbound itself, so an unbind that
        // fails here is expected and its result is dropped.
        for (quorvel_handler_fn handler : every_bound_) {
            (void)quorvel_unbind(handler);
        }
        every_bound_.clear();
        name_handlers_.fill(nullptr);
        // Cleared after the unbinds, because until then live bindings point at these tags.
        serial_tags_.clear();
        side::clear_bindings();
    }
    void port_clear_handlers(int32_t port) override {
        quorvel_port_clear_handlers(port);
    }
    int32_t channel_count() override {
        return quorvel_channel_count();
    }
    const char *channel_name(int32_t channel) override {
        return quorvel_channel_name(channel);
    }
    const char *channel_desc(int32_t channel) override {
        return quorvel_channel_desc(channel);
    }
    int32_t post(int32_t channel, uint32_t port, const void *data, size_t len) override {
        switch (channel) {
            case QUORVEL_CHANNEL_SENSOR:
                return quorvel_post_sensor(port, data, len);
            case QUORVEL_CHANNEL_STATUS:
                return quorvel_post_status(port, data, len);
            default:
                return quorvel_post_control(port, data, len);
        }
    }
    // Since begin(): the queue's counters run for the whole process.
    void read_counters(post_queue_model::counters &out) override {
        quorvel_post_counters now{};
        quorvel_post_read_counters(&now);
        // The differences hide what earlier sequences and queue_offset() added to the process-wide
        // counters. If posted stood at 70 when the sequence began and is 73 now, the sequence
        // posted 3.
        out.posted = now.posted - baseline.posted;
        out.dispatched = now.dispatched - baseline.dispatched;
        out.refused_full = now.refused_full - baseline.refused_full;
        out.refused_too_long = now.refused_too_long - baseline.refused_too_long;
        out.refused_null_data = now.refused_null_data - baseline.refused_null_data;
        for (size_t i = 0; i < out.failed.size(); ++i) {
            out.failed[i] = now.failed[i] - baseline.failed[i];
        }
    }

    // Taken in begin() after the queue has been drained and probed, so that those frames are not
    // charged to the sequence.
    quorvel_post_counters baseline{};

protected:
    int32_t do_send(int32_t channel, uint32_t port, const void *data, size_t len) override {
        return quorvel::send_on_channel(channel, port, data, len);
    }
    int32_t do_dispatch(uint32_t max_frames) override {
        return quorvel_dispatch(max_frames);
    }

private:
    quorvel_handler_fn resolve(handler_id handler) const {
        // A name that has not been bound in this sequence gives null. unbind() leaves the entry
        // alone, so a name keeps giving its old function after it was unbound, and operations can
        // then pass a stale handler to the router.
        if (is_name_ref(handler)) {
            // cppcheck takes the array's element for an integer; it is a quorvel_handler_fn.
            // cppcheck-suppress CastIntegerToAddressAtReturn
            return name_handlers_[static_cast<size_t>(handler - first_name_ref)];
        }
        return pool_function(handler);
    }

    side *previous_;  // an interpreter that is still alive while this one runs
    std::array<quorvel_handler_fn, binding_name_count> name_handlers_{};
    std::vector<quorvel_handler_fn> every_bound_;  // for clear_bindings()
    std::deque<int> serial_tags_;                  // the bindings' contexts: stable addresses
};

// Drives the model in place of the router. It makes the same bookkeeping calls as router_side, so
// serials, depths and reactions can be compared directly.
class model_side : public side {
public:
    void init() override {
        model.init();
    }
    void reset() override {
        model.reset();
    }
    int32_t port_create() override {
        return model.port_create();
    }
    void port_delete(int32_t port) override {
        model.port_delete(port);
    }
    void port_set_type(int32_t port, int32_t type) override {
        model.port_set_type(port, type);
    }
    int32_t port_get_type(int32_t port) override {
        return model.port_get_type(port);
    }
    int32_t port_handler_count(int32_t port) override {
        return model.port_handler_count(port);
    }
    int32_t port_add_handler(int32_t port, handler_id handler) override {
        // The model resolves a name when the operation runs, at the same point at which
        // router_side looks up its function. What goes into the list is the resolved handler, not
        // the name.
        return model.port_add_handler(port, model.resolve(handler));
    }
    int32_t port_remove_handler(int32_t port, handler_id handler) override {
        return model.port_remove_handler(port, model.resolve(handler));
    }
    int32_t bind(int name, int32_t form) override {
        // The range check comes before the cast, so that an odd form cannot produce an enum value
        // outside the known ones. The fallback matches router_side::bind().
        const auto kind = form >= 0 && form < bind_form_count ? static_cast<bind_form>(form) : bind_form::context_first;
        // The serial goes in with the bind so that model_handler_called() can later ask which bind
        // an address belongs to. It advances through note_bound() only when the bind succeeds.
        const int32_t result = model.bind(name, kind, next_serial());
        if (result == QUORVEL_BIND_OK) {
            note_bound(name);
        }
        return result;
    }
    int32_t unbind(handler_id handler) override {
        return model.unbind(model.resolve(handler));
    }
    int32_t binding_count() override {
        return model.binding_count();
    }
    void port_clear_handlers(int32_t port) override {
        model.port_clear_handlers(port);
    }
    int32_t channel_count() override {
        return router_model::channel_count();
    }
    const char *channel_name(int32_t channel) override {
        return router_model::channel_name(channel);
    }
    const char *channel_desc(int32_t channel) override {
        return router_model::channel_desc(channel);
    }
    int32_t post(int32_t channel, uint32_t port, const void *data, size_t len) override {
        return queue.post(channel, port, data, len);
    }
    void read_counters(post_queue_model::counters &out) override {
        out = queue.counts();
    }

    router_model model;
    // Kept beside the model, not inside it, so that reset() leaves waiting frames in the queue, as
    // a reset of the real router does.
    post_queue_model queue{QUORVEL_POST_QUEUE_BYTES, QUORVEL_POST_MAX_FRAME};

protected:
    int32_t do_send(int32_t channel, uint32_t port, const void *data, size_t len) override {
        return model.send(channel, port, data, len,
                          [this](handler_id handler, uint32_t called_port, const void *called_data, size_t called_len) {
                              model_handler_called(handler, called_port, called_data, called_len);
                          });
    }
    // A handler the model calls: a bound address is the entry's live binding,
    // or nothing.
    void model_handler_called(handler_id handler, uint32_t port, const void *data, size_t len) {
        if (is_bound_address(handler)) {
            const int serial = model.bound_serial(handler);
            if (serial < 0) {
                return;
            }
            // The address names an entry of the bindings, and the serial names one particular
            // bind. The log needs the serial, because the router's contexts report that: serial 2
            // is logged as first_bound_call + 2.
            handler = first_bound_call + serial;
        }
        handler_called(handler, port, data, len);
    }
    // A dispatched frame's send goes to the model directly, as the real
    // dispatch calls the router's send.
    int32_t do_dispatch(uint32_t max_frames) override {
        // As side::send() is bypassed, these deliveries add nothing to call_counts_ or to the
        // delivery statistics, and the depths in the log come out the same on both sides.
        return queue.dispatch(max_frames, [this](int32_t channel, uint32_t port, const void *data, size_t len) {
            return model.send(
                channel, port, data, len,
                [this](handler_id handler, uint32_t called_port, const void *called_data, size_t called_len) {
                    model_handler_called(handler, called_port, called_data, called_len);
                });
        });
    }
};

// Runs one operation on one side. A call without an answer gives a result of kind none, and the
// others give a code or a text that step() can compare.
op_result apply(side &side, const operation &op) {
    // Sends and posts carry an unsigned id and the other operations a signed one. Widening both to
    // 64 bits keeps 0x80000000 at 2147483648, where a signed 32-bit conversion would make it
    // negative.
    side.touch(is_send(op.kind) || is_post(op.kind) ? int64_t{op.send_port} : int64_t{op.port});
    switch (op.kind) {
        case op_kind::init:
            side.init();
            return {};
        case op_kind::reset:
            side.reset();
            return {};
        case op_kind::create: {
            const int32_t created = side.port_create();
            // The operation could not name this port beforehand, so it is marked now and the table
            // check looks at its type and its handler count.
            side.touch(created);
            return code_result(created);
        }
        case op_kind::delete_port:
            side.port_delete(op.port);
            return {};
        case op_kind::set_type:
            side.port_set_type(op.port, op.value);
            return {};
        case op_kind::get_type:
            return code_result(side.port_get_type(op.port));
        case op_kind::handler_count:
            return code_result(side.port_handler_count(op.port));
        case op_kind::add_handler:
            return code_result(side.port_add_handler(op.port, op.handler));
        case op_kind::remove_handler:
            return code_result(side.port_remove_handler(op.port, op.handler));
        case op_kind::clear_handlers:
            side.port_clear_handlers(op.port);
            return {};
        case op_kind::send_sensor:
        case op_kind::send_status:
        case op_kind::send_control:
            return code_result(side.send(send_channel(op.kind), op.send_port, op_data(op), op.len));
        case op_kind::channel_count:
            return code_result(side.channel_count());
        case op_kind::channel_name:
            return text_result(side.channel_name(op.value));
        case op_kind::channel_desc:
            return text_result(side.channel_desc(op.value));
        case op_kind::post_sensor:
        case op_kind::post_status:
        case op_kind::post_control:
            return code_result(side.post(send_channel(op.kind), op.send_port, op_data(op), op.len));
        case op_kind::dispatch:
            // The conversion turns -1 into UINT32_MAX, which in effect sets no limit on the number
            // of frames.
            return code_result(side.dispatch(static_cast<uint32_t>(op.value)));
        case op_kind::bind:
            return code_result(side.bind(is_name_ref(op.handler) ? op.handler - first_name_ref : 0, op.value));
        case op_kind::unbind:
            return code_result(side.unbind(op.handler));
        case op_kind::binding_count:
            return code_result(side.binding_count());
    }
    return {};
}

std::string format_events(const char *title, const std::vector<delivery_event> &events) {
    std::ostringstream out;
    out << "    " << title << " (" << events.size() << "):\n";
    for (const delivery_event &event : events) {
        out << "      " << event.to_string() << "\n";
    }
    return out.str();
}

}  // namespace

// ---- The queue's offset ---------------------------------------------------------

namespace {

// Data pointers of the frames whose dispatch failed, while queue_offset()
// listens; the hook is the queue's (quorvel_post.h).
bool listening = false;
// Filled by quorvel_on_dispatch_failed() at the end of the file. The pointers serve for address
// arithmetic and are not read through.
std::vector<const unsigned char *> failed_data;

// The offset of the real queue's next record, its queue empty and its router
// uninitialised: 64 empty frames of 8 bytes each, dispatched one by one (to
// fail), go once round the ring; the lowest of their data pointers is that
// of offset 0, and the first one's is that of the offset sought.
uint32_t queue_offset() {
    static_assert(QUORVEL_POST_QUEUE_BYTES % 8 == 0, "empty frames of 8 bytes go round the ring");
    failed_data.clear();
    listening = true;
    // In a ring of 64 bytes with the next record at offset 24, the eight frames land at 24, 32,
    // 40, 48, 56, 0, 8 and 16. The first pointer minus the lowest is then 24. The distance from a
    // record to its data is the same for each frame and cancels out.
    for (uint32_t i = 0; i < QUORVEL_POST_QUEUE_BYTES / 8; ++i) {
        quorvel_post_sensor(0, nullptr, 0);
        // Dispatching after each post keeps at most one frame in the queue, so the ring does not
        // fill up. After a full round the next record is back at the offset where it started, so
        // the probe does not disturb the value it measures.
        quorvel_dispatch(1);
    }
    listening = false;
    // Needs at least one recorded failure, since an empty list has no lowest element. That is why
    // the router has to be uninitialised when this function runs.
    const unsigned char *lowest = *std::min_element(failed_data.begin(), failed_data.end());
    return static_cast<uint32_t>(failed_data.front() - lowest);
}

}  // namespace

// ---- The interpreter ----------------------------------------------------------

lockstep_interpreter::lockstep_interpreter() : router_(new router_side), model_(new model_side) {
    begin();
}

lockstep_interpreter::~lockstep_interpreter() = default;

// Brings the router and the model to the same starting point. The order matters: the router is
// reset before the queue is drained, so that the leftover frames fail and reach no handler, and
// the queue is empty before its offset is probed.
void lockstep_interpreter::begin() {
    router_->clear_bindings();
    model_->clear_bindings();
    quorvel_reset();
    // The queue outlives a reset: empty it (each frame fails, uninitialised),
    // and find the offset of its next record for the model.
    while (quorvel_dispatch(UINT32_MAX) > 0) {
    }
    auto &model = static_cast<model_side &>(*model_);
    // Where a record meets the end of the ring can decide whether the next one fits. The model's
    // queue therefore starts at the real queue's offset, or the two could refuse different posts.
    model.queue.start_at(queue_offset());
    quorvel_post_read_counters(&static_cast<router_side &>(*router_).baseline);
    // Replaced by a new object, not reset: clear_bindings() on the model's side forgets just the
    // serial names, and the bindings held inside the model go with the old object.
    static_cast<model_side &>(*model_).model = router_model();
    mismatch_.clear();
    model_result_ = {};
    if (stats_ != nullptr) {
        ++stats_->sequences;
    }
}

const router_model &lockstep_interpreter::model() const {
    return static_cast<const model_side &>(*model_).model;
}

const std::vector<delivery_event> &lockstep_interpreter::last_events() const {
    // The model's log; after a step that agreed it equals the router's.
    return model_->events();
}

void lockstep_interpreter::set_stats(run_stats *stats) {
    stats_ = stats;
    // Given to the model's side alone, so each delivery and call is counted once and the router
    // receives no queries made just for statistics.
    model_->set_stats(stats);
}

// Runs one operation on the router and then on the model, and returns true if the result, the
// handler events and the checked part of the table agree. On false, mismatch_ describes the
// difference.
bool lockstep_interpreter::step(const operation &op) {
    // Read before the operation runs, since an init or a reset changes it. record_stats() needs
    // the earlier state to tell a full table from an uninitialised one.
    const bool was_initialised = model().initialized();
    // Static, so that the reference to the empty plan below always has an object to refer to.
    static const std::vector<handler_reaction> no_reactions;
    const std::vector<handler_reaction> &plan = runs_handlers(op.kind) ? op.reactions : no_reactions;
    router_->start_operation(plan);
    model_->start_operation(plan);
    const op_result router_result = apply(*router_, op);
    model_result_ = apply(*model_, op);
    // Before the comparison, so that a step that fails is counted too.
    record_stats(op, was_initialised);

    mismatch_.clear();
    if (router_result != model_result_) {
        mismatch_ += "    result: router " + router_result.to_string() + ", model " + model_result_.to_string() + "\n";
    }
    if (router_->events() != model_->events()) {
        mismatch_ += "    handler calls differ\n" + format_events("router", router_->events()) +
                     format_events("model", model_->events());
    }
    // Returns here because compare_tables() starts by clearing mismatch_ and would erase the
    // report.
    if (!mismatch_.empty()) {
        return false;
    }
    // The light check takes the ports that either side touched, so a port that just one of them
    // acted on is compared as well.
    const uint64_t ports =
        table_check_ == table_check::every_port ? ~uint64_t{0} : router_->touched() | model_->touched();
    return compare_tables(ports);
}

// Looks at all 64 ids the mask can name, to catch changes to ports that no operation or reaction
// touched directly.
bool lockstep_interpreter::finish() {
    return compare_tables(~uint64_t{0});
}

bool lockstep_interpreter::compare_tables(uint64_t ports) {
    mismatch_.clear();
    const auto compare = [this](const char *query, int32_t port, int32_t router_value, int32_t model_value) {
        if (router_value != model_value) {
            mismatch_ += "    afterwards " + std::string(query) + " port=" + std::to_string(port) + ": router " +
                         std::to_string(router_value) + ", model " + std::to_string(model_value) + "\n";
        }
    };
    // Clearing the lowest set bit visits each marked port once. For the mask 1010 in binary it
    // checks port 1, goes on with 1000, checks port 3 and stops. The loop condition also keeps
    // zero away from __builtin_ctzll, for which its result is undefined.
    for (; ports != 0; ports &= ports - 1) {
        const auto port = static_cast<int32_t>(__builtin_ctzll(ports));
        compare("get_type", port, router_->port_get_type(port), model_->port_get_type(port));
        compare("handler_count", port, router_->port_handler_count(port), model_->port_handler_count(port));
    }
    post_queue_model::counters router_counts;
    post_queue_model::counters model_counts;
    // Counters and the number of bindings belong to no port, so they are compared on each call,
    // even with an empty mask.
    router_->read_counters(router_counts);
    model_->read_counters(model_counts);
    const auto count = [&compare](const char *name, uint32_t router_value, uint32_t model_value) {
        // The port -1 in the report means that the value belongs to no port. The conversion to
        // signed keeps different counts different, though a count from 2^31 up would be printed as
        // negative.
        compare(name, -1, static_cast<int32_t>(router_value), static_cast<int32_t>(model_value));
    };
    count("post counter posted", router_counts.posted, model_counts.posted);
    count("post counter dispatched", router_counts.dispatched, model_counts.dispatched);
    count("post counter refused_full", router_counts.refused_full, model_counts.refused_full);
    count("post counter refused_too_long", router_counts.refused_too_long, model_counts.refused_too_long);
    count("post counter refused_null_data", router_counts.refused_null_data, model_counts.refused_null_data);
    for (size_t i = 0; i < router_counts.failed.size(); ++i) {
        count("post counter failed[i]", router_counts.failed[i], model_counts.failed[i]);
    }
    compare("binding_count", -1, router_->binding_count(), model_->binding_count());
    return mismatch_.empty();
}

namespace {

// One more in a result's bucket, when the result has one.
template <size_t N>
void count_result(std::array<uint64_t, N> &counts, size_t bucket) {
    // SIZE_MAX, the bucket for codes outside 0 to -4, falls through here, as does a code for which
    // this array has no place.
    if (bucket < N) {
        ++counts[bucket];
    }
}

}  // namespace

// Expects stats_ to be set; record_stats() has checked that before it calls this.
void lockstep_interpreter::record_binding_stats(op_kind kind, int32_t code) {
    if (kind == op_kind::bind) {
        const auto bucket = static_cast<size_t>(-code);
        // The sign is checked because a positive code would become a huge index, and the size
        // because not every failure code need have a bucket. Code -2 is counted in
        // bind_results[2].
        if (code <= 0 && bucket < stats_->bind_results.size()) {
            ++stats_->bind_results[bucket];
        }
    } else {
        ++stats_->unbind_results[code == 0 ? 0 : 1];
    }
}

void lockstep_interpreter::record_stats(const operation &op, bool was_initialised) {
    if (stats_ == nullptr) {
        return;
    }
    ++stats_->operations;
    ++stats_->by_kind[static_cast<size_t>(op.kind)];
    stats_->while_uninitialised += was_initialised ? 0 : 1;
    // The model's answer is the one counted. If the router answered differently, the step fails
    // anyway.
    const int32_t code = model_result_.code;
    // Failure codes are small; a query may answer any stored type.
    const size_t bucket = code <= 0 && code >= -4 ? static_cast<size_t>(-code) : SIZE_MAX;
    switch (op.kind) {
        case op_kind::create:
            stats_->creates_ok += code >= 0 ? 1 : 0;
            // A create is refused before init as well, and that says nothing about the table being
            // full, so it is left out.
            stats_->creates_exhausted += code < 0 && was_initialised ? 1 : 0;
            break;
        case op_kind::add_handler:
            count_result(stats_->add_results, bucket);
            break;
        case op_kind::remove_handler:
            count_result(stats_->remove_results, bucket);
            break;
        case op_kind::bind:
        case op_kind::unbind:
            record_binding_stats(op.kind, code);
            break;
        case op_kind::send_sensor:
        case op_kind::send_status:
        case op_kind::send_control:
            count_result(stats_->send_results, bucket);
            // These ids are negative when read as int32_t, so they exercise the range check on
            // both halves of the unsigned range.
            stats_->sends_large_id += op.send_port >= 0x80000000U ? 1 : 0;
            stats_->sends_null_data += op.null_data ? 1 : 0;
            stats_->sends_zero_len += op.len == 0 ? 1 : 0;
            stats_->sends_huge_len += op.len > (size_t{1} << 31) ? 1 : 0;
            break;
        case op_kind::post_sensor:
        case op_kind::post_status:
        case op_kind::post_control:
            count_result(stats_->post_results, bucket);
            break;
        default:
            break;
    }
}

std::string run_stats::to_string() const {
    std::ostringstream out;
    const auto percent = [](uint64_t part, uint64_t whole) {
        std::ostringstream text;
        text.precision(1);
        // One decimal place, so 1 of 8 is printed as 12.5%. A total of zero gives 0.0% and avoids
        // the division.
        text << std::fixed << (whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole))
             << "%";
        return text.str();
    };
    out << "operations: " << operations << " in " << sequences << " sequences, " << while_uninitialised
        << " while uninitialised\n";
    out << "by kind:";
    for (int kind = 0; kind < op_kind_count; ++kind) {
        out << (kind % 4 == 0 ? "\n  " : "  ") << op_kind_name(static_cast<op_kind>(kind)) << " "
            << by_kind[static_cast<size_t>(kind)] << " (" << percent(by_kind[static_cast<size_t>(kind)], operations)
            << ")";
    }
    out << "\ncreate: " << creates_ok << " ok, " << creates_exhausted << " refused by a full table\n";
    out << "add_handler results: 0:" << add_results[0] << " -1:" << add_results[1] << " -2(full):" << add_results[2]
        << " -3(duplicate):" << add_results[3] << " -4(null):" << add_results[4] << "\n";
    out << "remove_handler results: 0:" << remove_results[0] << " -1:" << remove_results[1]
        << " -2(not registered):" << remove_results[2] << "\n";
    out << "send results: 0:" << send_results[0] << " -1:" << send_results[1] << " -2:" << send_results[2]
        << " -3:" << send_results[3] << " -4:" << send_results[4] << "\n";
    out << "post results: 0:" << post_results[0] << " -1(full):" << post_results[1]
        << " -2(too long):" << post_results[2] << " -3(null data):" << post_results[3]
        << "; frames dispatched: " << frames_dispatched << ", dispatches refused busy: " << dispatches_busy << "\n";
    out << "sends with id >= 2^31: " << sends_large_id << ", null data: " << sends_null_data
        << ", zero length: " << sends_zero_len << ", length > 2^31: " << sends_huge_len << "\n";
    out << "deliveries: " << deliveries << " (" << deliveries_full << " to four handlers, " << deliveries_nested
        << " nested in a handler, " << deliveries_cut_short << " cut short, " << deliveries_extended
        << " extended), handler calls: " << handler_calls << "\n";
    out << "bind results: 0:" << bind_results[0] << " -1(full):" << bind_results[1]
        << " -2(null function):" << bind_results[2] << "; unbind: 0:" << unbind_results[0]
        << " -3(not bound):" << unbind_results[1] << "; bound handler calls: " << bound_calls << "\n";
    out << "reactions carried out:";
    for (int kind = 1; kind < reaction_kind_count; ++kind) {
        out << " " << reaction_kind_name(static_cast<reaction_kind>(kind)) << ":"
            << reactions[static_cast<size_t>(kind)];
    }
    out << "\n";
    return out.str();
}

// ---- Whole sequences -------------------------------------------------------------

run_outcome run_sequence(const std::vector<operation> &ops, run_stats *stats, table_check check) {
    lockstep_interpreter interpreter;
    interpreter.set_stats(stats);
    interpreter.set_table_check(check);
    // The constructor has already begun a sequence, but without stats. Beginning again now that
    // they are set is what counts this sequence in them.
    interpreter.begin();
    run_outcome outcome;
    for (size_t index = 0; index < ops.size(); ++index) {
        if (!interpreter.step(ops[index])) {
            outcome.failed = true;
            outcome.failed_step = index;
            outcome.detail = interpreter.mismatch();
            return outcome;
        }
    }
    // The light check may have passed over a port that changed without being touched, so the whole
    // table is compared once more. The difference is put down to the last step, and the test for
    // an empty sequence keeps size() - 1 from wrapping.
    if (!ops.empty() && !interpreter.finish()) {
        outcome.failed = true;
        outcome.failed_step = ops.size() - 1;
        outcome.detail = interpreter.mismatch();
    }
    return outcome;
}

namespace {

bool still_fails(const std::vector<operation> &ops) {
    // Any disagreement counts, not necessarily the one first found, so shrinking may end at a
    // different failure from the one it started with.
    return run_sequence(ops).failed;
}

// Drops ever smaller runs of operations while the sequence keeps failing.
void drop_operations(std::vector<operation> &ops) {
    // The sequence must fail on entry and still fails after each accepted drop. Ten operations are
    // tried in runs of 5, then 2, then 1; the division finally gives 0 and ends the loop. A single
    // operation is left as it is.
    for (size_t chunk = ops.size() / 2; chunk >= 1; chunk /= 2) {
        bool dropped_any = true;
        // A size is repeated until a whole pass drops nothing, because dropping a later run can
        // make an earlier one unnecessary.
        while (dropped_any) {
            dropped_any = false;
            for (size_t start = 0; start < ops.size();) {
                std::vector<operation> candidate(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(start));
                const size_t end = std::min(ops.size(), start + chunk);
                candidate.insert(candidate.end(), ops.begin() + static_cast<std::ptrdiff_t>(end), ops.end());
                if (!candidate.empty() && still_fails(candidate)) {
                    // start stays where it is, since the operations after the dropped run have
                    // moved up to that position.
                    ops = std::move(candidate);
                    dropped_any = true;
                } else {
                    start += chunk;
                }
            }
        }
    }
}

// Drops the reactions that the failure does not need and lowers the budgets
// of the others.
void drop_reactions(std::vector<operation> &ops) {
    for (operation &op : ops) {
        for (handler_reaction &reaction : op.reactions) {
            if (reaction.kind == reaction_kind::none) {
                continue;
            }
            // The reaction is changed in place, as still_fails() replays the whole sequence; this
            // copy restores it if the failure turns out to depend on it.
            const handler_reaction kept = reaction;
            reaction.kind = reaction_kind::none;
            if (still_fails(ops)) {
                continue;
            }
            reaction = kept;
            // Lowered one at a time until the failure disappears, then raised by one again. With
            // budget 3, if 2 still fails and 1 does not, it ends at 2. It stops at 1, because 0
            // would switch the reaction off, which has just been tried.
            while (reaction.budget > 1) {
                --reaction.budget;
                if (!still_fails(ops)) {
                    ++reaction.budget;
                    break;
                }
            }
        }
    }
}

}  // namespace

// Returns a sequence that passes unchanged. Each trial replays everything from a fresh
// interpreter, so a failure has to be reproducible from the operations alone.
std::vector<operation> shrink(std::vector<operation> ops) {
    const run_outcome outcome = run_sequence(ops);
    if (!outcome.failed) {
        return ops;
    }
    // What follows the failing step cannot have caused it. A failure at index 5 keeps six
    // operations, while one found by the final check is put at the last index and cuts nothing.
    ops.resize(outcome.failed_step + 1);
    // Operations go first, which leaves fewer reactions to try one by one.
    drop_operations(ops);
    drop_reactions(ops);
    return ops;
}

// Replays the sequence and prints each step with the model's result and events, and stops at the
// first step where the sides disagree.
std::string listing(const std::vector<operation> &ops) {
    std::ostringstream out;
    lockstep_interpreter interpreter;
    interpreter.begin();
    for (size_t index = 0; index < ops.size(); ++index) {
        const bool agreed = interpreter.step(ops[index]);
        out << "  " << (index + 1) << ". " << describe(ops[index]);
        if (interpreter.last_result().kind != op_result::result_kind::none) {
            out << "  -> " << interpreter.last_result().to_string();
        }
        out << "\n";
        // Once the sides agree, one log stands for both. In the other case mismatch() already
        // prints both logs wherever they differ.
        if (agreed) {
            for (const delivery_event &event : interpreter.last_events()) {
                out << "       " << event.to_string() << "\n";
            }
        } else {
            out << "  ** router and model disagree at step " << (index + 1) << " (-> shows the model's result):\n"
                << interpreter.mismatch();
            break;
        }
    }
    return out.str();
}

}  // namespace quorvel_model

extern "C" void quorvel_on_dispatch_failed(uint32_t /*port*/, int32_t /*channel*/, int32_t /*result*/, const void *data,
                                           size_t /*len*/) {
    // Dispatches can fail during ordinary sequences too, so pointers are collected only while
    // queue_offset() is probing the ring.
    if (quorvel_model::listening) {
        quorvel_model::failed_data.push_back(static_cast<const unsigned char *>(data));
    }
}
