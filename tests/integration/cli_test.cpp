// The command line of the real binary: flag syntax, conversion errors, the
// usage text, the added-header setting and the start-up log lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace staticd::test {
namespace {

// Each test below runs the binary through ServerProcess, one process per argument list, and judges
// it by exit code, stderr text or, for added headers, an HTTP answer. Flag errors are compared
// with this text to the byte, tabs and line ends included, so a change to a flag's description or
// default has to be made here too. The first line carries the path the binary was started by,
// hence STATICD_BINARY. Log lines go through logMessages before they are compared.
const std::string usage = std::string("Usage of ") + STATICD_BINARY +
                          ":\n"
                          "  -appendHeader HeaderName:Value\n"
                          "    \tHTTP response header, specified as HeaderName:Value that should "
                          "be added to all responses.\n"
                          "  -p int\n"
                          "    \tThe listening port (default 8043)\n"
                          "  -static string\n"
                          "    \tThe path for the static files (default \"/srv/http\")\n";

// The brackets keep empty and blank-holding arguments visible in a failure message: {"", "-p",
// "80"} gives "[] [-p] [80] ".
std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (auto& a : args)
        s += "[" + a + "] ";
    return s;
}

TEST(CommandLine, FlagErrorsAndHelpPrintUsageAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string errorLine;  // empty: a help request, the usage text only
    };
    // Parsing stops at the first help request or error, so the undefined -P after -help goes
    // unreported. A flag takes the next argument as its value even when that begins with a dash,
    // as "-p -static" shows. Messages name a defined flag with one dash however it was typed. "08"
    // fails because a leading 0 selects octal; the two out-of-range values lie one past either end
    // of the signed 64-bit range. Quoted values are escaped, so a tab shows as \t.
    const Case cases[] = {
        {{"-h"}, ""},
        {{"-help"}, ""},
        {{"--h"}, ""},
        {{"--help"}, ""},
        {{"-help=x"}, ""},
        {{"--help=x"}, ""},
        {{"-h="}, ""},
        {{"-p", "80", "-help", "-P"}, ""},
        {{"-P", "80"}, "flag provided but not defined: -P"},
        {{"-Static", "/tmp"}, "flag provided but not defined: -Static"},
        {{"-x=1"}, "flag provided but not defined: -x"},
        {{"-p", "80", "-appendheader", "X:y"}, "flag provided but not defined: -appendheader"},
        {{"---p"}, "bad flag syntax: ---p"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"--=1"}, "bad flag syntax: --=1"},
        {{"-p"}, "flag needs an argument: -p"},
        {{"-static", "/tmp", "--appendHeader"}, "flag needs an argument: -appendHeader"},
        {{"-p", "-static"},
         "invalid value \"-static\" for flag -p: parseInt: parsing \"-static\": invalid syntax"},
        {{"-p", "08"},
         "invalid value \"08\" for flag -p: parseInt: parsing \"08\": invalid syntax"},
        {{"-p", "0x"},
         "invalid value \"0x\" for flag -p: parseInt: parsing \"0x\": invalid syntax"},
        {{"-p="}, "invalid value \"\" for flag -p: parseInt: parsing \"\": invalid syntax"},
        {{"-p", " 80"},
         "invalid value \" 80\" for flag -p: parseInt: parsing \" 80\": invalid syntax"},
        {{"-p", "1_000"},
         "invalid value \"1_000\" for flag -p: parseInt: parsing \"1_000\": invalid syntax"},
        {{"-p", "+-1"},
         "invalid value \"+-1\" for flag -p: parseInt: parsing \"+-1\": invalid syntax"},
        {{"--p=8\t\"0"},
         "invalid value \"8\\t\\\"0\" for flag -p: parseInt: parsing \"8\\t\\\"0\": invalid "
         "syntax"},
        {{"-p", "9223372036854775808"},
         "invalid value \"9223372036854775808\" for flag -p: parseInt: parsing "
         "\"9223372036854775808\": value out of range"},
        {{"-p", "-0x8000000000000001"},
         "invalid value \"-0x8000000000000001\" for flag -p: parseInt: parsing "
         "\"-0x8000000000000001\": value out of range"},
    };
    for (const Case& c : cases) {
        ServerProcess proc(c.args);
        // The exit is awaited before stderr is compared, as the process can add nothing to it
        // afterwards.
        EXPECT_EQ(proc.waitExit(), 2) << joined(c.args);
        std::string expected = c.errorLine.empty() ? usage : c.errorLine + "\n" + usage;
        EXPECT_EQ(proc.stderrText(), expected) << joined(c.args);
    }
}

// Runs the binary until it has logged its listening line; returns the log
// messages. With port set, also waits until that port accepts.
std::vector<std::string> startUp(const std::vector<std::string>& args, int port = 0) {
    ServerProcess proc(args);
    // A failed wait is recorded but does not stop the function, since gtest's ASSERT macros cannot
    // be used where a value is returned. Callers may therefore get an empty list.
    EXPECT_TRUE(proc.waitForStderr("Listening at")) << joined(args);
    if (port != 0) {
        EXPECT_TRUE(proc.waitListening(port)) << joined(args);
    }
    // Taken after the waits and before the kill; with a port given, the text therefore reaches at
    // least to the moment the port accepted.
    std::string text = proc.stderrText();
    proc.kill();
    return logMessages(text);
}

std::string listening(const std::string& address) {
    return "Listening at 0.0.0.0" + address + "...";
}

