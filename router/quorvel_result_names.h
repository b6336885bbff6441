/* SPDX-License-Identifier: MIT */
/**
 * @file quorvel_result_names.h
 * @brief The names of the router's result codes, for logs and test output.
 *
 * Each function answers the name of the constant for a value that its
 * operation returns: quorvel_send_result_name(-2) is
 * "QUORVEL_SEND_BAD_PORT", quorvel_send_result_name(0) "QUORVEL_SEND_OK".
 * Any other value answers NULL, so a caller can tell a code it does not
 * know from one it does. The texts are the router's and never change.
 *
 * A unit of its own (quorvel_result_names.cpp): a program that never asks
 * for a name links none of the text. Works in any router state and from
 * any context; compiles as C11 and as C++. (avr-gcc keeps string
 * literals in RAM: on an AVR part the names take about 500 bytes of it.)
 */
#ifndef QUORVEL_RESULT_NAMES_H
#define QUORVEL_RESULT_NAMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The name of a result of quorvel_send_sensor(), _status() and _control().
 *
 * @param code a value the sends return.
 * @return "QUORVEL_SEND_OK", "QUORVEL_SEND_UNINITIALISED",
 *         "QUORVEL_SEND_BAD_PORT", "QUORVEL_SEND_WRONG_CHANNEL" or
 *         "QUORVEL_SEND_NO_HANDLER".
 * @retval NULL code is no result of a send.
 */
const char *quorvel_send_result_name(int32_t code);

/**
 * The name of a result of quorvel_port_add_handler().
 *
 * @param code a value quorvel_port_add_handler() returns.
 * @return "QUORVEL_ADD_OK", "QUORVEL_ADD_BAD_PORT", "QUORVEL_ADD_FULL",
 *         "QUORVEL_ADD_DUPLICATE" or "QUORVEL_ADD_NULL_HANDLER".
 * @retval NULL code is no result of an add.
 */
const char *quorvel_add_result_name(int32_t code);

/**
 * The name of a result of quorvel_port_remove_handler().
 *
 * @param code a value quorvel_port_remove_handler() returns.
 * @return "QUORVEL_REMOVE_OK", "QUORVEL_REMOVE_BAD_PORT" or
 *         "QUORVEL_REMOVE_NOT_FOUND".
 * @retval NULL code is no result of a remove.
 */
const char *quorvel_remove_result_name(int32_t code);

/**
 * The name of a result of quorvel_post_sensor(), _status() and _control()
 * (quorvel_post.h).
 *
 * @param code a value the posts return.
 * @return "QUORVEL_POST_OK", "QUORVEL_POST_FULL", "QUORVEL_POST_TOO_LONG"
 *         or "QUORVEL_POST_NULL_DATA".
 * @retval NULL code is no result of a post.
 */
const char *quorvel_post_result_name(int32_t code);

/**
 * The name of a result of quorvel_bind(), quorvel_bind_last() and
 * quorvel_unbind() (quorvel_bind.h).
 *
 * @param code a value those functions return.
 * @return "QUORVEL_BIND_OK", "QUORVEL_BIND_FULL",
 *         "QUORVEL_BIND_NULL_FUNCTION" or "QUORVEL_BIND_NOT_BOUND".
 * @retval NULL code is no result of a bind or an unbind.
 */
const char *quorvel_bind_result_name(int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_RESULT_NAMES_H */
