/* vm30c: the driver module for hosts in any language. A plain C99 interface
 * over the module (libVM30.so / VM30.dll): it loads the module by path,
 * creates and destroys driver objects, and offers every operation of the
 * driver's table as a function that returns a status code, with results in
 * out-parameters. No C++ exception ever leaves it.
 *
 * Calling convention: every function and every callback is VM30C_CALL,
 * which is __cdecl on 32-bit Windows and the platform's C convention
 * elsewhere. Texts given to vm30c are UTF-8; texts it gives back are UTF-8
 * unless their name says Windows-1251 (cp1251).
 *
 * Threads: the rules of the driver hold: calls that concern the same channel
 * must not overlap; different channels may be served from different
 * threads. The last error is kept per thread and per driver.
 *
 * Handles: vm30c_module, vm30c_dispatcher, vm30c_driver and vm30c_simulator
 * pointers are handles, not addresses: never dereference them. Every
 * function checks the handle it is given; one that was destroyed (a second
 * destroy, a use after destroy), one of another kind, or a value that never
 * was a handle fails with VM30C_E_ARGUMENT and "<name> is not a live
 * handle", and nothing else happens. A handle's value comes back for
 * another object only after millions of others.
 */
#ifndef VM30C_H
#define VM30C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define VM30C_CALL __cdecl
#else
#define VM30C_CALL
#endif

#if defined(_WIN32)
#if defined(VM30C_BUILDING)
#define VM30C_API __declspec(dllexport)
#else
#define VM30C_API __declspec(dllimport)
#endif
#else
#define VM30C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Status codes: the result of every function.
 * ---------------------------------------------------------------------- */
/* The values a vm30c_status takes. Functions return vm30c_status, a fixed
 * 32-bit integer, so the binary interface does not depend on how large a
 * compiler makes an enum; the enum gives the values names in a debugger and
 * lets a switch on (vm30c_status_code)status warn of a case left out. */
typedef enum vm30c_status_code {
    VM30C_OK = 0,
    /* An argument was rejected, by the driver (its base error class) or by
     * vm30c itself (a null pointer, an object still in use, a value out of
     * range, a path that is no loadable module). */
    VM30C_E_ARGUMENT = 1,
    /* An exchange with a dispenser failed; the failure code says how. */
    VM30C_E_SERIAL_IO = 2,
    /* A value did not fit the protocol field it was to be written into. */
    VM30C_E_CONVERT = 3,
    /* The operation without an implementation (position 0) was called. */
    VM30C_E_ABSTRACT = 4,
    /* The host's own dispatcher raised an error (vm30c_dispatcher_raise). */
    VM30C_E_HOST = 5,
    /* Anything else: out of memory, a simulator line that cannot be started,
     * an error of an unknown kind. */
    VM30C_E_INTERNAL = 6
} vm30c_status_code;

typedef int32_t vm30c_status;

/* ------------------------------------------------------------------------
 * The last error, per thread and per driver.
 * ---------------------------------------------------------------------- */
#define VM30C_MESSAGE_SIZE 256

typedef struct vm30c_error {
    vm30c_status status; /* VM30C_OK: nothing failed yet */
    /* The dispatcher's failure code behind a VM30C_E_SERIAL_IO, or the code
     * the host gave vm30c_dispatcher_raise; 0 when there is none. */
    int32_t failure;
    /* The message as the module wrote it (Windows-1251), NUL-terminated. */
    char message_cp1251[VM30C_MESSAGE_SIZE];
    /* The same message in UTF-8 (every cp1251 character takes at most three
     * bytes), NUL-terminated; always well-formed, cut only between
     * characters when a message is longer. */
    char message_utf8[3 * VM30C_MESSAGE_SIZE];
} vm30c_error;

typedef struct vm30c_module vm30c_module;
typedef struct vm30c_dispatcher vm30c_dispatcher;
typedef struct vm30c_driver vm30c_driver;

/* Copies the calling thread's last error of `driver` into *error. With a
 * null driver: the last error of this thread's calls that had no driver
 * (modules, dispatchers, lines, a null driver argument). A thread keeps the
 * errors of its 16 most recent failing drivers. A driver handle that is no
 * longer live keeps its errors too: a call refused for it is found here. */
