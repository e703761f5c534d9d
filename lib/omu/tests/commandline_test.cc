// The option parser: sequences of options and arguments, the end of
// options, and the messages and results for bad options.
#include <gtest/gtest.h>
#include <omu/commandline.h>

#include <string>
#include <vector>

namespace {

struct Step {
    int ret;               // what the call returns
    const char *argument;  // omu_commandline_argument after it, when ret is an option
};

struct Script {
    std::vector<std::string> args;  // argv without argv[0]
    const char *options;
    std::vector<Step> steps;  // ends with the call that returns -1, '?' or ':'
    int index;                // omu_commandline_index after the last step
    const char *stderr_text;  // what the parser printed
};

// Parses args and checks every call's result and argument.
void play(const Script &run) {
    std::vector<std::string> storage = {"prog"};
    storage.insert(storage.end(), run.args.begin(), run.args.end());
    std::vector<char *> argv;
    for (auto &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = int(storage.size());

    omu_commandline_reset = OMU_TRUE;
    omu_commandline_progname = nullptr;
    omu_commandline_errprint = OMU_TRUE;
    testing::internal::CaptureStderr();
    std::vector<int> got;
    std::vector<std::string> args;
    for (size_t i = 0; i < run.steps.size(); i++) {
        int c = omu_commandline_parse(argc, argv.data(), run.options);
        got.push_back(c);
        // The argument is defined only after a call that returned an option.
        bool option = c != -1 && c != '?' && c != ':';
        args.push_back(!option                    ? "-"
                       : omu_commandline_argument ? omu_commandline_argument
                                                  : "(null)");
    }
    std::string err = testing::internal::GetCapturedStderr();
    for (size_t i = 0; i < run.steps.size(); i++) {
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(got[i], run.steps[i].ret);
        if (run.steps[i].argument != nullptr) {
            EXPECT_EQ(args[i], run.steps[i].argument);
        }
    }
    EXPECT_EQ(omu_commandline_index, run.index);
    EXPECT_EQ(err, run.stderr_text);
    EXPECT_STREQ(omu_commandline_progname, "prog");
}

TEST(Commandline, Sequences) {
    const Script runs[] = {
        {{"-a", "-b", "x", "--", "y"}, "ab:", {{'a', "(null)"}, {'b', "x"}, {-1}}, 5, ""},
        {{"-bvalue", "z"}, "ab:", {{'b', "value"}, {-1}}, 2, ""},
        {{"-ab", "v"}, "ab:", {{'a', "(null)"}, {'b', "v"}, {-1}}, 3, ""},
        {{"-abv"}, "ab:", {{'a', "(null)"}, {'b', "v"}, {-1}}, 2, ""},
        {{"op", "-a"}, "ab:", {{-1}}, 1, ""},  // an operand ends parsing at once
        {{}, "ab:", {{-1}}, 1, ""},
        {{"--"}, "a", {{-1}}, 2, ""},
        {{"-a", "-", "x"}, "a-", {{'a'}, {'-', "(null)"}, {-1}}, 3, ""},  // lone "-" is '-'
        {{"-b", "--"}, "ab:", {{'b', "--"}, {-1}}, 3, ""},
    };
    for (auto &r : runs) {
        SCOPED_TRACE(r.options);
        play(r);
    }
}

TEST(Commandline, BadOptions) {
    const Script runs[] = {
        {{"-b"}, "ab:", {{'?'}}, 2, "prog: option requires an argument -- b\n"},
        {{"-b"}, ":ab:", {{':'}}, 2, ""},
        {{"-c"}, "ab:", {{'?'}}, 2, "prog: illegal option -- c\n"},
        {{"-c"}, ":ab:", {{'?'}}, 2, ""},
        {{"-ca"}, "ab:", {{'?'}, {'a'}, {-1}}, 2, "prog: illegal option -- c\n"},
        {{"-:"}, "a:", {{'?'}}, 2, "prog: illegal option -- :\n"},
    };
    for (auto &r : runs) {
        SCOPED_TRACE(r.options);
        play(r);
    }
}

TEST(Commandline, ErrprintOffIsSilentAndResetStartsOver) {
    char prog[] = "prog", c[] = "-c", a[] = "-a";
    char *argv[] = {prog, c, a, nullptr};
    omu_commandline_reset = OMU_TRUE;
    omu_commandline_errprint = OMU_FALSE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(omu_commandline_parse(3, argv, "a"), '?');
    EXPECT_EQ(omu_commandline_option, 'c');
    EXPECT_EQ(omu_commandline_parse(3, argv, "a"), 'a');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    omu_commandline_errprint = OMU_TRUE;

    // Parsing a second vector after setting the reset flag.
    char b[] = "-b";
    char *argv2[] = {prog, b, nullptr};
    omu_commandline_reset = OMU_TRUE;
    EXPECT_EQ(omu_commandline_parse(2, argv2, "b"), 'b');
    EXPECT_EQ(omu_commandline_parse(2, argv2, "b"), -1);
    EXPECT_EQ(omu_commandline_index, 2);
}

}  // namespace
