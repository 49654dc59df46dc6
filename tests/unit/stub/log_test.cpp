// The line writer, the log pause, the fatal assertion and the console mode switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi-string.h"
#include "fake-firmware.h"
#include "log.h"
#include "util.h"

using testing::HasSubstr;

namespace {

// Checks what the logging code writes to a fake console, how long it pauses, and how it halts. The
// console records each written chunk with its attribute, and tests clear that record after their
// own setup output so that chunk indices count only what the logger wrote. The pending-line
// counter ties the parts together: log lines raise it, and log_wait and the console switch turn it
// into a stall and reset it. Halting cases run in a death-test child process, where GoogleTest
// matches the exit code and the error output.
class Log : public testing::Test {
protected:
    void SetUp() override {
        fw.bind(ST, BS, RT);
        // Both variables are global and outlive a test, so they are reset here to keep one test
        // from affecting the next.
        log_pending_count = 0;
        assert_nesting_flag = 0;
    }
    void TearDown() override { EXPECT_TRUE(fw.leak_free()) << fw.ledger_report(); }

    fake::Firmware fw;
};

TEST_F(Log, LineTextAndAttributes) {
    // An unusual colour pair makes it visible that the logger restores the previous attribute and
    // not a fixed default. The record is reset next so that this call does not count among the
    // attributes set.
    fw.con_out.proto.SetAttribute(&fw.con_out.proto, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
    fw.con_out.reset_record();
    // With the cursor past column 0 the logger would write a line break first and shift every
    // chunk index below.
    ASSERT_EQ(fw.con_out.mode.CursorColumn, 0);

    // The log call has to stay on the very next line, because its own line number is part of the
    // expected text.
    int line = __LINE__ + 1;
    EFI_STATUS r = log_error(EFI_NOT_FOUND, "Failed to open %ls: %m", u"\\loader\\x");
    EXPECT_EQ(r, EFI_NOT_FOUND);

    // The prefix is made of source path, line and function, and TestBody is the method GoogleTest
    // generates for a test. The %m in the format gives the text of the status passed in, which
    // log_error also returns.
    std::u16string text = fake::u16("tests/unit/stub/log_test.cpp:" + std::to_string(line) +
                                    "@TestBody: Failed to open \\loader\\x: Not found");
    ASSERT_EQ(fw.con_out.chunks.size(), 2u);
    EXPECT_EQ(fw.con_out.chunks[0].text, text);
    EXPECT_EQ(fw.con_out.chunks[0].attribute, LOG_ATTR_ERROR);
    EXPECT_EQ(fw.con_out.chunks[1].text, u"\r\n");
    EXPECT_EQ(fw.con_out.chunks[1].attribute, LOG_ATTR_ERROR);
    // Set for the line and put back afterwards.
    EXPECT_EQ(fw.con_out.attributes_set,
              (std::vector<int32_t>{ LOG_ATTR_ERROR, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE) }));
    EXPECT_EQ(fw.con_out.mode.Attribute, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
    EXPECT_EQ(log_pending_count, 1u);

    fw.con_out.reset_record();
    log_warning(EFI_SUCCESS, "w");
    log_notice("n%s", "!");
    ASSERT_EQ(fw.con_out.chunks.size(), 4u);
    // Each line yields two chunks, text and line break, so the second line's text is at index 2.
    EXPECT_EQ(fw.con_out.chunks[0].attribute, LOG_ATTR_WARNING);
    EXPECT_THAT(fake::utf8(fw.con_out.chunks[0].text), testing::EndsWith("@TestBody: w"));
    EXPECT_EQ(fw.con_out.chunks[2].attribute, LOG_ATTR_NOTICE);
    EXPECT_THAT(fake::utf8(fw.con_out.chunks[2].text), testing::EndsWith("@TestBody: n!"));
    EXPECT_EQ(log_pending_count, 3u);
}

TEST_F(Log, StartsOnNewLineWhenMidLine) {
    fw.con_out.proto.OutputString(&fw.con_out.proto, u"partial");
    ASSERT_GT(fw.con_out.mode.CursorColumn, 0);
    fw.con_out.reset_record();

    // log_message adds no source location, so the text chunk is exactly "x".
    log_message(EFI_SUCCESS, LOG_ATTR_ERROR, "x");
    ASSERT_EQ(fw.con_out.chunks.size(), 3u);
    EXPECT_EQ(fw.con_out.chunks[0].text, u"\r\n");
    EXPECT_NE(fw.con_out.chunks[0].attribute, LOG_ATTR_ERROR) << "the break uses the current attribute";
    EXPECT_EQ(fw.con_out.chunks[1].text, u"x");
    EXPECT_EQ(fw.con_out.chunks[2].text, u"\r\n");
}

TEST_F(Log, WaitLengthFollowsPendingLines) {
    // Stalls are in microseconds: 2.5 s per pending line, capped at four lines. One line gives
    // 2,500,000, four give 10,000,000, and seven give the same instead of 17,500,000. With no
    // lines there is no stall at all.
    const std::pair<unsigned, std::vector<uint64_t>> cases[] = {
        { 0, {} },
        { 1, { 2'500'000 } },
        { 4, { 10'000'000 } },
        { 7, { 10'000'000 } },
    };
    for (auto &[lines, stalls] : cases) {
        fw.stalls.clear();
        for (unsigned i = 0; i < lines; i++)
            log_message(EFI_SUCCESS, LOG_ATTR_ERROR, "line %u", i);
        log_wait();
        EXPECT_EQ(fw.stalls, stalls) << lines << " lines";
        EXPECT_EQ(log_pending_count, 0u);
        log_wait();
        EXPECT_EQ(fw.stalls, stalls) << "a second wait is free";
    }
}

// ---------------------------------------------------------------- console mode switch

class ConsoleSwitch : public Log {
protected:
    void SetUp() override {
        Log::SetUp();
        // Leaves one line pending, so a switch that waits shows up as a single stall of 2,500,000
        // and one that does not leaves the counter at 1.
        log_message(EFI_SUCCESS, LOG_ATTR_ERROR, "pending");
        fw.con_out.reset_record();
        fw.stalls.clear();
    }
};

TEST_F(ConsoleSwitch, WithoutProtocolDoesNothing) {
    // A missing console control protocol counts as success, and the pending line is kept for a
    // later wait.
    EXPECT_EQ(console_switch_mode(true), EFI_SUCCESS);
    EXPECT_TRUE(fw.stalls.empty());
    EXPECT_EQ(log_pending_count, 1u);
    EXPECT_TRUE(fw.con_out.cursor_calls.empty());
}

TEST_F(ConsoleSwitch, LocateFailureIsReturned) {
    fake::ConsoleControl cc(fw);
    cc.install();
    // The protocol is installed, so the error comes from the lookup itself; unlike a missing
    // protocol, it is passed on to the caller.
    fw.fail(fake::Call::LocateProtocol, EFI_DEVICE_ERROR);
    EXPECT_EQ(console_switch_mode(true), EFI_DEVICE_ERROR);
    EXPECT_TRUE(cc.set_calls.empty());
    EXPECT_EQ(log_pending_count, 1u);
}

TEST_F(ConsoleSwitch, GetModeFailureIsReturned) {
    fake::ConsoleControl cc(fw);
    cc.install();
    fw.fail(fake::Call::ConsoleControlGetMode, EFI_UNSUPPORTED);
    EXPECT_EQ(console_switch_mode(true), EFI_UNSUPPORTED);
    EXPECT_TRUE(cc.set_calls.empty());
    EXPECT_TRUE(fw.stalls.empty());
}

TEST_F(ConsoleSwitch, SameModeNeitherWaitsNorSwitches) {
    fake::ConsoleControl cc(fw);
    cc.install();
    cc.mode = EfiConsoleControlScreenGraphics;
    // True asks for graphics and false for text; both calls find the console already in that mode.
    EXPECT_EQ(console_switch_mode(true), EFI_SUCCESS);
    cc.mode = EfiConsoleControlScreenText;
    EXPECT_EQ(console_switch_mode(false), EFI_SUCCESS);
    EXPECT_TRUE(cc.set_calls.empty());
    EXPECT_TRUE(fw.stalls.empty());
    EXPECT_EQ(log_pending_count, 1u);
    EXPECT_TRUE(fw.con_out.cursor_calls.empty());
}

TEST_F(ConsoleSwitch, SwitchWaitsThenHidesCursor) {
    fake::ConsoleControl cc(fw);
    cc.install();
    EXPECT_EQ(console_switch_mode(true), EFI_SUCCESS);
    EXPECT_EQ(cc.set_calls, std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{ EfiConsoleControlScreenGraphics });
    // The pending line gets its pause as part of the switch, so the message can be read before the
    // screen changes.
    EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 2'500'000 });
    EXPECT_EQ(log_pending_count, 0u);
    EXPECT_EQ(fw.con_out.cursor_calls, std::vector<bool>{ false });