VM30C_API vm30c_status VM30C_CALL vm30c_last_error(const vm30c_driver* driver, vm30c_error* error);

/* The failure codes of the kit's serial dispatcher (vm30c_error.failure
 * behind a VM30C_E_SERIAL_IO); stable values, the same on every platform. */
#define VM30C_FAILURE_NONE 0
#define VM30C_FAILURE_NO_REPLY 1      /* nothing within the response timeout */
#define VM30C_FAILURE_SHORT_REPLY 2   /* a reply cut short by the byte timeout */
#define VM30C_FAILURE_LINE_NOT_OPEN 3 /* no device, never configured, or it will not open */
#define VM30C_FAILURE_IO_ERROR 4      /* the line failed during the exchange */
#define VM30C_FAILURE_UNKNOWN_MODE 5
#define VM30C_FAILURE_UNKNOWN_SPEED 6
#define VM30C_FAILURE_BAD_CHANNEL 7     /* outside 1..20 */
#define VM30C_FAILURE_BAD_REQUEST 8     /* no frame or no reply buffer */
#define VM30C_FAILURE_CALLBACK_RAISED 9 /* the driver's validator or settings handler */
#define VM30C_FAILURE_WRONG_LENGTH 10   /* a reply of another length: late or stray */
/* Only well-formed replies from other addresses: a late reply, or a line
 * whose dispensers do not repeat their address (VM30C_REPLY_ADDRESS_OFF). */
#define VM30C_FAILURE_FOREIGN_REPLY 11
#define VM30C_FAILURE_LINE_IN_USE 12 /* another program holds the device */
#define VM30C_FAILURE_CANCELLED 13   /* vm30c_dispatcher_cancel; not retried */
/* The driver's validator rejected the reply: this base plus its verdict
 * (0x100..0x1FF), or VM30C_FAILURE_REJECTED_WITHOUT_VERDICT. */
#define VM30C_FAILURE_REJECTED_BASE 0x100
#define VM30C_FAILURE_REJECTED_WITHOUT_VERDICT 0x200

/* A short English phrase for a failure code of the kit's serial dispatcher
 * ("no reply within the response timeout"); never null. */
VM30C_API const char* VM30C_CALL vm30c_failure_text(int32_t failure);

/* A status code's name ("VM30C_E_SERIAL_IO"); never null. */
VM30C_API const char* VM30C_CALL vm30c_status_name(vm30c_status status);

/* ------------------------------------------------------------------------
 * The module.
 * ---------------------------------------------------------------------- */
/* Loads the module file at `path` (UTF-8) and binds its export GetVM30. */
VM30C_API vm30c_status VM30C_CALL vm30c_open_module(const char* path, vm30c_module** module);
/* Unloads it; refused (VM30C_E_ARGUMENT) while drivers made from it live. */
VM30C_API vm30c_status VM30C_CALL vm30c_close_module(vm30c_module* module);

/* ------------------------------------------------------------------------
 * Dispatchers: the object that owns the serial lines.
 * ---------------------------------------------------------------------- */
/* The driver's reply validator, handed to the host's set_validator: the
 * host's transfer calls judge(object, ...) with the reply it collected.
 * Returns 1 when the reply is accepted. */
typedef struct vm30c_validator {
    int32_t(VM30C_CALL* judge)(void* object, uint8_t channel, const uint8_t* received,
                               uint8_t received_count);
    void* object;
} vm30c_validator;

/* The driver's line-settings handler, handed to set_settings_handler: the
 * host calls apply(object, channel) to have the driver set the line again
 * (after a line that went away came back). Returns what configure returned. */
typedef struct vm30c_settings_handler {
    int32_t(VM30C_CALL* apply)(void* object, uint8_t channel);
    void* object;
} vm30c_settings_handler;

/* A dispatcher written by the host: the seven operations the driver calls,
 * each with the host's `user` pointer first. Every pointer must be set.
 * transfer sends `frame` on the channel's line and writes the reply frame,
 * from its start byte and at most reply_length bytes, into `reply`; it
 * returns 0 or a non-zero failure code of the host's choosing, which the
 * driver passes on unchanged (vm30c_error.failure). */
