// Levels and mutes through PulseAudio, on a private server with a null sink and a microphone
// remapped from its monitor: the machine's own devices are never listed or touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/mssndcard.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "TestUtil.h"
#include "media/AudioEngine.h"
#include "media/AudioEngineInternal.h"
#include "media/MediaThread.h"
#include "media/PulseMixer.h"
#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
// mediastreamer2's PulseAudio card detection keeps one libpulse operation it never releases
// (88 bytes, once per process; reported once a call has used the server's devices). The
// suppression names the library's initialisation, which only a full stack shows: libpulse has no
// frame pointers for the fast unwinder to follow.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
#endif

namespace tellaro {
namespace {

using namespace std::chrono_literals;

class PulseMixer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (testing::runCommand("command -v pulseaudio").empty()) return;
        dir_ = new testing::TempDir;
        const std::string d = dir_->path();
        const std::string socket = d + "/native";
        std::vector<std::string> args = {
            "pulseaudio",
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--use-pid-file=no",
            "--disable-shm=yes",
            "-F",
            "/dev/null",
            "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
            "--load=module-null-sink sink_name=tsink sink_properties=device.description=TestSink",
            "--load=module-remap-source master=tsink.monitor source_name=tmic "
            "source_properties=device.description=TestMic",
        };
        std::vector<std::string> env = {"HOME=" + d, "XDG_RUNTIME_DIR=" + d,
                                        "PULSE_RUNTIME_PATH=" + d + "/run",
                                        "PULSE_STATE_PATH=" + d + "/state", "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (d + "/pulse.log").c_str(),
                                         O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        struct stat st {};
        for (int i = 0; i < 500 && pid_ > 0 && ::stat(socket.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(10ms);
        server_ = "unix:" + socket;
        // Only this server, and ALSA's own cards are not probed at all.
        pulseEnv_ = new testing::ScopedEnv("PULSE_SERVER", server_);
        alsaEnv_ = new testing::ScopedEnv("MS_ALSA_USE_HW", "0");
        AudioEngine::instance().init();
        // Whatever else the library found (ALSA's "default") leaves the list: only the private
        // server's devices remain to be acted on.
        media::MediaThread::instance().run(
            [] {
                MSSndCardManager* m = ms_factory_get_snd_card_manager(media::factory());
                for (const bctbx_list_t* it = m->cards; it;) {
                    auto* card = static_cast<MSSndCard*>(it->data);
                    it = it->next;
                    if (std::strcmp(ms_snd_card_get_driver_type(card), "PulseAudio") != 0) {
                        m->cards = bctbx_list_remove(m->cards, card);
                        ms_snd_card_unref(card);
                    }
                }
            },
            15s, false);
    }
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        delete pulseEnv_;
        delete alsaEnv_;
        delete dir_;
    }
    void SetUp() override {
        if (pid_ <= 0) GTEST_SKIP() << "no pulseaudio program to run a private server";
    }
    static std::string pactl(const std::string& args) {
        return testing::runCommand("PULSE_SERVER=" + server_ + " pactl " + args + " 2>&1");
    }

    static pid_t pid_;
    static std::string server_;
    static testing::TempDir* dir_;
    static testing::ScopedEnv* pulseEnv_;
    static testing::ScopedEnv* alsaEnv_;
};
pid_t PulseMixer::pid_ = 0;
std::string PulseMixer::server_;
testing::TempDir* PulseMixer::dir_ = nullptr;
testing::ScopedEnv* PulseMixer::pulseEnv_ = nullptr;
testing::ScopedEnv* PulseMixer::alsaEnv_ = nullptr;

TEST_F(PulseMixer, LevelsAndMutesReachTheServer) {
    std::vector<std::string> playback, capture;
    AudioEngine::instance().listPlaybackCards(playback);
    AudioEngine::instance().listCaptureCards(capture);
    ASSERT_EQ(playback, (std::vector<std::string>{"TestSink"}));
    ASSERT_EQ(capture, (std::vector<std::string>{"TestMic"}));

    AudioEngine::instance().setSpeakerLevel(37);
    AudioEngine::instance().setMicLevel(55);
    EXPECT_EQ(AudioEngine::instance().speakerLevel(), 37);
    EXPECT_EQ(AudioEngine::instance().micLevel(), 55);
    EXPECT_NE(pactl("get-sink-volume tsink").find("/  37% /"), std::string::npos)
        << pactl("get-sink-volume tsink");
    EXPECT_NE(pactl("get-source-volume tmic").find("/  55% /"), std::string::npos)
        << pactl("get-source-volume tmic");

    AudioEngine::instance().muteSpeaker(true);
    AudioEngine::instance().muteMic(true);
    EXPECT_NE(pactl("get-sink-mute tsink").find("yes"), std::string::npos);
    EXPECT_NE(pactl("get-source-mute tmic").find("yes"), std::string::npos);
    AudioEngine::instance().muteSpeaker(false);
    EXPECT_NE(pactl("get-sink-mute tsink").find("no"), std::string::npos);
    EXPECT_EQ(media::pulse::mute(false, "TestMic"), 1);
    EXPECT_EQ(media::pulse::level(true, "No such sink"), -1);
}

// A call through the server's devices, as on a desktop: the far end's tone is played into the sink,
// the microphone hears the sink's monitor and sends it back. The call's graph runs the library's
// PulseAudio filters on our own tick, so gaps or a drifting playback would show as a weak tone.
TEST_F(PulseMixer, CallAudioCrossesTheServersDevices) {
    constexpr double kFarTone = 700;
    AudioEngine::instance().setSpeakerLevel(100);
    AudioEngine::instance().setMicLevel(100);
    AudioEngine::instance().muteSpeaker(false);
    AudioEngine::instance().muteMic(false);
    testing::TestSoundCard::Options options;
    options.name = "Far end";
    testing::TestSoundCard far(options);
    far.setCapture(testing::tone(kFarTone, 1000));

    const int ourPort = testing::freeRtpPort();
    int farPort = testing::freeRtpPort();
    while (farPort == ourPort) farPort = testing::freeRtpPort();
    testing::PeerStream peer;
    ASSERT_TRUE(peer.start(farPort, "127.0.0.1", ourPort, 8, far));
    // Without the canceller: this loop from loudspeaker to microphone is exactly what it removes.
    ASSERT_TRUE(
        AudioEngine::instance().start(ourPort, "127.0.0.1", farPort, 8, nullptr, 60, false, 0));
    // Five seconds of what came back, the last two judged: this microphone, a remap of the null
    // sink's monitor, starts about two seconds late at every call and holds the sink back as long
    // (the library's playback then drops what piled up). A sine source in its place runs from the
    // first tick with no backlog, so the lag is this arrangement's, not the call's.
    EXPECT_TRUE(far.waitForPlayed(40000, 20s));
    AudioEngine::instance().stop();
    peer.stop();
    const auto played = far.played();
    ASSERT_GE(played.size(), 40000u);
    const size_t from = played.size() - 16000;
    const double level = testing::toneAmplitude(played, from, 16000, 8000, kFarTone);
    const double probe = testing::toneAmplitude(played, from, 16000, 8000, 1300);
    EXPECT_GT(level, 1000) << "the tone did not come back through the sink and the microphone";
    EXPECT_GT(level, 20 * std::max(probe, 1.0));
    // The codec's 50 packets a second came in; at least the last two seconds went out.
    const Json::Value stats = AudioEngine::instance().stats();
    EXPECT_GT(stats["packet_recv"].asInt(), 200);
    EXPECT_GT(stats["packet_sent"].asInt(), 100);
}

}  // namespace
}  // namespace tellaro
