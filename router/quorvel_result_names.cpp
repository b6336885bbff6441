// SPDX-License-Identifier: MIT
// The names of the result codes (quorvel_result_names.h). A unit of its
// own, apart from the port table, so that a program that never asks for a
// name links none of the text. Plain C++11: no heap, no I/O.
#include "quorvel_result_names.h"

#include "quorvel.h"
#include "quorvel_bind.h"
#include "quorvel_post.h"

// Each case spells its constant once: the name is the macro's own text.
#define QUORVEL_NAME_OF(code) \
    case code:                \
        return #code

extern "C" {

const char *quorvel_send_result_name(int32_t code) {
    switch (code) {
        QUORVEL_NAME_OF(QUORVEL_SEND_OK);
        QUORVEL_NAME_OF(QUORVEL_SEND_UNINITIALISED);
        QUORVEL_NAME_OF(QUORVEL_SEND_BAD_PORT);
        QUORVEL_NAME_OF(QUORVEL_SEND_WRONG_CHANNEL);
        QUORVEL_NAME_OF(QUORVEL_SEND_NO_HANDLER);
        default:
            return nullptr;
    }
}

const char *quorvel_add_result_name(int32_t code) {
    switch (code) {
        QUORVEL_NAME_OF(QUORVEL_ADD_OK);
        QUORVEL_NAME_OF(QUORVEL_ADD_BAD_PORT);
        QUORVEL_NAME_OF(QUORVEL_ADD_FULL);
        QUORVEL_NAME_OF(QUORVEL_ADD_DUPLICATE);
        QUORVEL_NAME_OF(QUORVEL_ADD_NULL_HANDLER);
        default:
            return nullptr;
    }
}

const char *quorvel_remove_result_name(int32_t code) {
    switch (code) {
        QUORVEL_NAME_OF(QUORVEL_REMOVE_OK);
        QUORVEL_NAME_OF(QUORVEL_REMOVE_BAD_PORT);
        QUORVEL_NAME_OF(QUORVEL_REMOVE_NOT_FOUND);
        default:
            return nullptr;
    }
}

const char *quorvel_post_result_name(int32_t code) {
    switch (code) {
        QUORVEL_NAME_OF(QUORVEL_POST_OK);
        QUORVEL_NAME_OF(QUORVEL_POST_FULL);
        QUORVEL_NAME_OF(QUORVEL_POST_TOO_LONG);
        QUORVEL_NAME_OF(QUORVEL_POST_NULL_DATA);
        default:
            return nullptr;
    }
}

const char *quorvel_bind_result_name(int32_t code) {
    switch (code) {
        QUORVEL_NAME_OF(QUORVEL_BIND_OK);
        QUORVEL_NAME_OF(QUORVEL_BIND_FULL);
        QUORVEL_NAME_OF(QUORVEL_BIND_NULL_FUNCTION);
        QUORVEL_NAME_OF(QUORVEL_BIND_NOT_BOUND);
        default:
            return nullptr;
    }
}

}  // extern "C"
