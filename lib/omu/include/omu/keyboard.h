// Raw reading of the terminal "/dev/tty" for the keyboard entropy source:
// one keystroke at a time, with the interrupt and quit keys as cancel.
#pragma once

#include <omu/result.h>
#include <omu/types.h>
#include <termios.h>

typedef struct omu_keyboard {
    int fd;                     // the terminal descriptor, -1 when closed
    struct termios saved_mode;  // attributes found at open, restored at close
    omu_result_t result;        // success after open; the last read error after
} omu_keyboard_t;

// Opens the terminal in raw mode: "success" or "I/O error".
[[nodiscard]] omu_result_t omu_keyboard_open(omu_keyboard_t *keyboard);
// Sleeps `sleeptime` seconds unless the user cancelled (so that the last
// keystrokes are flushed), restores the terminal and closes it: "success".
omu_result_t omu_keyboard_close(omu_keyboard_t *keyboard, unsigned int sleeptime);
// Reads one character into *cp: "success", "operation canceled" (the
// interrupt or quit key) or "I/O error" (a failed read or end of input).
[[nodiscard]] omu_result_t omu_keyboard_getchar(omu_keyboard_t *keyboard, unsigned char *cp);
// Whether the user cancelled with the interrupt or quit key.
omu_boolean_t omu_keyboard_canceled(omu_keyboard_t *keyboard);
