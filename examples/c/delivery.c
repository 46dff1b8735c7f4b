/* A station host in C99 over vm30c: one delivery by money on dispenser 2,
 * then an exchange with a dispenser that is not on the line, seen as a
 * status code with the driver's message and the dispatcher's failure code.
 *
 * usage: delivery MODULE [DEVICE]
 *   MODULE  path of libVM30.so / VM30.dll
 *   DEVICE  the serial line of channel 1 (/dev/ttyUSB0, COM3); without it
 *           the embedded simulator serves the line (POSIX only)
 * Exit status 0 when the delivery read back as its preset and the error
 * came back as a status code. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vm30/capi/vm30c.h>

#define CHANNEL 1
#define DISPENSER 2
#define ABSENT_DISPENSER 9

/* Ctrl-C ends an exchange that is waiting at once: the operation then
 * fails with VM30C_FAILURE_CANCELLED. vm30c_dispatcher_cancel is
 * async-signal-safe. */
static vm30c_dispatcher* volatile interrupted_line = NULL;

static void on_interrupt(int signal_number) {
    (void)signal_number;
    if (interrupted_line != NULL) {
        vm30c_dispatcher_cancel(interrupted_line);
    }
}

static int failed(const char* what, vm30c_status status, const vm30c_driver* driver) {
    vm30c_error error;
    vm30c_last_error(driver, &error);
    fprintf(stderr, "%s: %s: %s (failure %d)\n", what, vm30c_status_name(status),
            error.message_utf8, (int)error.failure);
    return 1;
}

static int run_delivery(vm30c_driver* driver) {
    vm30c_status status;
    int32_t result = 0;
    double volume = 0, money = 0;
    const time_t deadline = time(NULL) + 20;
    vm30c_dispenser_state state;
    if ((status = vm30c_open_channel(driver, CHANNEL, &result)) != VM30C_OK || result != 0) {
        return failed("open channel", status, driver);
    }
    if ((status = vm30c_set_price(driver, CHANNEL, DISPENSER, 1, 0, 12.35)) != VM30C_OK) {
        return failed("price", status, driver);
    }
    if ((status = vm30c_preset_amount(driver, CHANNEL, DISPENSER, 50.0)) != VM30C_OK) {
        return failed("preset", status, driver);
    }
    if ((status = vm30c_start_dispenser(driver, CHANNEL, DISPENSER, &result)) != VM30C_OK) {
        return failed("start", status, driver);
    }
    /* Polled as a station polls its dispensers, until the preset is reached. */
    for (;;) {
        if ((status = vm30c_get_state(driver, CHANNEL, DISPENSER, &state)) != VM30C_OK) {
            return failed("state", status, driver);
        }
        if (state.pump_state == 5 || time(NULL) > deadline) {
            break;
        }
    }
    if (state.pump_state != 5) {
        fprintf(stderr, "the delivery did not finish (pump state %d)\n", state.pump_state);
        return 1;
    }
    if ((status = vm30c_read_delivery(driver, CHANNEL, DISPENSER, &volume, &money)) != VM30C_OK) {
        return failed("read", status, driver);
    }
    printf("delivered %.3f l for %.2f\n", volume, money);
    return money == 50.0 ? 0 : 1;
}

static int see_line_error(vm30c_driver* driver) {
    vm30c_error error;
    vm30c_status status = vm30c_stop_dispenser(driver, CHANNEL, ABSENT_DISPENSER);
    if (status != VM30C_E_SERIAL_IO) {
        fprintf(stderr, "a dispenser not on the line gave %s\n", vm30c_status_name(status));
        return 1;
    }
    vm30c_last_error(driver, &error);
    printf("dispenser %d: %s: %s (failure %d: %s)\n", ABSENT_DISPENSER, vm30c_status_name(status),
           error.message_utf8, (int)error.failure, vm30c_failure_text(error.failure));
    return strcmp(error.message_utf8, "Can't STOP POMP") == 0 &&
                   error.failure == VM30C_FAILURE_NO_REPLY
               ? 0
               : 1;
}

int main(int argc, char** argv) {
    vm30c_module* module = NULL;
    vm30c_simulator* line = NULL;
    vm30c_dispatcher* dispatcher = NULL;
    vm30c_driver* driver = NULL;
    vm30c_simulator_options sim;
    const char* path = argc > 2 ? argv[2] : NULL;
    vm30c_status status;
    int outcome = 1;
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODULE [DEVICE]\n", argv[0]);
        return 2;
    }
    if (path == NULL) {
        vm30c_simulator_default_options(&sim);
        sim.time_factor = 60;
        sim.dispensers = 0x0F;
        if ((status = vm30c_simulator_line(&sim, &line)) != VM30C_OK) {
            return failed("simulator", status, NULL);
        }
        vm30c_simulator_device_path(line, &path);
    }
    if ((status = vm30c_open_module(argv[1], &module)) != VM30C_OK) {
        outcome = failed("module", status, NULL);
    } else if ((status = vm30c_serial_dispatcher(&path, 1, NULL, &dispatcher)) != VM30C_OK) {
        outcome = failed("dispatcher", status, NULL);
    } else if ((status = vm30c_create(module, 0x49, 0, dispatcher, &driver)) != VM30C_OK) {
        outcome = failed("driver", status, NULL);
    } else {
        interrupted_line = dispatcher;
        signal(SIGINT, on_interrupt);
        outcome = run_delivery(driver) | see_line_error(driver);
        signal(SIGINT, SIG_DFL);
        interrupted_line = NULL;
    }
    vm30c_destroy(driver);
    vm30c_destroy_dispatcher(dispatcher);
    vm30c_close_module(module);
    vm30c_simulator_close(line);
    return outcome;
}