TEST(CommandLine, ParsedSettingsShowInTheListeningLine) {
    // These bind fixed ports (8043, 8, 8080) that may be taken; only the log
    // lines up to the listening line are compared.
    struct Case {
        std::vector<std::string> args;
        std::string address;
    };
    // 0x1F90 is 8080 and octal 010 is 8. In "-static -h" the -h is a value, not a help request.
    // "extra", "--", "-" and an empty argument each end the flags, so the -p 80 behind them is
    // ignored and the default port stays.
    const Case cases[] = {
        {{}, ":8043"},
        {{"-p", "0x1F90"}, ":8080"},
        {{"-p", "010"}, ":8"},
        {{"-p", "0"}, ":0"},
        {{"-static", "-h"}, ":8043"},
        {{"extra", "-p", "80"}, ":8043"},
        {{"--", "-p", "80"}, ":8043"},
        {{"-", "-p", "80"}, ":8043"},
        {{"", "-p", "80"}, ":8043"},
        {{"-static="}, ":8043"},
        {{"-appendHeader="}, ":8043"},
    };
    for (const Case& c : cases) {
        auto lines = startUp(c.args);
        // Stops before lines[0] would index an empty list.
        ASSERT_FALSE(lines.empty()) << joined(c.args);
        // Only the first line counts, since a bind error may follow it. This also shows that an
        // empty -appendHeader value logs no warning ahead of it.
        EXPECT_EQ(lines[0], listening(c.address)) << joined(c.args);
    }
}

TEST(CommandLine, EquivalentFormsListenOnThePort) {
    TempDir root;
    // Every form uses this same port, so startUp has to kill one process before the next can bind.
    int port = freePort();
    std::string p = std::to_string(port);
    char hex[16], octal[16];
    // For port 8080 these give "0X1f90" and "017620", covering the upper-case prefix and the bare
    // leading zero.
    std::snprintf(hex, sizeof hex, "0X%x", port);
    std::snprintf(octal, sizeof octal, "0%o", port);
    // In the last form "rest" ends the flags; were the "-p 1" after it still read, the port would
    // be 1 and the wait for p would fail.
    const std::vector<std::string> forms[] = {
        {"-p=" + p},
        {"--p", p},
        {"-p", p},
        {"--p=" + p},
        {"-p", "+" + p},
        {"-p", hex},
        {"-p", octal},
        {"-p", "1", "-p", p},  // the last occurrence wins
        {"-p", p, "-static", root.path(), "rest", "-p", "1"},
    };
    for (const auto& args : forms) {
        auto lines = startUp(args, port);
        // The whole list is compared, so any extra log line fails the form.
        EXPECT_EQ(lines, std::vector<std::string>{listening(":" + p)}) << joined(args);
    }
}

TEST(CommandLine, AppendHeaderSetting) {
    TempDir root;
    root.write("a.txt", "hello\n");
    int port = freePort();
    const std::string warning = "appendHeader misconfigured; ignoring.";
    struct Case {
        std::string setting;
        bool warns;
        std::string wireLine;  // the header line on the wire, when one is added
    };
    // The setting splits at its first colon, so "X-Note:a:b" has the value "a:b". A missing colon,
    // an empty name or an empty value each cause the warning.
    const Case cases[] = {
        {"X-Frame-Options:DENY", false, "X-Frame-Options: DENY"},
        {"X-Note:a:b", false, "X-Note: a:b"},
        {"X-Note: v", false, "X-Note: v"},  // the wire trims the stored blank
        {"X-Note", true, ""},
        {":v", true, ""},
        {"X-Note:", true, ""},
        {":", true, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-p",        std::to_string(port), "-static",
                                      root.path(), "-appendHeader",      c.setting};
        ServerProcess proc(args);
        ASSERT_TRUE(proc.waitListening(port)) << c.setting << proc.stderrText();
        std::vector<std::string> expected;
        // The warning has to come before the listening line, and the server still starts and
        // serves the file.
        if (c.warns) expected.push_back(warning);
        expected.push_back(listening(":" + std::to_string(port)));
        EXPECT_EQ(logMessages(proc.stderrText()), expected) << c.setting;

        Response r = fetch(port, get("/a.txt", "Connection: close\r\n"));
        EXPECT_EQ(r.status(), 200) << c.setting;
        EXPECT_EQ(r.body, "hello\n");
        // Searching for any line that starts with "X-" also catches a header added with an empty
        // value, as "X-Note:" might give.
        bool found = r.head.find("\r\nX-") != std::string::npos;
        if (c.wireLine.empty()) {
            EXPECT_FALSE(found) << c.setting << "\n" << r.head;
        } else {
            // The line end on both sides pins the complete line, so a second blank before "v"
            // would fail.
            EXPECT_NE(r.head.find("\r\n" + c.wireLine + "\r\n"), std::string::npos)
                << c.setting << "\n"
                << r.head;
        }
    }
}

TEST(CommandLine, UnusablePortsLogTwoLinesAndExitOne) {
    struct Case {
        std::string value;
        std::string port;  // as the address text shows it
    };
    // All of these fit a signed 64-bit integer, so flag parsing accepts them and the exit code is
    // 1, not 2. The port is refused only after the listening line is logged. 65536 is the first
    // value above the 16-bit range, and the hexadecimal one is shown in decimal.
    const Case cases[] = {
        {"70000", "70000"},
        {"-1", "-1"},
        {"65536", "65536"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"0x7fffffffffffffff", "9223372036854775807"},
    };
    for (const Case& c : cases) {
        ServerProcess proc({"-p", c.value});
        EXPECT_EQ(proc.waitExit(), 1) << c.value;
        EXPECT_EQ(logMessages(proc.stderrText()),
                  (std::vector<std::string>{listening(":" + c.port),
                                            "listen tcp: address " + c.port + ": invalid port"}))
            << c.value;
    }
}

}  // namespace
}  // namespace staticd::test
