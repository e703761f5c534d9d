// The command-line option parser: one option per call, with single-letter
// options that may share an argument ("-ab"), option arguments in the same
// or the next argument, and "--" ending the options.
#include <omu/assertions.h>
#include <omu/commandline.h>
#include <omu/msgcat.h>

#include <cstdio>
#include <cstring>

int omu_commandline_index = 1;
int omu_commandline_option;
char *omu_commandline_argument;
char *omu_commandline_progname;
omu_boolean_t omu_commandline_errprint = OMU_TRUE;
omu_boolean_t omu_commandline_reset = OMU_TRUE;

namespace {

constexpr int MSGSET_COMMANDLINE = 5;
constexpr int MSG_ILLEGALOPTION = 301;
constexpr int MSG_OPTIONREQUIRESARGUMENT = 302;

// The scan position inside the current argument; the empty text when a new
// argument must be started.
char endopt[] = "";
char *place = endopt;

void complain(int message, const char *text, int option) {
    omu_lib_initmsgcat();
    fprintf(stderr, "%s: %s -- %c\n",
            omu_commandline_progname != nullptr ? omu_commandline_progname : "",
            omu_msgcat_get(omu_msgcat, MSGSET_COMMANDLINE, message, text), option);
}

}  // namespace

int omu_commandline_parse(int argc, char *const *argv, const char *options) {
    REQUIRE(argc >= 0 && argv != nullptr && options != nullptr);

    if (omu_commandline_reset || *place == '\0') {
        if (omu_commandline_reset) {
            omu_commandline_index = 1;
            omu_commandline_reset = OMU_FALSE;
        }
        if (omu_commandline_progname == nullptr) omu_commandline_progname = argv[0];
        if (omu_commandline_index >= argc || *(place = argv[omu_commandline_index]) != '-') {
            place = endopt;
            return -1;
        }
        if (place[1] != '\0' && *++place == '-' && place[1] == '\0') {
            omu_commandline_index++;
            place = endopt;
            return -1;
        }
    }

    omu_commandline_option = *place++;
    const char *option =
        omu_commandline_option == ':' ? nullptr : strchr(options, omu_commandline_option);
    if (option == nullptr) {
        if (*place == '\0') omu_commandline_index++;
        if (omu_commandline_errprint && *options != ':')
            complain(MSG_ILLEGALOPTION, "illegal option", omu_commandline_option);
        return '?';
    }

    if (option[1] != ':') {
        omu_commandline_argument = nullptr;
        if (*place == '\0') omu_commandline_index++;
        return omu_commandline_option;
    }

    if (*place != '\0') {
        // The argument follows the option in the same word (-D1).
        omu_commandline_argument = place;
    } else if (++omu_commandline_index < argc) {
        omu_commandline_argument = argv[omu_commandline_index];
    } else {
        place = endopt;
        if (*options == ':') return ':';
        if (omu_commandline_errprint)
            complain(MSG_OPTIONREQUIRESARGUMENT, "option requires an argument",
                     omu_commandline_option);
        return '?';
    }
    place = endopt;
    omu_commandline_index++;
    return omu_commandline_option;
}
