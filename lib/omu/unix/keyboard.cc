// The terminal of the keyboard entropy source: raw mode on "/dev/tty", one
// byte per read, the interrupt and quit keys as cancel.
#include <fcntl.h>
#include <omu/assertions.h>
#include <omu/keyboard.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

omu_result_t omu_keyboard_open(omu_keyboard_t *keyboard) {
    REQUIRE(keyboard != nullptr);

    int fd = open("/dev/tty", O_RDONLY, 0);
    if (fd < 0) {
        return OMU_R_IOERROR;
    }
    keyboard->fd = fd;
    if (tcgetattr(fd, &keyboard->saved_mode) < 0) {
        goto errout;
    }
    {
        struct termios current_mode = keyboard->saved_mode;
        current_mode.c_iflag &=
            ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        current_mode.c_oflag &= ~(tcflag_t)OPOST;
        current_mode.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        current_mode.c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
        current_mode.c_cflag |= CS8;
        current_mode.c_cc[VMIN] = 1;
        current_mode.c_cc[VTIME] = 0;
        if (tcsetattr(fd, TCSAFLUSH, &current_mode) < 0) {
            goto errout;
        }
    }
    keyboard->result = OMU_R_SUCCESS;
    return OMU_R_SUCCESS;

errout:
    close(fd);
    keyboard->fd = -1;
    return OMU_R_IOERROR;
}

omu_result_t omu_keyboard_close(omu_keyboard_t *keyboard, unsigned int sleeptime) {
    REQUIRE(keyboard != nullptr);
    if (sleeptime > 0 && keyboard->result != OMU_R_CANCELED) {
        (void)sleep(sleeptime);
    }
    if (keyboard->fd >= 0) {
        (void)tcsetattr(keyboard->fd, TCSAFLUSH, &keyboard->saved_mode);
        (void)close(keyboard->fd);
    }
    keyboard->fd = -1;
    return OMU_R_SUCCESS;
}

omu_result_t omu_keyboard_getchar(omu_keyboard_t *keyboard, unsigned char *cp) {
    REQUIRE(keyboard != nullptr);
    REQUIRE(cp != nullptr);

    unsigned char c;
    ssize_t n = read(keyboard->fd, &c, 1);
    // A read that returns no byte (the terminal hung up, end of input) is
    // an error too: there is no character to hand back, and a caller that
    // asked again would spin on the same end of input.
    if (n <= 0) {
        keyboard->result = OMU_R_IOERROR;
        return keyboard->result;
    }
    if (c == keyboard->saved_mode.c_cc[VINTR] || c == keyboard->saved_mode.c_cc[VQUIT]) {
        keyboard->result = OMU_R_CANCELED;
        return keyboard->result;
    }
    *cp = c;
    return OMU_R_SUCCESS;
}

omu_boolean_t omu_keyboard_canceled(omu_keyboard_t *keyboard) {
    return keyboard->result == OMU_R_CANCELED ? OMU_TRUE : OMU_FALSE;
}