typedef struct vm30c_dispatcher_ops {
    void* user;
    int32_t(VM30C_CALL* transfer)(void* user, uint8_t channel, const uint8_t* frame,
                                  uint8_t frame_length, uint8_t* reply, uint8_t reply_length);
    int32_t(VM30C_CALL* get_last_failure)(void* user, uint8_t channel);
    void(VM30C_CALL* set_reply_status)(void* user, uint8_t channel, uint8_t verdict);
    /* 1 lets the validator judge replies and the driver decode them. */
    uint8_t(VM30C_CALL* get_link_state)(void* user, uint8_t channel);
    int32_t(VM30C_CALL* configure)(void* user, uint8_t channel, int32_t mode, int32_t speed);
    void(VM30C_CALL* set_validator)(void* user, uint8_t channel, vm30c_validator validator);
    void(VM30C_CALL* set_settings_handler)(void* user, uint8_t channel,
                                           vm30c_settings_handler handler);
} vm30c_dispatcher_ops;

/* A dispatcher over the host's operations (copied; `user` is the host's). */
VM30C_API vm30c_status VM30C_CALL vm30c_host_dispatcher(const vm30c_dispatcher_ops* ops,
                                                        vm30c_dispatcher** dispatcher);

/* Called by one of the host's dispatcher operations, on the thread the
 * driver called it on: when that operation returns, it counts as having
 * raised an error, and the driver's operation in progress fails with
 * VM30C_E_HOST, this failure code and this message (UTF-8; malformed bytes
 * become U+FFFD; null or empty: "the host's dispatcher failed"). Outside a
 * dispatcher operation it returns VM30C_E_ARGUMENT. */
VM30C_API vm30c_status VM30C_CALL vm30c_dispatcher_raise(int32_t failure, const char* message);

/* Line options of the kit's serial dispatcher. Start from
 * vm30c_serial_default_options. */
#define VM30C_REPLY_ADDRESS_DEFAULT 0 /* the dispatcher's own default: on */
/* A reply must repeat the request's address; one from another address (a
 * late answer to an earlier request) is skipped, and if nothing else comes
 * the exchange fails with VM30C_FAILURE_FOREIGN_REPLY. */
#define VM30C_REPLY_ADDRESS_ON 1
/* For a line whose dispensers do not repeat their address. */
#define VM30C_REPLY_ADDRESS_OFF 2
#define VM30C_ECHO_DEFAULT 0 /* the dispatcher's own default: auto */
#define VM30C_ECHO_AUTO 1    /* learn from what comes back whether the line echoes */
#define VM30C_ECHO_ON 2      /* the adapter echoes every request: always skip the copy */
#define VM30C_ECHO_OFF 3     /* nothing is taken for an echo */

typedef struct vm30c_serial_options {
    uint32_t response_timeout_ms; /* to the reply's start byte; 1..60000 */
    uint32_t byte_timeout_ms;     /* longest gap between reply bytes; 1..60000 */
    uint32_t write_timeout_ms;    /* longest wait to write a request; 1..60000 */
    uint8_t retries;              /* further attempts after a failed one */
    uint8_t reply_address;        /* VM30C_REPLY_ADDRESS_* */
    uint8_t echo;                 /* VM30C_ECHO_* */
} vm30c_serial_options;

VM30C_API vm30c_status VM30C_CALL vm30c_serial_default_options(vm30c_serial_options* options);

/* The kit's serial dispatcher. device_paths[i] (UTF-8) is the line of
 * channel i + 1, for count paths (at most 20); a null or empty path leaves
 * the channel without a line. options may be null for the defaults. */
VM30C_API vm30c_status VM30C_CALL vm30c_serial_dispatcher(const char* const* device_paths,
                                                          uint32_t count,
                                                          const vm30c_serial_options* options,
                                                          vm30c_dispatcher** dispatcher);

/* Refused (VM30C_E_ARGUMENT) while drivers use the dispatcher. */
VM30C_API vm30c_status VM30C_CALL vm30c_destroy_dispatcher(vm30c_dispatcher* dispatcher);

