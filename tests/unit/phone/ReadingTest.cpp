// What the SIP engine reads from outside on its own: the audio line of the far end's SDP and the
// service's NOTIFY commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/Notifications.h"
#include "phone/SipStack.h"

using namespace tellaro;

namespace {
// The session part shared by the bodies below. Its c= line gives the address for a media section
// that has none of its own.
const std::string kHead =
    "v=0\r\no=peer 1 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n";
}  // namespace

TEST(AnswerSdp, FirstAudioLineGivesAddressPortAndPayloadTypes) {
    struct Case {
        std::string body;
        // The return value and the present flag answer different questions. A readable SDP without
        // usable audio returns true with present false; text that is no SDP returns false.
        bool understood;
        bool present;
        const char* address;
        int port;
        std::vector<int> payloadTypes;
    };
    // In the second case the video section is passed over and the audio section's own c= line wins
    // over the one in kHead. The ports test the upper limit: 65535 is accepted, while 70000 must
    // be turned down and not wrapped to 4464, its low 16 bits.
    const Case cases[] = {
        {kHead + "m=audio 40000 RTP/AVP 18 101\r\n", true, true, "192.0.2.20", 40000, {18, 101}},
        {kHead + "m=video 50000 RTP/AVP 96\r\nm=audio 40002 RTP/AVP 0\r\nc=IN IP4 198.51.100.7\r\n",
         true,
         true,
         "198.51.100.7",
         40002,
         {0}},
        {kHead + "m=audio 65535 RTP/AVP 8\r\n", true, true, "192.0.2.20", 65535, {8}},
        // A declined stream and numbers that are no port give no audio to start.
        {kHead + "m=audio 0 RTP/AVP 8\r\n", true, false, "", 0, {}},
        {kHead + "m=audio 70000 RTP/AVP 8\r\n", true, false, "", 0, {}},
        {kHead + "m=audio 2147483647 RTP/AVP 8\r\n", true, false, "", 0, {}},
        {kHead + "m=video 50000 RTP/AVP 96\r\n", true, false, "", 0, {}},
        {"HTTP/1.1 200 OK\r\n\r\n", false, false, "", 0, {}},
    };
    for (const Case& c : cases) {
        SdpAudio audio;
        EXPECT_EQ(parseSdpAudio(c.body, audio), c.understood) << c.body;
        EXPECT_EQ(audio.present, c.present) << c.body;
        // Address, port and payload types are compared only when there is audio, so the
        // placeholders in the other cases state no expectation.
        if (!c.present) continue;
        EXPECT_EQ(audio.address, c.address);
        EXPECT_EQ(audio.port, c.port);
        EXPECT_EQ(audio.payloadTypes, c.payloadTypes);
    }
}

// Checks which command a request yields. Refuse, AnswerOnly and Ignore are separate outcomes: a
// foreign origin or account is refused, an unknown or incomplete command from the server is only
// answered, and a method other than NOTIFY is ignored.
TEST(Notification, CommandsAreReadFromMethodOriginAccountAndHeaders) {
    using Kind = NotificationAction::Kind;
    const std::string account = "1001";
    // A request as the stack reports it: over the server's flow or not, with the user parts of
    // its Request-URI and To.
    auto request = [&](std::string method, bool fromServer, std::string requestUser,
                       std::string toUser, std::vector<SipHeader> headers) {
        SipEvent e;
        e.isRequest = true;
        e.method = std::move(method);
        e.fromServer = fromServer;
        e.requestUser = std::move(requestUser);
        e.toUser = std::move(toUser);
        e.headers = std::move(headers);
        return e;
    };
    struct Case {
        SipEvent event;
        Kind kind;
    };
    // Header names match in any case, and "o" is the compact form of Event, but the value is
    // case-sensitive, so "Logout" is no command. One match of the account is enough. It must be
    // the whole user part: for 1001, neither 10010 nor 100 counts.
    const Case cases[] = {
        {request("NOTIFY", true, "1001", "1001", {{"Event", "logout"}}), Kind::Logout},
        {request("NOTIFY", true, "1001", "1001", {{"event", "balance_lacking"}}),
         Kind::BalanceLacking},
        {request("NOTIFY", true, "1001", "1001", {{"EVENT", "reload_balance"}}),
         Kind::ReloadBalance},
        {request("NOTIFY", true, "1001", "1001", {{"o", "reload_balance"}}), Kind::ReloadBalance},
        {request("NOTIFY", true, "1001", "1001", {{"Event", "Logout"}}), Kind::AnswerOnly},
        {request("NOTIFY", true, "1001", "1001", {}), Kind::AnswerOnly},
        {request("NOTIFY", true, "1001", "1001", {{"Event", "getDuration"}, {"duration", "65000"}}),
         Kind::AnswerOnly},
        // The account is named by the Request-URI or by the To.
        {request("NOTIFY", true, "service", "1001", {{"Event", "logout"}}), Kind::Logout},
        {request("NOTIFY", true, "1001", "1002", {{"Event", "logout"}}), Kind::Logout},
        {request("NOTIFY", true, "1002", "1002", {{"Event", "logout"}}), Kind::Refuse},
        {request("NOTIFY", true, "10010", "100", {{"Event", "logout"}}), Kind::Refuse},
        {request("NOTIFY", true, "", "", {{"Event", "logout"}}), Kind::Refuse},
        // Only what came over the server's connection commands anything.
        {request("NOTIFY", false, "1001", "1001", {{"Event", "logout"}}), Kind::Refuse},
        {request("INFO", true, "1001", "1001", {{"Event", "logout"}}), Kind::Ignore},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readNotification(c.event, account).kind, c.kind)
            << c.event.method << " " << c.event.requestUser << "/" << c.event.toUser;
    // Signed out (no account), nothing commands anything.
    EXPECT_EQ(readNotification(cases[0].event, "").kind, Kind::Refuse);

    // The duration arrives in milliseconds and is cut to whole seconds: 65000 gives 65 s, shown as
    // 00:01:05, and 5999 gives 5 s. A leading space or plus sign is accepted; a negative number or
    // plain text counts as zero. The twenty-digit value does not fit in 64 bits and ends at a cap
    // of 9999999999 s, which is 2777777 hours, 46 minutes and 39 seconds.
    const std::pair<const char*, const char*> durations[] = {
        {"65000", "00:01:05"},
        {"5999", "00:00:05"},
        {"abc", "00:00:00"},
        {"+65000", "00:01:05"},
        {" 7000", "00:00:07"},
        {"-65000", "00:00:00"},
        {"99999999999999999999", "2777777:46:39"}};
    for (auto [duration, text] : durations) {
        // The startTime header is what these requests add to the getDuration case above, which was
        // only answered. Its text is passed on unchanged.
        NotificationAction a = readNotification(
            request(
                "NOTIFY", true, "1001", "1001",
                {{"Event", "getDuration"}, {"duration", duration}, {"startTime", "12-31 23:05"}}),
            account);
        EXPECT_EQ(a.kind, Kind::CallDuration);
        EXPECT_EQ(a.durationText, text) << duration;
        EXPECT_EQ(a.startTime, "12-31 23:05");
        // The limit is strict: 5 seconds are not enough for an upload, while 7000 ms, or 7
        // seconds, are.
        EXPECT_EQ(a.uploadStatistics, a.seconds > 5) << duration;
    }
}