    // A refused switch is reported; the cursor is hidden all the same.
    fw.fail(fake::Call::ConsoleControlSetMode, EFI_DEVICE_ERROR);
    // The console is in graphics mode after the first switch, so asking for text does reach
    // SetMode and its injected error.
    EXPECT_EQ(console_switch_mode(false), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.con_out.cursor_calls, (std::vector<bool>{ false, false }));
    EXPECT_EQ(fw.stalls.size(), 1u) << "nothing pending, no second wait";
}

// ---------------------------------------------------------------- assertion and halts

using LogDeath = Log;

// A named function of its own gives the assertion message a function name that the test can match.
[[maybe_unused]] static void checks_its_argument(const void *p) {
    assert_fatal(p != nullptr);
}

TEST_F(LogDeath, AssertionText) {
    // The message carries two locations: first the line in log.cpp that writes it, then the place
    // of the failed assertion.
    EXPECT_EXIT(checks_its_argument(nullptr), testing::ExitedWithCode(fake::kHaltExitCode),
                testing::ContainsRegex("src/boot/log\\.cpp:[0-9]+@efi_assert: kelvarn-boot: Assertion "
                                       "'p != nullptr' failed at tests/unit/stub/log_test\\.cpp:[0-9]+"
                                       "@checks_its_argument, halting\\."));
}

