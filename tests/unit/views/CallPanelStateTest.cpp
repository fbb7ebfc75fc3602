// The call panel's call as a state model: the phases a call goes through, the status line of
// each, what every event makes the panel do, and the one flag the rest of the program reads.
#include <gtest/gtest.h>

#include "core/AppState.h"
#include "views/CallPanelState.h"

using namespace tellaro;
using Phase = CallPanelState::Phase;

namespace {

// Stands in for the contact lookup and matches bare digits, so the name Echo for a typed 88-00
// also shows that place() looks up the cleaned number.
std::string nameOf(const std::string& number) {
    return number == "8800" ? "Echo" : "";
}

}  // namespace

TEST(CallPanelState, ACallFromPlacingToItsEnd) {
    CallPanelState s;
    EXPECT_TRUE(s.ready());
    CallPanelState::Effects e = s.place("88-00", nameOf);
    EXPECT_EQ(s.phase(), Phase::Calling);
    EXPECT_EQ(e.call, "8800");  // separators dropped
    EXPECT_TRUE(e.recordCall);
    EXPECT_EQ(s.name(), "Echo");
    EXPECT_EQ(s.status(), "正在呼叫...");
    // The flag is global to the process and not part of s: another CallPanelState changes the same
    // one.
    EXPECT_TRUE(AppState::inCall);

    s.ringing();
    EXPECT_EQ(s.status(), "等待接听...");
    s.answered();
    EXPECT_TRUE(s.clockRunning());
    EXPECT_EQ(s.status(), "等待接听...");  // until the clock's first tick
    // tick() stands for one second of talk; nothing here waits for a real clock.
    EXPECT_FALSE(s.tick().resetRtpStats);
    EXPECT_FALSE(s.tick().resetRtpStats);
    EXPECT_TRUE(s.tick().resetRtpStats);  // the statistics count from the third second
    EXPECT_EQ(s.status(), "通话中... 00:00:03");
    s.tick();

    // Four ticks have passed, so the duration is four seconds, both in the status line and in the
    // effects.
    e = s.ended();
    EXPECT_EQ(s.phase(), Phase::Ended);
    EXPECT_EQ(s.status(), "通话结束... 用时00:00:04");
    EXPECT_EQ(e.duration, "00:00:04");
    EXPECT_TRUE(e.reloadBalance);
    EXPECT_TRUE(e.startIdle);
    EXPECT_FALSE(e.hangUp);
    EXPECT_FALSE(AppState::inCall);
    EXPECT_FALSE(s.clockRunning());
    // A second end (the engine's, after the user's hang-up) changes nothing.
    EXPECT_FALSE(s.ended().any());
    s.backToReady();
    EXPECT_TRUE(s.ready());
    EXPECT_EQ(s.status(), "");
}

// Runs the four endings through the same two-second call. The table holds pointers to member
// functions, which works because these events take no arguments and return Effects; a new way to
// end a call needs just one more row.
TEST(CallPanelState, EveryWayACallEnds) {
    struct Case {
        const char* name;
        CallPanelState::Effects (CallPanelState::*event)();
        Phase after;
        bool hangUp, reloadBalance, startIdle;
        const char* status;
    };
    const Case cases[] = {
        {"hang-up here", &CallPanelState::hangUpPressed, Phase::Ended, true, true, true,
         "通话结束... 用时00:00:02"},
        {"far end", &CallPanelState::ended, Phase::Ended, false, true, true,
         "通话结束... 用时00:00:02"},
        {"404", &CallPanelState::notFound, Phase::WrongNumber, false, false, true,
         "您拨打的号码不正确！"},
        {"balance", &CallPanelState::balanceLacking, Phase::BalanceLacking, true, true, false,
         "对不起，您的余额不足"},
    };
    for (const Case& c : cases) {
        CallPanelState s;
        s.place("8801", nameOf);
        s.answered();
        s.tick();
        s.tick();
        CallPanelState::Effects e = (s.*c.event)();
        EXPECT_EQ(s.phase(), c.after) << c.name;
        EXPECT_EQ(e.hangUp, c.hangUp) << c.name;
        EXPECT_EQ(e.reloadBalance, c.reloadBalance) << c.name;
        EXPECT_EQ(e.startIdle, c.startIdle) << c.name;
        // The duration is reported for a wrong number and a lacking balance too, though their
        // status lines do not show it.
        EXPECT_EQ(e.duration, "00:00:02") << c.name;
        EXPECT_EQ(s.status(), c.status) << c.name;
        EXPECT_FALSE(AppState::inCall) << c.name;
        // The count is already back at zero here, so the length of the call has to be taken from
        // the effects.
        EXPECT_EQ(s.seconds(), 0) << c.name;
        EXPECT_FALSE(s.ready()) << c.name;
    }
}

// dialableNumber() drops hyphens, spaces and brackets, keeps digits, *, # and a leading +, and
// gives an empty string when something else is left. For such a text place() goes to the
// wrong-number phase and hands out no call.
TEST(CallPanelState, WhatIsNoTelephoneNumberIsNeverDialled) {
    const std::pair<const char*, const char*> numbers[] = {{"138-0000 (0000)", "13800000000"},
                                                           {"+8613800000000", "+8613800000000"},
                                                           {"*21#", "*21#"},
                                                           {"1+1", ""},
                                                           {"12@evil.example", ""},
                                                           {"sip:1", ""}};
    for (auto [typed, dialled] : numbers)
        EXPECT_EQ(CallPanelState::dialableNumber(typed), dialled) << typed;

    CallPanelState s;
    CallPanelState::Effects e = s.place("12@evil.example", nameOf);
    EXPECT_TRUE(e.call.empty());
    EXPECT_FALSE(e.recordCall);
    EXPECT_EQ(s.phase(), Phase::WrongNumber);
    EXPECT_EQ(s.statusColor(), CallPanelState::kWrongNumberRed);
    EXPECT_FALSE(AppState::inCall);
    // Nothing placed on top of a call, nor with nothing typed.
    s.backToReady();
    s.place("8800", nameOf);
    // Refused without touching the call in progress: the number stays 8800.
    EXPECT_TRUE(s.place("8801", nameOf).call.empty());
    EXPECT_EQ(s.number(), "8800");
    CallPanelState idle;
    EXPECT_TRUE(idle.place("", nameOf).call.empty());
    EXPECT_TRUE(idle.ready());
}

TEST(CallPanelState, NewsOfNoCallChangesNothing) {
    CallPanelState s;
    // One model goes through the events in a row, so an event that left a trace would also spoil
    // the next round.
    for (auto event :
         {&CallPanelState::ringing, &CallPanelState::answered, &CallPanelState::ended,
          &CallPanelState::notFound, &CallPanelState::tick, &CallPanelState::hangUpPressed}) {
        EXPECT_FALSE((s.*event)().any());
        EXPECT_TRUE(s.ready());
    }
    // A lacking balance while nobody calls shows its text without a call to end.
    CallPanelState::Effects e = s.balanceLacking();
    EXPECT_FALSE(e.hangUp);
    EXPECT_TRUE(e.duration.empty());
    EXPECT_EQ(s.phase(), Phase::BalanceLacking);
}
