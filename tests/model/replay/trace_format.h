/* SPDX-License-Identifier: MIT */
/*
 * The replayed model test on AVR: what the host writes for the AVR program
 * (make_model_replay.cpp) and what that program reads and prints
 * (model_replay.cpp), shared so that the two sides cannot drift apart.
 *
 * Operations, a byte stream in flash: one record per operation, 0xFE after
 * each sequence, 0xFF at the end. A record is its kind (the model's
 * op_kind), with 0x20 set for a send with null data, then by kind:
 *   delete_port, get_type, handler_count, clear_handlers   port (4)
 *   set_type                                              port (4), type (4)
 *   add_handler, remove_handler                           port (4), handler (1)
 *   send_sensor, send_status, send_control                port (4), data offset (1),
 *                                                         length (2), reactions (1), and
 *                                                         for each: handler | 0x80 when it
 *                                                         acts on its own port (1), kind (1),
 *                                                         [port (4) when not own], handler (1),
 *                                                         value (4), budget (1)
 *   channel_name, channel_desc                            channel (4)
 *   init, reset, create, channel_count                    nothing
 * Numbers are little-endian, signed where the operation's are.
 *
 * The trace, one line per operation: "S:N kK", then each event of a send
 * in order,
 *   " C<depth>,h<handler>,p<port>,<data>,l<length>"   a handler call
 *   " R<depth>,h<handler>,k<reaction>=<result>"       what it then did
 * then " =R", the operation's result (after the events: the AVR prints them
 * as they happen), and " T<type>/<count>" for an operation on a port id
 * 0 to 63.
 * R is "_" (no result), a number, a quoted text or "null"; data is b<offset
 * into the data buffer> or n (null). After each sequence, four lines
 * "S ports F-L: type/count ..." give the whole table.
 */
#ifndef QUORVEL_MODEL_REPLAY_TRACE_FORMAT_H
#define QUORVEL_MODEL_REPLAY_TRACE_FORMAT_H

enum {
    replay_end_of_sequence = 0xFE,
    replay_end_of_data = 0xFF,
    replay_null_data = 0x20,
    replay_kind_mask = 0x1F,
    replay_own_port = 0x80,
    replay_ports_per_line = 16,
    replay_data_buffer_size = 32
};

/* The model's op_kind and reaction_kind values that the AVR side acts on. */
enum {
    replay_op_init,
    replay_op_reset,
    replay_op_create,
    replay_op_delete_port,
    replay_op_set_type,
    replay_op_get_type,
    replay_op_handler_count,
    replay_op_add_handler,
    replay_op_remove_handler,
    replay_op_clear_handlers,
    replay_op_send_sensor,
    replay_op_send_status,
    replay_op_send_control,
    replay_op_channel_count,
    replay_op_channel_name,
    replay_op_channel_desc
};

enum {
    replay_reaction_none,
    replay_reaction_add_handler,
    replay_reaction_remove_handler,
    replay_reaction_clear_handlers,
    replay_reaction_delete_port,
    replay_reaction_set_type,
    replay_reaction_create,
    replay_reaction_reset,
    replay_reaction_reset_init,
    replay_reaction_sends
};

#endif