TEST_F(LogDeath, AssertionLineStartsOnNewLine) {
    EXPECT_EXIT(
        {
            fw.con_out.proto.OutputString(&fw.con_out.proto, u"half a line");
            efi_assert("x", "f.cpp", 7, "fn");
        },
        testing::ExitedWithCode(fake::kHaltExitCode),
        HasSubstr("half a line\r\nsrc/boot/log.cpp:"));
}

TEST_F(LogDeath, NestedAssertion) {
    // An expression too long for the formatter's stack buffer makes it allocate, and that
    // allocation fails while the assertion line is being formatted.
    std::string expr(300, 'e');
    fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES, 0, fake::forever);
    // Allocation keeps failing, so the nested message has to be written without any. The negative
    // match confirms that the outer assertion's text did not reach the console.
    EXPECT_EXIT(efi_assert(expr.c_str(), "f.cpp", 1, "fn"), testing::ExitedWithCode(fake::kHaltExitCode),
                testing::AllOf(HasSubstr("kelvarn-boot: Nested assertion failure, halting."),
                               testing::Not(HasSubstr("Assertion 'eee"))));
}

TEST_F(LogDeath, HaltWithMessage) {
    // The halt message is written as it is, in light red, after a line break when mid-line.
    EXPECT_EXIT(
        {
            fw.con_out.proto.OutputString(&fw.con_out.proto, u"x");
            halt_with_message(u"stop %d\n");
        },
        testing::ExitedWithCode(fake::kHaltExitCode), HasSubstr("x\r\nstop %d\n"));
}

TEST_F(Log, HaltWithMessageRecord) {
    // Observe the halt from inside: the Stall that halts is intercepted before the fake exits.
    fw.fail_when(fake::Call::Stall, EFI_SUCCESS, [this](const fake::CallContext &c) {
        // Other stalls pass through by returning false; only the one with the halting length
        // triggers the check.
        if (c.size == fake::kHaltStallMicroseconds) {
            const auto &chunks = fw.con_out.chunks;
            bool ok = chunks.size() == 1 && chunks[0].text == u"bye" && chunks[0].attribute == LOG_ATTR_ERROR &&
                      log_pending_count == 0; // a halt message is not counted
            // Expectations that fail in the child would not reach the parent test, so the result
            // is carried by the exit code: 0 when the record is right, 1 otherwise.
            fw.halt_dump_and_exit(ok ? 0 : 1);
        }
        return false;
    });
    EXPECT_EXIT(halt_with_message(u"bye"), testing::ExitedWithCode(0), HasSubstr("bye"));
}

} // namespace