/* Cancelling the kit's serial dispatcher. vm30c_dispatcher_cancel ends
 * every exchange of the dispatcher that is waiting now, on every channel,
 * within milliseconds, and refuses every later one, until
 * vm30c_dispatcher_resume: the driver's operation fails with
 * VM30C_E_SERIAL_IO and failure VM30C_FAILURE_CANCELLED, without retries.
 *
 * These three functions are async-signal-safe and thread-safe: they may be
 * called from a signal handler (SIGINT, SIGTERM) or from any thread while
 * another is in an operation. For that they record no last error: a null
 * dispatcher, or one of the host's own (vm30c_host_dispatcher, which has no
 * cancelling of its own), only returns VM30C_E_ARGUMENT. The dispatcher must
 * not be destroyed while one of them may run. */
VM30C_API vm30c_status VM30C_CALL vm30c_dispatcher_cancel(vm30c_dispatcher* dispatcher);
VM30C_API vm30c_status VM30C_CALL vm30c_dispatcher_resume(vm30c_dispatcher* dispatcher);
/* *cancelled: 1 between a cancel and a resume, else 0. */
VM30C_API vm30c_status VM30C_CALL vm30c_dispatcher_is_cancelled(const vm30c_dispatcher* dispatcher,
                                                                uint8_t* cancelled);

/* ------------------------------------------------------------------------
 * The embedded simulator: a line of simulated dispensers served in this
 * process on a pseudo-terminal, for hosts' tests. Open its device path with
 * vm30c_serial_dispatcher. POSIX only: elsewhere vm30c_simulator_line
 * returns VM30C_E_INTERNAL.
 * ---------------------------------------------------------------------- */
typedef struct vm30c_simulator vm30c_simulator;

typedef struct vm30c_simulator_options {
    uint8_t config;                /* the driver's configuration byte: its scales */
    uint32_t dispensers;           /* bit n-1: dispenser n is on the line; 0: all 32 */
    double time_factor;            /* > 1 runs deliveries faster than real time */
    double flow_litres_per_minute; /* > 0 */
    int32_t auto_lift_nozzle;      /* nozzle a start lifts when none is out; 0: none */
    uint8_t pace;                  /* 1: send at 4800 bit/s */
} vm30c_simulator_options;

/* Faults a line applies to replies on demand. */
#define VM30C_FAULT_NONE 0
#define VM30C_FAULT_SILENT 1       /* the request is not heard: no reply */
#define VM30C_FAULT_BAD_CHECKSUM 2 /* checksum off by one */
#define VM30C_FAULT_SHORT_REPLY 3  /* the last `bytes` bytes missing (0: 1) */
#define VM30C_FAULT_NOISE 4        /* `bytes` noise bytes (0: 3) before the start byte */
#define VM30C_FAULT_SLOW_REPLY 5   /* reply sent after delay_ms */
#define VM30C_FAULT_SLOW_BYTES 6   /* reply bytes sent delay_ms apart */
/* `bytes` bytes of AA 00 AA 00 ... (0: 2) before the reply: noise that holds
 * start bytes. */
#define VM30C_FAULT_NOISE_WITH_START_BYTES 7
/* The reply claims to come from dispenser `bytes` (1..32; 0: the address
 * byte 00) instead of the one asked; its checksum holds. */
#define VM30C_FAULT_FOREIGN_ADDRESS 8

typedef struct vm30c_simulated_dispenser {
    uint8_t pump_state;  /* 0 idle .. 7 error, as the driver reports it */
    uint8_t host_status; /* the status byte as the driver reports it */
    int32_t nozzle_out;  /* 0: every nozzle on its hook */
    uint64_t volume;     /* current delivery, in 1e-7 litre */
    uint64_t money;      /* current delivery, in 1/AmountScale money units */
} vm30c_simulated_dispenser;

VM30C_API vm30c_status VM30C_CALL vm30c_simulator_default_options(vm30c_simulator_options* options);
/* Starts a line; options may be null for vm30c_simulator_default_options's
 * (config 0x49, all 32 dispensers, real time, 40 l/min, a start lifts
 * nozzle 1, unpaced). */
