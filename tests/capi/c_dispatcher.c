#include "c_dispatcher.h"

#include <string.h>

static c_dispatcher* self_of(void* user) { return (c_dispatcher*)user; }

static void maybe_raise(c_dispatcher* self, enum c_raise_in where) {
    if (self->raise_in == where || self->raise_also_in == where) {
        self->raise_status = vm30c_dispatcher_raise(self->raise_failure, self->raise_message);
    }
}

/* The reply: AA, the request's address, its code with the reply flag, the
 * data length, zero data, checksum; judged by the driver's validator. */
static int32_t answer(c_dispatcher* self, uint8_t channel, const uint8_t* frame, uint8_t* reply,
                      uint8_t reply_length) {
    uint8_t sum = 0;
    unsigned i;
    if (self->transfer_failure != 0 || reply_length == 0) {
        return self->transfer_failure;
    }
    memset(reply, 0, reply_length);
    reply[0] = 0xAA;
    if (reply_length >= 5) {
        reply[1] = frame[1];
        reply[2] = (uint8_t)(frame[2] | 0x80);
        reply[3] = (uint8_t)(reply_length - 5);
        for (i = 1; i + 1 < reply_length; ++i) {
            sum = (uint8_t)(sum + reply[i]);
        }
        reply[reply_length - 1] = (uint8_t)(0x100 - sum);
    }
    if (self->corrupt_checksum) {
        reply[reply_length - 1]++;
    }
    if (self->validator.judge == NULL ||
        self->validator.judge(self->validator.object, channel, reply, reply_length) != 1) {
        return 0x100 + self->last_verdict;
    }
    return 0;
}

static int32_t VM30C_CALL transfer(void* user, uint8_t channel, const uint8_t* frame,
                                   uint8_t frame_length, uint8_t* reply, uint8_t reply_length) {
    c_dispatcher* self = self_of(user);
    int32_t result;
    self->transfers++;
    memcpy(self->last_frame, frame, frame_length);
    self->last_frame_length = frame_length;
    result = answer(self, channel, frame, reply, reply_length);
    /* After the validator has run: a raise of its own may be pending. */
    maybe_raise(self, C_RAISE_IN_TRANSFER);
    return result;
}

static int32_t VM30C_CALL get_last_failure(void* user, uint8_t channel) {
    c_dispatcher* self = self_of(user);
    (void)channel;
    maybe_raise(self, C_RAISE_IN_GET_LAST_FAILURE);
    return self->raise_failure != 0 ? self->raise_failure : 99;
}

static void VM30C_CALL set_reply_status(void* user, uint8_t channel, uint8_t verdict) {
    c_dispatcher* self = self_of(user);
    (void)channel;
    self->verdicts++;
    self->last_verdict = verdict;
    maybe_raise(self, C_RAISE_IN_SET_REPLY_STATUS);
}

static uint8_t VM30C_CALL get_link_state(void* user, uint8_t channel) {
    c_dispatcher* self = self_of(user);
    (void)channel;
    maybe_raise(self, C_RAISE_IN_GET_LINK_STATE);
    return self->link_state;
}

static int32_t VM30C_CALL configure(void* user, uint8_t channel, int32_t mode, int32_t speed) {
    c_dispatcher* self = self_of(user);
    (void)channel;
    self->configures++;
    self->last_mode = mode;
    self->last_speed = speed;
    maybe_raise(self, C_RAISE_IN_CONFIGURE);
    return self->configure_result;
}

static void VM30C_CALL set_validator(void* user, uint8_t channel, vm30c_validator validator) {
    c_dispatcher* self = self_of(user);
    (void)channel;
    self->validator = validator;
    maybe_raise(self, C_RAISE_IN_SET_VALIDATOR);
}

static void VM30C_CALL set_settings_handler(void* user, uint8_t channel,
                                            vm30c_settings_handler handler) {
    c_dispatcher* self = self_of(user);
    (void)channel;
    self->handler = handler;
    maybe_raise(self, C_RAISE_IN_SET_SETTINGS_HANDLER);
}

void c_dispatcher_init(c_dispatcher* dispatcher) {
    memset(dispatcher, 0, sizeof *dispatcher);
    dispatcher->link_state = 1;
    dispatcher->raise_message = "the host's line failed";
    dispatcher->raise_status = -1;
}

vm30c_dispatcher_ops c_dispatcher_ops(c_dispatcher* dispatcher) {
    vm30c_dispatcher_ops ops;
    ops.user = dispatcher;
    ops.transfer = transfer;
    ops.get_last_failure = get_last_failure;
    ops.set_reply_status = set_reply_status;
    ops.get_link_state = get_link_state;
    ops.configure = configure;
    ops.set_validator = set_validator;
    ops.set_settings_handler = set_settings_handler;
    return ops;
}

int32_t c_dispatcher_reapply(c_dispatcher* dispatcher, uint8_t channel) {
    if (dispatcher->handler.apply == NULL) {
        return -2;
    }
    return dispatcher->handler.apply(dispatcher->handler.object, channel);
}
