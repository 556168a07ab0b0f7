/*
 * Starts a PulseAudio process from a generated script and feeds sound into it through a named
 * pipe. The constructor writes the configuration, spawns the daemon and returns only once its
 * socket accepts connections and the pipe is open for writing. After that, feed writes to the
 * pipe, while removeInput has a separate pactl process change the running daemon. The process id
 * and the pipe's descriptor are the shared state, with -1 for "none"; stop releases both and
 * serves the destructor as well as failed starts.
 */
#include "support/pulse_audio_daemon.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumavine::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Connecting shows that someone listens, which the mere existence of the socket file would not.
bool canConnect(const fs::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // The path needs room for a final zero byte, which the zeroed struct supplies. On Linux the
    // field has 108 bytes, so 107 characters fit and 108 are refused.
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        throw std::runtime_error("socket path too long: " + path);
    }
    path.copy(address.sun_path, path.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

PulseAudioDaemon::PulseAudioDaemon() {
    const fs::path root = dir_.path();
    for (const char* sub : {"run", "run/pulse", "state", "home"}) {
        fs::create_directories(root / sub);
        // Replacing the mode gives exactly owner-only access, whatever the umask left.
        fs::permissions(root / sub, fs::perms::owner_all, fs::perm_options::replace);
    }
    const fs::path socket = root / "native";
    const fs::path feed = root / "feed";
    {
        // The inner block closes the script, and so flushes it, before the daemon is started to
        // read it.
        std::ofstream script(root / "script.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
               << socket.string() << "\n"
               << "load-module module-null-sink sink_name=test_output rate=48000 channels=2\n"
               << "load-module module-pipe-source source_name=test_input file=" << feed.string()
               << " format=s16le rate=16000 channels=1\n"
               << "set-default-sink test_output\n"
               << "set-default-source test_input\n";
        // Without this, a client that finds no server could start a daemon of its own.
        std::ofstream(root / "client.conf") << "autospawn = no\n";
    }

    // The complete environment of the daemon: nothing is inherited, so the machine's own
    // PulseAudio variables have no effect on it.
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (root / "home").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "PULSE_RUNTIME_PATH=" + (root / "run/pulse").string(),
        "PULSE_STATE_PATH=" + (root / "state").string(),
        "PULSE_CLIENTCONFIG=" + (root / "client.conf").string(),
    };
    // Staying in the foreground keeps pid_ the daemon's own id, which waitpid and kill depend on.
    // The idle time of -1 keeps it running while no client is connected.
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "-F",
                                     (root / "script.pa").string(),
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "--log-target=file:" + (root / "daemon.log").string()};
    std::vector<char*> argv;
    // Pointers are taken once args is complete; a growing vector moves its strings, which can
    // invalidate them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot run pulseaudio");
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Both are needed: the socket comes from the script's first line, the feed from its third, so
    // a connection alone does not show that the pipe source is loaded.
    while (!(canConnect(socket) && fs::exists(feed))) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has already reaped the process, so its id may be reused and must not be
            // signalled later.
            pid_ = -1;
            throw std::runtime_error("pulseaudio ended at start: " + log());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // A constructor that throws gets no destructor call, so the daemon has to be stopped
            // here.
            stop();
            throw std::runtime_error("pulseaudio did not come up: " + log());
        }
        std::this_thread::sleep_for(20ms);
    }
    // Opening a pipe for writing without blocking fails when nobody has it open for reading, so
    // this must follow the wait. The same flag lets feed keep its time limit.
    feedFd_ = ::open(feed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (feedFd_ < 0) {
        stop();
        throw std::runtime_error("cannot open the pipe source's feed");
    }
}

PulseAudioDaemon::~PulseAudioDaemon() {
    stop();
}

// Asks with SIGTERM, then uses SIGKILL after 5 s, and reaps the child either way. Calling it again
// does nothing, as both members are back at -1.
void PulseAudioDaemon::stop() {
    if (feedFd_ >= 0) ::close(feedFd_);
    feedFd_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

std::string PulseAudioDaemon::server() const {
    return "unix:" + (dir_.path() / "native").string();
}

void PulseAudioDaemon::useInThisProcess() const {
    ::setenv("PULSE_SERVER", server().c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (dir_.path() / "client.conf").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir_.path() / "run/pulse").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (dir_.path() / "state").c_str(), 1);
    // Qt and GStreamer must talk to PulseAudio, whatever else the machine offers.
    ::setenv("QT_MEDIA_BACKEND", "gstreamer", 1);
}

// Returns when the bytes are in the pipe, not when the daemon has read them. One second of this
// audio is 16000 samples of 2 bytes, 32000 bytes, so a pipe of 65536 bytes, the usual Linux size,
// takes about 2 s at once; longer input waits for the daemon to read.
void PulseAudioDaemon::feed(ByteView pcm, std::chrono::milliseconds limit) {
    if (feedFd_ < 0) throw std::logic_error("no feed");
    // One deadline for the whole call, not for each write. It is checked only when a write makes
    // no progress.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t written = 0;
    while (written < pcm.size()) {
        const ssize_t n = ::write(feedFd_, pcm.data() + written, pcm.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        // A full pipe (EAGAIN) and an interrupted call are retried; other errors end the feed.
        if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("feed failed");
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("feed stalled");
        // The wait for room is cut into steps of at most 50 ms, so the deadline is looked at again
        // even if the daemon stops reading.
        pollfd p{feedFd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
}

// Unloads by module name, so no index has to be looked up; the script loads this module once.
void PulseAudioDaemon::removeInput() {
    std::vector<std::string> args = {"pactl", "--server=" + server(), "unload-module",
                                     "module-pipe-source"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string clientConfig = "PULSE_CLIENTCONFIG=" + (dir_.path() / "client.conf").string();
    std::string path = "PATH=/usr/bin:/bin";
    std::vector<char*> envp = {clientConfig.data(), path.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawnp(&child, "pactl", nullptr, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot run pactl");
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            throw std::runtime_error("pactl did not end");
        }
        std::this_thread::sleep_for(10ms);
    }
    // The exit code means something only after a normal exit, so that is tested first; death by a
    // signal counts as failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("pactl failed");
}

// Reads the file anew on each call, also after the daemon has ended. A missing file gives an empty
// string.
std::string PulseAudioDaemon::log() const {
    std::ifstream in(dir_.path() / "daemon.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace lumavine::test