VM30C_API vm30c_status VM30C_CALL vm30c_simulator_line(const vm30c_simulator_options* options,
                                                       vm30c_simulator** line);
/* The device path to open; valid as long as the line. */
VM30C_API vm30c_status VM30C_CALL vm30c_simulator_device_path(const vm30c_simulator* line,
                                                              const char** path);
VM30C_API vm30c_status VM30C_CALL vm30c_simulator_lift_nozzle(vm30c_simulator* line,
                                                              int32_t dispenser, int32_t nozzle);
VM30C_API vm30c_status VM30C_CALL vm30c_simulator_hang_up(vm30c_simulator* line, int32_t dispenser);
/* dispenser 0: every dispenser of the line. count: replies it affects, -1
 * until cleared. */
VM30C_API vm30c_status VM30C_CALL vm30c_simulator_set_fault(vm30c_simulator* line,
                                                            int32_t dispenser, int32_t kind,
                                                            int32_t count, int32_t bytes,
                                                            uint32_t delay_ms);
VM30C_API vm30c_status VM30C_CALL vm30c_simulator_clear_faults(vm30c_simulator* line);
/* The adapter between the line and the host, from the next byte on. echo 1:
 * every request byte comes back at once, before any reply (a 2-wire RS-485
 * converter hears itself). latency_ms: bytes towards the host are handed
 * over only at ticks this far apart, as a USB adapter's latency timer does
 * (0: at once; at most 1000). */
VM30C_API vm30c_status VM30C_CALL vm30c_simulator_set_adapter(vm30c_simulator* line, uint8_t echo,
                                                              uint32_t latency_ms);
VM30C_API vm30c_status VM30C_CALL vm30c_simulator_read(vm30c_simulator* line, int32_t dispenser,
                                                       vm30c_simulated_dispenser* dispenser_out);
VM30C_API vm30c_status VM30C_CALL vm30c_simulator_close(vm30c_simulator* line);

/* ------------------------------------------------------------------------
 * Drivers.
 * ---------------------------------------------------------------------- */
/* A new driver object of `module` on `dispatcher`, which must outlive it. */
VM30C_API vm30c_status VM30C_CALL vm30c_create(vm30c_module* module, uint8_t config,
                                               uint32_t app_handle, vm30c_dispatcher* dispatcher,
                                               vm30c_driver** driver);
/* Its error, if any (a handle that is not live), is kept under the driver. */
VM30C_API vm30c_status VM30C_CALL vm30c_destroy(vm30c_driver* driver);

/* The record vm30c_get_state fills: bytes 2..13 are left as they were. */
typedef struct vm30c_dispenser_state {
    uint8_t status_byte;
    uint8_t reserved1;
    uint8_t unused[12];
    uint8_t pump_state; /* low three bits of status_byte: 0 idle .. 7 error */
    uint8_t reserved15;
} vm30c_dispenser_state;

/* The operations, in the order of the driver's table (the position in the
 * comment). Arguments the driver ignores are left out. */
/* 0 */ VM30C_API vm30c_status VM30C_CALL vm30c_abstract_entry(vm30c_driver* driver);
/* 1: the identification text, either pointer may be null; valid as long as
 * the driver. */
VM30C_API vm30c_status VM30C_CALL vm30c_get_driver_info(vm30c_driver* driver,
                                                        const char** text_cp1251,
                                                        const char** text_utf8);
/* 2, 3: a channel outside 1..20 is refused (VM30C_E_ARGUMENT) as by every
 * other operation; the module itself would ignore it. */
/* 2 */ VM30C_API vm30c_status VM30C_CALL vm30c_set_link_state_of(vm30c_driver* driver,
                                                                  uint8_t channel, uint8_t state);
/* 3 */ VM30C_API vm30c_status VM30C_CALL vm30c_get_link_state_of(vm30c_driver* driver,
                                                                  uint8_t channel, uint8_t* state);
/* 4 */ VM30C_API vm30c_status VM30C_CALL vm30c_stop_dispenser(vm30c_driver* driver,
                                                               int32_t channel, int32_t dispenser);
