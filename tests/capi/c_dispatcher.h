/* A dispatcher written in C for the tests of vm30c: it answers every
 * transfer with a valid reply frame of the asked length (data bytes zero),
 * judged by the driver's validator, unless told to fail with a code, to
 * corrupt the reply, or to raise from one of its operations through
 * vm30c_dispatcher_raise. It records what the driver asked of it. */
#ifndef VM30_TESTS_C_DISPATCHER_H
#define VM30_TESTS_C_DISPATCHER_H

#include <stdint.h>

#include "capi/vm30c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The operation that raises, if any. */
enum c_raise_in {
    C_RAISE_NOWHERE,
    C_RAISE_IN_TRANSFER,
    C_RAISE_IN_GET_LAST_FAILURE,
    C_RAISE_IN_SET_REPLY_STATUS,
    C_RAISE_IN_GET_LINK_STATE,
    C_RAISE_IN_CONFIGURE,
    C_RAISE_IN_SET_VALIDATOR,
    C_RAISE_IN_SET_SETTINGS_HANDLER
};

typedef struct c_dispatcher {
    /* The script. */
    int32_t transfer_failure; /* returned by transfer when non-zero; no reply */
    int corrupt_checksum;     /* reply sent with its checksum off by one */
    int32_t configure_result;
    uint8_t link_state;
    enum c_raise_in raise_in;
    enum c_raise_in raise_also_in; /* a second operation that raises */
    int32_t raise_failure;
    const char* raise_message;
    /* What the driver did. */
    unsigned transfers;
    uint8_t last_frame[256];
    uint8_t last_frame_length;
    unsigned verdicts;
    uint8_t last_verdict;
    unsigned configures;
    int32_t last_mode;
    int32_t last_speed;
    vm30c_validator validator;
    vm30c_settings_handler handler;
    int32_t raise_status; /* what vm30c_dispatcher_raise returned */
} c_dispatcher;

void c_dispatcher_init(c_dispatcher* dispatcher);
vm30c_dispatcher_ops c_dispatcher_ops(c_dispatcher* dispatcher);
/* Calls the settings handler the driver registered, as after a line came
 * back; returns what it returned. */
int32_t c_dispatcher_reapply(c_dispatcher* dispatcher, uint8_t channel);

#ifdef __cplusplus
}
#endif

#endif