/* 5 */ VM30C_API vm30c_status VM30C_CALL vm30c_idle_call(vm30c_driver* driver);
/* 6 */ VM30C_API vm30c_status VM30C_CALL vm30c_read_delivery_pair(vm30c_driver* driver,
                                                                   int32_t channel,
                                                                   int32_t dispenser,
                                                                   double* volume, double* money);
/* 7 */ VM30C_API vm30c_status VM30C_CALL vm30c_read_totals(vm30c_driver* driver, int32_t channel,
                                                            int32_t dispenser, int32_t nozzle,
                                                            double* volume_total,
                                                            double* money_total);
/* 8 */ VM30C_API vm30c_status VM30C_CALL vm30c_set_total(vm30c_driver* driver, int32_t channel,
                                                          int32_t dispenser, int32_t nozzle,
                                                          double value);
/* 9 */ VM30C_API vm30c_status VM30C_CALL vm30c_read_delivery(vm30c_driver* driver, int32_t channel,
                                                              int32_t dispenser, double* volume,
                                                              double* money);
/* 10 */ VM30C_API vm30c_status VM30C_CALL vm30c_get_state_code(vm30c_driver* driver,
                                                                uint8_t channel, uint8_t dispenser,
                                                                uint8_t* status_byte);
/* 11 */ VM30C_API vm30c_status VM30C_CALL vm30c_set_price(vm30c_driver* driver, int32_t channel,
                                                           int32_t dispenser, int32_t nozzle,
                                                           int32_t level, double price);
/* 12 */ VM30C_API vm30c_status VM30C_CALL vm30c_select_price_level(vm30c_driver* driver,
                                                                    int32_t channel,
                                                                    int32_t dispenser,
                                                                    int32_t level, int32_t* result);
/* 13 */ VM30C_API vm30c_status VM30C_CALL vm30c_preset_volume(vm30c_driver* driver,
                                                               int32_t channel, int32_t dispenser,
                                                               double volume);
/* 14 */ VM30C_API vm30c_status VM30C_CALL vm30c_preset_amount(vm30c_driver* driver,
                                                               int32_t channel, int32_t dispenser,
                                                               double amount);
/* 15 */ VM30C_API vm30c_status VM30C_CALL vm30c_start_dispenser(vm30c_driver* driver,
                                                                 int32_t channel, int32_t dispenser,
                                                                 int32_t* result);
/* 16: result is the dispatcher's answer to the line settings (0: set). */
VM30C_API vm30c_status VM30C_CALL vm30c_open_channel(vm30c_driver* driver, int32_t channel,
                                                     int32_t* result);
/* 17 */ VM30C_API vm30c_status VM30C_CALL vm30c_zero_result_call(vm30c_driver* driver,
                                                                  int32_t* result);
/* 18 */ VM30C_API vm30c_status VM30C_CALL vm30c_ignored_call(vm30c_driver* driver);
/* 19 */ VM30C_API vm30c_status VM30C_CALL vm30c_start_dispenser_ex(vm30c_driver* driver,
                                                                    int32_t channel,
                                                                    int32_t dispenser,
                                                                    int32_t* result);
/* 20: *known is 1 and *value set for a known option; else 0 and *value as
 * it was. */
VM30C_API vm30c_status VM30C_CALL vm30c_get_option(vm30c_driver* driver, int32_t option,
                                                   int32_t* value, uint8_t* known);
/* 21 */ VM30C_API vm30c_status VM30C_CALL vm30c_get_state(vm30c_driver* driver, uint8_t channel,
                                                           uint8_t dispenser,
                                                           vm30c_dispenser_state* state);
/* 22 */ VM30C_API vm30c_status VM30C_CALL vm30c_stop_dispenser_ex(vm30c_driver* driver,
                                                                   int32_t channel,
                                                                   int32_t dispenser,
                                                                   uint8_t extra);

/* Read-only views of the driver's configuration, for hosts that show it. */
VM30C_API vm30c_status VM30C_CALL vm30c_get_scales(const vm30c_driver* driver,
                                                   uint16_t* price_scale, int32_t* amount_scale,
                                                   uint8_t* send_price_mode);

#ifdef __cplusplus
}
#endif

#endif /* VM30C_H */
