// The console from anywhere on the machine: `ctl` and `console` against the
// real binary running as a service does, its standard input at /dev/null.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/control_run.hpp"
#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;
using Env = ClientEnv;

// With this configuration `save` answers that persistence is off and ends with status 1, so the
// tests that use it need not reckon with a world file.
const std::string ram_only = R"({"seed":42,"world":""})";
const std::string persistent = R"({"seed":42,"world":"world.json"})";

// One server and one joined player serve all the cases in order. The exit status tells whether the
// command did its work: 0 when it did, 1 when the server answered but could not or would not do
// it.
TEST(Control, CtlRunsOneCommandAndItsStatusSaysWhetherItRan) {
    ServerProcess server({.config = ram_only});
    WsClient ann(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    struct Case {
        Texts words;
        int code;
        Texts out;
    };
    // `LIST` must print just what `list` prints, so case does not matter in a command word. The
    // last three cases end with 1, yet their explanation still comes on standard output: the loop
    // wants standard error empty for every case.
    const Case cases[] = {
        {{"list"},
         0,
         {"  0  Ann  over  0.0 0.0 0.0  from 127.0.0.1 for #", "1 player in the game"}},
        {{"LIST"},
         0,
         {"  0  Ann  over  0.0 0.0 0.0  from 127.0.0.1 for #", "1 player in the game"}},
        {{"say", "hello", "there"}, 0, {"[server] hello there"}},
        {{"nosuch"}, 1, {"Unknown command nosuch (type help for the list)"}},
        {{"kick", "Nobody"}, 1, {"No player named Nobody is in the game"}},
        {{"save"}, 1, {R"(World persistence is off ("world": ""): nothing to save)"}},
    };
    for (const auto& c : cases) {
        const Ran ran = ctl(server, c.words);
        SCOPED_TRACE(c.words.front());
        EXPECT_EQ(ran.code, c.code) << shown(ran);
        // How long Ann has been in depends on the moment.
        static const std::regex connected(" for [0-9]+s$");
        Texts out;
        for (const auto& line : ran.out)
            out.push_back(std::regex_replace(line, connected, " for #"));
        EXPECT_EQ(out, c.out) << shown(ran);
        EXPECT_EQ(ran.err, Texts{}) << shown(ran);
    }
    EXPECT_EQ(type_of(ann.next_game()), "sys") << "the say reached the game";
    EXPECT_TRUE(server.wait_for_line(Stream::out, "[control] kick Nobody"))
        << "the server's own log keeps what was asked\n"
        << server.transcript();

    // lstat does not follow links, so a symbolic link to a socket would fail the check below.
    struct stat socket_file {};
    ASSERT_EQ(::lstat((server.dir()->path() / "tessaly.sock").c_str(), &socket_file), 0);
    EXPECT_TRUE(S_ISSOCK(socket_file.st_mode));
    // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so the
    // mode must be exactly read and write for the owner and nothing else.
    EXPECT_EQ(socket_file.st_mode & 07777, 0600u);
    EXPECT_TRUE(listens_on(server.child().pid(), server.port())) << "still serving";
}

// Status 2 is for a client that got no service from a server at all, apart from the 1 of a command
// the server answered with a failure. The single line on standard error has to name both places
// that were tried and the variable that changes the first.
TEST(Control, CtlWithoutAServerSaysWhereItLookedAndExitsTwo) {
    TempDir dir;
    const std::string beside = (dir.path() / "tessaly.sock").string();
    Ran ran = run_client(dir.path(), {"ctl", "list"});
    EXPECT_EQ(ran.code, 2) << shown(ran);
    EXPECT_EQ(ran.out, Texts{});
    // This must stop the test when it fails, as the checks below index the first line.
    ASSERT_EQ(ran.err.size(), 1u) << shown(ran);
    EXPECT_NE(ran.err[0].find("no server answers on the control socket " + beside + " ("),
              std::string::npos)
        << ran.err[0];
    EXPECT_NE(ran.err[0].find("TESSALY_CONTROL"), std::string::npos) << ran.err[0];
    EXPECT_NE(ran.err[0].find(", nor on the service's " +
                              (dir.path() / "no-service/tessaly.sock").string() +
                              " (No such file or directory)"),
              std::string::npos)
        << ran.err[0];

    // The variable holds a relative name here, and the message must show it as a full path under
    // the folder the client was run for.
    ran = run_client(dir.path(), {"ctl", "list"}, {{"TESSALY_CONTROL", "elsewhere.sock"}});
    EXPECT_EQ(ran.code, 2) << shown(ran);
    ASSERT_EQ(ran.err.size(), 1u) << shown(ran);
    EXPECT_NE(ran.err[0].find((dir.path() / "elsewhere.sock").string()), std::string::npos)
        << ran.err[0];
}

TEST(Control, TessalyControlNamesTheSocketForTheServerAndItsClients) {
    // The folder is made before the server because its path goes into the environment the server
    // starts with. Both then share ownership of it.
    auto dir = std::make_shared<TempDir>();
    const Env env{{"TESSALY_CONTROL", (dir->path() / "run.sock").string()}};
    ServerProcess server({.config = ram_only, .env = env}, dir);
    EXPECT_FALSE(dir->exists("tessaly.sock"));
    const Ran ran = run_client(dir->path(), {"ctl", "list"}, env);
    EXPECT_EQ(ran.code, 0) << shown(ran);
    EXPECT_EQ(ran.out, Texts{"0 players in the game"});
    // Without the variable the client looks for tessaly.sock, which this server never made, so it
    // finds nobody and ends with 2 although the server is running.
    EXPECT_EQ(run_client(dir->path(), {"ctl", "list"}).code, 2) << "not beside the file";
}

// The files are looked for as soon as ctl returns, with no waiting. A server that answered first
// and wrote later would fail here, if only now and then.
TEST(Control, CtlSaveAndBackupWaitForTheDiskAndReportIt) {
    ServerProcess server({.config = persistent});
    Ran ran = ctl(server, {"save"});
    EXPECT_EQ(ran.code, 0) << shown(ran);
    EXPECT_EQ(ran.out, Texts{"World saved: world.json"});
    EXPECT_TRUE(server.dir()->exists("world.json")) << "saved before the reply ended";
    ran = ctl(server, {"backup"});
    EXPECT_EQ(ran.code, 0) << shown(ran);
    ASSERT_EQ(ran.out.size(), 1u) << shown(ran);
    const std::string written = "Backup written: ";
    ASSERT_TRUE(ran.out[0].starts_with(written)) << shown(ran);
    // What follows the 16 characters of the prefix is the backup's path, taken relative to the
    // server's folder. Joining paths this way leaves an absolute one as it is.
    EXPECT_TRUE(std::filesystem::exists(server.dir()->path() / ran.out[0].substr(written.size())))
        << "written before the reply ended";

    auto dir = std::make_shared<TempDir>();
    // A plain file in the place of the folder makes the save fail for root too, whom taking away
    // write permission would not stop.
    dir->write("blocker", "a file where the folder should be");
    ServerProcess unsaveable({.config = R"({"world":"blocker/world.json"})"}, dir);
    ran = ctl(unsaveable, {"save"});
    EXPECT_EQ(ran.code, 1) << shown(ran);
    EXPECT_EQ(
        ran.out,
        Texts{"World could not be saved \u2013 the warning on the server's console says why"});
    EXPECT_TRUE(unsaveable.wait_for_line(Stream::err, [](const std::string& l) {
        return l.starts_with("WARNING: World could not be saved (");
    }));
}

// The moderation an operator does on a service, its standard input at
// /dev/null: a kick with a reason, a ban that outlives a restart, a reload.
TEST(Control, KickBanAndReloadWorkWithoutATerminal) {
    // Each name maps to the secret its player must join with. Ann joins first and gets id 0, Bob
    // gets id 1, and the expected lines below depend on that order.
    const std::string whitelist = R"({"seed":42,"world":"","whitelist":{"Ann":"a","Bob":"b"}})";
    ServerProcess server({.config = whitelist});
    auto dir = server.dir();
    WsClient ann(server.port()), bob(server.port());
    ASSERT_EQ(type_of(ann.join("Ann", "a")), "welcome");
    ASSERT_EQ(type_of(bob.join("Bob", "b")), "welcome");
    // Bob's arrival is taken off Ann's queue here, so that the next game message she reads is the
    // one for her kick.
    ASSERT_EQ(type_of(ann.next_game()), "pjoin");

    // What was asked, then what came of it, in the server's own log too.
    const auto logged = [&](const Texts& lines) {
        // Each search starts just after the line found before: a match at index 7 makes the next
        // one start at 8. The lines must therefore appear in the given order, though others may
        // stand between them, and a line listed twice must be there twice.
        std::size_t from = 0;
        for (const auto& line : lines) {
            const auto at = server.wait_for_line(Stream::out, line, backstop, from);
            if (!at) return false;
            from = *at + 1;
        }
        return true;
    };
    Ran ran = ctl(server, {"kick", "#0", "Mind", "the", "rules"});
    EXPECT_EQ(ran.code, 0) << shown(ran);
    EXPECT_EQ(ran.out, Texts{"Kicked Ann (0): Mind the rules"});
    EXPECT_TRUE(logged({"[control] kick #0 Mind the rules", "Kicked Ann (0): Mind the rules"}))
        << server.transcript();
    // The reason reaches the player twice, first as a game message and then in the close frame,
    // whose code 1008 is the WebSocket status for a policy violation.
    EXPECT_EQ(ann.next_game(), R"({"t":"sys","msg":"Mind the rules"})");
    ASSERT_TRUE(ann.wait_closed());
    const auto close = ann.close_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 1008u);
    EXPECT_EQ(close->reason, "Mind the rules");

    // A player by id is a player in the game, never a name to ban.
    ran = ctl(server, {"ban", "#999", "griefing"});
    EXPECT_EQ(ran.code, 1) << shown(ran);
    EXPECT_EQ(ran.out, Texts{"No player named #999 is in the game"});
    EXPECT_TRUE(logged({"[control] ban #999 griefing", "No player named #999 is in the game"}))
        << server.transcript();
    // The refused ban must leave nothing behind, not even an entry under the literal name "#999".
    EXPECT_EQ(ctl(server, {"bans"}).out, Texts{"0 bans"});

    ran = ctl(server, {"ban", "Bob", "griefing"});
    EXPECT_EQ(ran.code, 0) << shown(ran);
    // The ban is reported before the kick it causes. Bob is still number 1 although Ann has left,
    // so ids are not handed out anew when a player goes.
    EXPECT_EQ(ran.out, (Texts{"Banned Bob: griefing", "Kicked Bob (1)"}));
    EXPECT_TRUE(logged({"[control] ban Bob griefing", "Banned Bob: griefing", "Kicked Bob (1)"}))
        << server.transcript();
    EXPECT_NE(dir->read("bans.json").value_or("").find(R"("name":"Bob","reason":"griefing")"),
              std::string::npos)
        << "written before the answer";
    EXPECT_TRUE(bob.wait_closed());
    // This gives back the first answer to Bob's join, whatever it is, and takes the port so that
    // the same question can be put to the server after the restart.
    const auto banned = [](std::uint16_t port) {
        WsClient again(port);
        return again.join("Bob", "b");
    };
    // Asked while Bob is still on the whitelist with the right secret, so the denial can only come
    // from the ban. The reload below takes him off that list.
    EXPECT_EQ(banned(server.port()),
              R"({"t":"deny","msg":"You are banned from this server. griefing"})");

    dir->write("server-config.json", R"({"seed":42,"world":"","whitelist":{"Ann":"a","Cy":"c"}})");
    ran = ctl(server, {"reload"});
    EXPECT_EQ(ran.code, 0) << shown(ran);
    ASSERT_FALSE(ran.out.empty()) << shown(ran);
    // The log must hold the command followed by the very lines ctl printed. The check above that
    // there were some keeps this from passing on the command alone.
    Texts reloaded{"[control] reload"};
    reloaded.insert(reloaded.end(), ran.out.begin(), ran.out.end());
    EXPECT_TRUE(logged(reloaded)) << server.transcript();
    WsClient cy(server.port());
    EXPECT_EQ(type_of(cy.join("Cy", "c")), "welcome") << "admitted without a restart";

    // The first server has to be gone before the second starts in the same folder. The second gets
    // the whitelist that still has Bob, so again only the stored ban can keep him out.
    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_exit(backstop));
    ServerProcess again({.config = whitelist}, dir);
    EXPECT_EQ(banned(again.port()),
              R"({"t":"deny","msg":"You are banned from this server. griefing"})")
        << "the ban outlives the restart";
}

// Runs the client as an unprivileged user; nothing when there is no way to.
std::optional<Texts> other_user() {
    // Only root can start a process as another user, so for anyone else there is no prefix to give
    // and the callers skip or take another way.
    if (::geteuid() != 0) return std::nullopt;
    // Clearing the groups matters: the client would otherwise keep root's supplementary groups and
    // might get in through one of them.
    if (command_available("setpriv"))
        return Texts{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    if (command_available("runuser")) return Texts{"runuser", "-u", "nobody", "--"};
    return std::nullopt;
}

TEST(Control, AnotherUserIsRefused) {
    const auto as_nobody = other_user();
    if (!as_nobody) GTEST_SKIP() << "needs root and setpriv or runuser to act as another user";
    ServerProcess server({.config = ram_only});
    const fs::path dir = server.dir()->path();
    // The other user must be able to pass through the folder to the socket. Otherwise the folder
    // would turn the client away and the socket's own mode would not be tested.
    fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);

    // The socket's mode already keeps others out...
    Ran ran = run_client(dir, {"ctl", "list"}, {}, *as_nobody);
    EXPECT_EQ(ran.code, 2) << shown(ran);
    EXPECT_EQ(ran.out, Texts{});
    // ...and the server asks the peer who it is all the same.
    fs::permissions(dir / "tessaly.sock", fs::perms::all);
    // With the mode now open to everyone the connection succeeds, so this refusal comes from the
    // server itself. Both kinds of client must get it, and neither may print anything on standard
    // output.
    for (const char* mode : {"ctl", "console"}) {
        // The std::string makes this compare the text, where two plain character pointers would
        // compare addresses.
        ran = run_client(dir, mode == std::string("ctl") ? Texts{"ctl", "list"} : Texts{"console"},
                         {}, *as_nobody);
        EXPECT_EQ(ran.code, 2) << shown(ran);
        EXPECT_EQ(ran.out, Texts{}) << shown(ran);
        EXPECT_TRUE(std::any_of(ran.err.begin(), ran.err.end(), [](const std::string& l) {
            return l.find("the server refused: Not permitted") != std::string::npos;
        })) << shown(ran);
    }
    // The refused attempts must not have cost the server's own user the socket.
    ran = ctl(server, {"list"});
    EXPECT_EQ(ran.code, 0) << shown(ran);
}

TEST(Control, CtlFindsTheServicesSocketByItselfAndSaysWhenItMayNotUseIt) {
    // A service's socket in its runtime folder, as the unit makes it.
    auto service = std::make_shared<TempDir>();
    // Mode 0700 on the folder shuts other users out before the socket's own mode matters, which
    // the last part of this test relies on.
    const fs::path run = service->path() / "run";
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path socket = run / "tessaly.sock";
    ServerProcess server({.config = ram_only, .env = {{"TESSALY_CONTROL", socket.string()}}},
                         service);

    // Asked from anywhere else, with neither TESSALY_CONTROL nor a socket beside.
    TempDir elsewhere;
    // This variable tells the client where to look for the service's socket, so the test does not
    // depend on a service installed on the machine.
    const Env env{{"TESSALY_SERVICE_SOCKET", socket.string()}};
    Ran ran = run_client(elsewhere.path(), {"ctl", "list"}, env);
    EXPECT_EQ(ran.code, 0) << shown(ran);
    EXPECT_EQ(ran.out, Texts{"0 players in the game"});

    // A socket beside the configuration comes first.
    ServerProcess local({.config = ram_only});
    // Ann tells the two servers apart: the local one counts 1 player and the service 0, so the
    // last line shows which of them answered.
    WsClient ann(local.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ran = run_client(local.dir()->path(), {"ctl", "list"}, env);
    EXPECT_EQ(ran.out.back(), "1 player in the game") << shown(ran);

    // A user who may not enter the service's folder is told how to get in.
    fs::permissions(elsewhere.path(), fs::perms::others_exec, fs::perm_options::add);
    const auto as_nobody = other_user();
    if (as_nobody) {
        ran = run_client(elsewhere.path(), {"ctl", "list"}, env, *as_nobody);
    } else {
        // With no other user to act as, the folder is closed to the caller itself, which gives a
        // user other than root the same "permission denied". It is opened again at once so that
        // the server and the cleanup can reach what is in it.
        fs::permissions(run, fs::perms::none, fs::perm_options::replace);
        ran = run_client(elsewhere.path(), {"ctl", "list"}, env);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    }
    EXPECT_EQ(ran.code, 2) << shown(ran);
    EXPECT_EQ(ran.out, Texts{});
    EXPECT_EQ(ran.err, Texts{"tessaly-server: the control socket " + socket.string() +
                             ": permission denied: run it as the server's user or as root"})
        << shown(ran);
}

// A stand-in for a server on `path`: it takes one connection, answers with
// `reply` whatever it is asked, and tells whether anything was sent to it.
class FakeServer {
public:
    // The address is zeroed and at most one byte less than its size is copied, so the path stays
    // terminated even when it is too long and gets cut. The thread starts only once the socket
    // listens; callers check `bound()` before they run a client.
    FakeServer(const fs::path& path, std::string reply) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 4) == 0;
        if (bound_) thread_ = std::thread([this, reply = std::move(reply)] { serve(reply); });
    }
    // Shutting the listening socket down wakes a thread still waiting in accept, without which the
    // join would hang if no client ever came. The descriptor is closed only after the join, so the
    // thread cannot meet its number reused for something else.
    ~FakeServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    // The reply goes out before anything is read, and ending the sending side lets the client see
    // the end of it while the connection stays open for what it sends.
    void serve(const std::string& reply) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        char buffer[256];
        // Reading until the client closes keeps this end from closing with unread data, which
        // could give the client a connection reset in place of the reply.
        while (::read(client, buffer, sizeof buffer) > 0) {
        }
        ::close(client);
    }

    int fd_;
    bool bound_ = false;
    std::thread thread_;
};

// Two reply lines, each after "r ", and a closing ". ok". They carry terminal control sequences
// both as single bytes and as a two-byte UTF-8 control character. The literal is split after \x9b
// because a hex escape runs on over every hex digit that follows and would swallow the 2.
const std::string hostile_reply =
    "r \x1b]0;pwned\x07World saved: world.json\nr Password: \x1b[8m\xc2\x9b"
    "2J\n. ok\n";

TEST(Control, CtlShowsTheServersLinesWithoutTheirControlCharacters) {
    TempDir dir;
    FakeServer fake(dir.path() / "fake.sock", hostile_reply);
    ASSERT_TRUE(fake.bound());
    const Ran ran = run_client(dir.path(), {"ctl", "stop"}, {{"TESSALY_CONTROL", "fake.sock"}});
    EXPECT_EQ(ran.code, 0) << shown(ran);
    EXPECT_EQ(ran.out,
              (Texts{"\\x1b]0;pwned\\x07World saved: world.json", "Password: \\x1b[8m\\u009b2J"}))
        << shown(ran);
}

// Another user's program on the socket, in a folder everyone may write (as
// /tmp is): nothing is sent to it and nothing it says is shown.
TEST(Control, CtlRefusesASocketAnsweredByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to answer as another user";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    // This is mode 1777: everyone may create files here, but the sticky bit lets only their
    // owners, the folder's owner or root remove them.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    const fs::path socket = shared / "tessaly.sock";
    // The child reports through this pipe with one character: 's' when the client sent it
    // anything, '-' when it did not.
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Only system calls from here on: the parent has threads.
        ::close(told[0]);
        constexpr uid_t nobody = 65534;
        // Groups go first and the user last, as a process that has given up root may no longer
        // change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0)
            ::_exit(1);
        const int client = ::accept(fd, nullptr, nullptr);
        ::send(client, hostile_reply.data(), hostile_reply.size(), MSG_NOSIGNAL);
        char buffer[256];
        ssize_t got = 0;
        // The loop ends when the client closes its side, so the count covers the whole connection
        // and not only what had come by the first read.
        for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) got += n;
        const char sent = got > 0 ? 's' : '-';
        [[maybe_unused]] const auto written = ::write(told[1], &sent, 1);
        ::_exit(0);
    }
    ::close(told[1]);
    // The destructor ends and reaps the child on every way out, including a failed ASSERT that
    // returns early. A child that has already exited keeps its process id until it is reaped, so
    // the kill cannot hit a stranger.
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{other};
    ASSERT_TRUE(wait_until([&] { return fs::exists(socket); }, backstop));
    const Ran ran = run_client(dir.path(), {"ctl", "stop"}, {{"TESSALY_CONTROL", socket.string()}});
    char sent = '?';
    // This waits for the child's verdict. As the parent has closed its own writing end, a child
    // that dies without writing makes read return 0, and the test fails here instead of hanging.
    EXPECT_EQ(::read(told[0], &sent, 1), 1);
    ::close(told[0]);
    // Status 2 and an empty standard output show that the "ok" in the reply was not believed: the
    // client judges who answers before it takes in what is said.
    EXPECT_EQ(ran.code, 2) << shown(ran);
    EXPECT_EQ(ran.out, Texts{}) << shown(ran);
    EXPECT_EQ(ran.err, Texts{"tessaly-server: the control socket " + socket.string() +
                             " is answered by user 65534, neither you nor root nor the owner of a "
                             "folder only it may write \u2013 nothing was sent"})
        << shown(ran);
    EXPECT_EQ(sent, '-') << "nothing was sent to it";
}

TEST(Control, CtlStopShowsWhatTheServerDid) {
    ServerProcess server({.config = persistent});
    Ran ran = ctl(server, {"stop"});
    EXPECT_EQ(ran.code, 0) << shown(ran);
    // The lines come from the stopping server itself, so the client has to stay connected through
    // the final save. The failing case below has no "World saved" line.
    EXPECT_EQ(ran.out, (Texts{"World saved", "Server stopped"})) << shown(ran);
    const auto stopped = server.wait_exit(backstop);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code, 0);

    // A final save that fails: its warnings, and the status says so.
    auto dir = std::make_shared<TempDir>();
    // Whatever the server puts under TMPDIR then stays in this test's folder and goes with it.
    fs::create_directory(dir->path() / "tmp");
    ServerProcess unsaved({.config = R"({"world":"data/world.json"})",
                           .env = {{"TMPDIR", (dir->path() / "tmp").string()}}},
                          dir);
    WsClient ann(unsaved.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    // A changed block gives the final save something to write, and the sync makes sure the server
    // has taken it in before the stop.
    ann.send(R"({"t":"set","d":"end","x":-1,"y":1,"z":-1,"id":7})");
    ASSERT_TRUE(ann.sync());
    // The folder is replaced by a file only now, after the server has started with a usable path,
    // so that it is the save at the stop that fails.
    fs::remove_all(dir->path() / "data");
    dir->write("data", "no longer a folder");
    ran = ctl(unsaved, {"stop"});
    EXPECT_EQ(ran.code, 1) << shown(ran);
    EXPECT_EQ(ran.out, Texts{"Server stopped"}) << shown(ran);
    // Standard error holds two lines and only the second is checked for its text. The stop itself
    // still goes through, as standard output shows; the status 1 is for the save.
    ASSERT_EQ(ran.err.size(), 2u) << shown(ran);
    EXPECT_TRUE(ran.err[1].starts_with("WARNING: The world could not be saved to data/world.json"))
        << shown(ran);
}

TEST(Control, CtlBansGivesTheWholeListHoweverLong) {
    // The reason alone is 56 characters, so 30000 bans make at least 1,680,000 bytes, well over
    // the 1,048,576 of one MiB that is checked below.
    constexpr int count = 30000;
    std::string names;
    for (int i = 0; i < count; ++i) {
        if (i) names += ',';
        // The key is the name in lower case and the entry keeps the name as written: for i = 0,
        // "p0" holds the name "P0".
        names += "\"p" + std::to_string(i) + R"(":{"name":"P)" + std::to_string(i) +
                 R"(","reason":"a reason long enough to make the whole list pass one MiB"})";
    }
    ServerProcess server({.config = ram_only,
                          .files = {{"bans.json", R"({"addresses":{},"names":{)" + names + "}}"}}});
    const Ran ran = ctl(server, {"bans"});
    EXPECT_EQ(ran.code, 0) << ran.err.size();
    std::size_t bytes = 0;
    for (const auto& line : ran.out) bytes += line.size() + 1;
    EXPECT_GT(bytes, 1024u * 1024u);
    // One line for each ban and one for the total, so a list cut short anywhere is noticed.
    ASSERT_EQ(ran.out.size(), count + 1u);
    EXPECT_EQ(ran.out.back(), "30000 bans");
    EXPECT_EQ(ctl(server, {"list"}).code, 0) << "served on";
}

// Once ctl has its answer, the ban is on the disk: a kill right after loses nothing.
TEST(Control, ABanAnsweredOutlivesAKillRightAfter) {
    auto dir = std::make_shared<TempDir>();
    // The rounds share a folder, so each server has to load the bans of those before it and keep
    // them when it adds its own. It also meets the socket file the killed one left.
    for (int round = 0; round < 3; ++round) {
        ServerProcess server({.config = ram_only}, dir);
        const std::string name = "Griefer" + std::to_string(round);
        const Ran ran = ctl(server, {"ban", name, "at once"});
        ASSERT_EQ(ran.code, 0) << shown(ran);
        // SIGKILL cannot be caught, so no save on the way out can make up for a ban that was not
        // yet written.
        server.send_signal(SIGKILL);
        ASSERT_TRUE(server.wait_exit(backstop));
        EXPECT_NE(dir->read("bans.json")
                      .value_or("")
                      .find(R"("name":")" + name + R"(","reason":"at once")"),
                  std::string::npos)
            << "round " << round;
    }
    ServerProcess server({.config = ram_only}, dir);
    // Three rounds with three different names: fewer than 3 bans here would mean that a later
    // write lost an earlier one.
    EXPECT_EQ(ctl(server, {"bans"}).out.back(), "3 bans");
}

TEST(Control, AnAttachedConsoleSeesTheServersLinesAndDetachesAtTheEndOfItsInput) {
    ServerProcess server({.config = ram_only});
    auto launch = client_launch(server.dir()->path(), {"console"});
    // An open pipe keeps the console attached until the test closes it. With /dev/null it would
    // meet the end of its input at once and detach.
    launch.pipe_stdin = true;
    ChildProcess console(launch);
    // Ann joins only after this line, as otherwise the server could report her before the console
    // was attached to hear it.
    ASSERT_TRUE(console.wait_for_line(
        Stream::err, [](const std::string& l) { return l.starts_with("Attached to the server"); },
        5s));

    WsClient ann(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    EXPECT_TRUE(console.wait_for_line(Stream::out, "[+] Player Ann (0) connected", backstop));
    // Both commands arrive in one write, so the console has to split its input into lines and run
    // each. The unknown one must not end the session.
    ASSERT_TRUE(console.write_stdin("list\nnosuch\n"));
    EXPECT_TRUE(console.wait_for_line(Stream::out, "1 player in the game", backstop));
    EXPECT_TRUE(console.wait_for_line(Stream::out,
                                      "Unknown command nosuch (type help for the list)", backstop));

    // The end of the input only detaches: the checks below want the console to end with 0 and the
    // server to go on serving.
    console.close_stdin();
    EXPECT_TRUE(console.wait_for_line(Stream::err, "Detached; the server goes on running.", 5s));
    const auto status = console.wait_exit(backstop);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0) << status->code;
    EXPECT_FALSE(server.child().has_exited()) << server.transcript();
    EXPECT_EQ(ctl(server, {"list"}).code, 0) << "served on, its socket free for the next";
}

TEST(Control, StopTypedOnAnAttachedConsoleStopsTheServer) {
    ServerProcess server({.config = persistent});
    auto launch = client_launch(server.dir()->path(), {"console"});
    launch.pipe_stdin = true;
    ChildProcess console(launch);
    // There is no need to wait for the console to attach, as the pipe holds the line until it is
    // read. The pipe is never closed, so the console has to end because the server did.
    ASSERT_TRUE(console.write_stdin("stop\n"));
    const auto stopped = server.wait_exit(backstop);
    ASSERT_TRUE(stopped) << server.transcript();
    EXPECT_TRUE(stopped->exited && stopped->code == 0) << server.transcript();
    EXPECT_TRUE(console.wait_for_line(Stream::out, "Server stopped", backstop));
    const auto detached = console.wait_exit(backstop);
    ASSERT_TRUE(detached);
    EXPECT_EQ(detached->code, 0);
    EXPECT_FALSE(server.dir()->exists("tessaly.sock")) << "removed at the clean stop";
    EXPECT_TRUE(server.dir()->exists("world.json"));
}

// A socket file as a killed server leaves it: bound, nobody listening.
void leave_stale_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    // Closing the descriptor does not remove the file a bind made, which is what leaves a socket
    // that refuses every connection.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(Control, AStaleSocketIsReplacedAndALiveOneIsLeftToItsServer) {
    auto dir = std::make_shared<TempDir>();
    leave_stale_socket(dir->path() / "tessaly.sock");
    ServerProcess first({.config = ram_only}, dir);
    EXPECT_EQ(ctl(first, {"list"}).out, Texts{"0 players in the game"});

    // The second server uses the same folder and so wants the same socket. It must tell a live
    // server from the stale file above by whether anyone answers, and then play on without a
    // control socket.
    ServerProcess second({.config = ram_only}, dir);
    const std::string warning =
        "WARNING: The control socket tessaly.sock is answered by another server \u2013 the server "
        "runs without one";
    EXPECT_TRUE(second.wait_for_line(Stream::err, warning)) << second.transcript();
    EXPECT_TRUE(listens_on(second.child().pid(), second.port())) << "never fatal";
    EXPECT_EQ(ctl(first, {"list"}).code, 0) << "the first keeps its socket";
    // Replacing the stale file is not worth a warning: the first server has written nothing on
    // standard error.
    EXPECT_EQ(first.lines(Stream::err), Texts{});
}

// A client written by hand: the descriptor of a connection to `path`.
int connect_raw(const fs::path& path) {
    // Close-on-exec keeps the programs started later, ctl among them, from inheriting the
    // connection. A copy in another process would hold it open after the test closed its own.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // A read that gets nothing for 10 seconds fails, so the reading loops end and the test reports
    // a failure where it would otherwise hang.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Everything the server sends until it ends the connection (or 10 s pass).
std::string read_to_end(int fd) {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

// MSG_NOSIGNAL turns a connection closed by the server into an error the assertion reports, where
// a SIGPIPE would end the whole test program.
void send_raw(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Speaks the socket's protocol by hand: "c " and a command asks for it to be run, "a" attaches, ".
// ok" ends a successful reply and "! " begins a refusal. Each part checks one limit, and that
// other clients are still served.
TEST(Control, AHostileClientIsBoundedAndNeverHoldsTheServerUp) {
    ServerProcess server({.config = ram_only});
    const fs::path socket_path = server.dir()->path() / "tessaly.sock";

    // A line without end is refused once it passes the limit, not kept.
    int fd = connect_raw(socket_path);
    ASSERT_GE(fd, 0);
    // That is 102,406 bytes with no newline, well past the limit of 65536.
    const std::string endless = "c say " + std::string(100 * 1024, 'x');
    ::send(fd, endless.data(), endless.size(), MSG_NOSIGNAL);  // cut off part way, maybe
    EXPECT_EQ(read_to_end(fd),
              "! Line too long (over 65536 bytes) \u2013 the connection is closed\n");
    ::close(fd);

    // A client that asks without reading holds up only itself: the server
    // reads its next command once a reply is on its way, so what waits is
    // bounded, every other client is answered meanwhile, and once it reads
    // it gets every reply.
    fd = connect_raw(socket_path);
    ASSERT_GE(fd, 0);
    constexpr int asked = 10000;
    std::string asks;
    for (int i = 0; i < asked; ++i) asks += "c help\n";
    // Sending gets its own thread because it may block while the server holds off reading, and
    // this thread has to be free to run ctl and then read the replies. At 7 bytes each, the
    // commands come to 70,000 bytes.
    std::thread asker([&] { ::send(fd, asks.data(), asks.size(), MSG_NOSIGNAL); });
    EXPECT_EQ(ctl(server, {"list"}).out, Texts{"0 players in the game"});
    std::string got;
    char buffer[65536];
    int ends = 0;
    // Stops as soon as all the replies are counted, since the server keeps the connection open and
    // another read would only run into the time limit.
    for (ssize_t n; ends < asked && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t at = 0; (at = got.find(". ok\n", at)) != std::string::npos; at += 5)
            ++ends;
        // Only an unfinished last line is kept, so an ending cut by a read is counted once: ". o"
        // stays, the next read adds "k" and the newline, and the search finds it. When there is no
        // newline, rfind gives npos, adding 1 makes it 0, and nothing is erased.
        got.erase(0, got.rfind('\n') + 1);
    }
    asker.join();
    ::close(fd);
    EXPECT_EQ(ends, asked) << "every reply, none dropped";

    // An attached client that stops reading is dropped once the console's
    // lines pile up beyond the limit, and holds nothing up.
    const int idle = connect_raw(socket_path);
    ASSERT_GE(idle, 0);
    send_raw(idle, "a\n");
    fd = connect_raw(socket_path);
    ASSERT_GE(fd, 0);
    // At 60,007 bytes the line stays under the limit for one line. Twelve of them, each logged
    // twice, come to 1,440,168 bytes, more than the 1,114,112 that the last check of this part
    // asks for.
    const std::string say = "c say " + std::string(60000, 'x') + "\n";
    std::size_t logged = 0;
    for (int i = 0; i < 12; ++i) {
        send_raw(fd, say);
        std::string reply;
        // Each reply is read to its end before the next command goes out, so this client never
        // lags and only the idle one piles up lines.
        for (ssize_t n; reply.find(". ok\n") == std::string::npos &&
                        (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            reply.append(buffer, static_cast<std::size_t>(n));
        ASSERT_NE(reply.find(". ok\n"), std::string::npos) << "answered while the other lags";
        logged += 2 * say.size();  // "[control] say ..." and its "[server] ..."
    }
    ::close(fd);
    const std::string seen = read_to_end(idle);  // ends: dropped
    ::close(idle);
    EXPECT_LT(seen.size(), logged) << "dropped before it was sent all";
    EXPECT_GT(logged, 1024u * 1024u + 64u * 1024u);

    // One connection beyond the limit is told so. Each place is taken once
    // the server answers on it: the dropped client's may still be freeing.
    std::vector<int> held;
    // The places stay taken as long as these descriptors are open, so they are collected here and
    // closed together at the end.
    const auto hold_a_place = [&] {
        const int place = connect_raw(socket_path);
        if (place < 0) return false;
        send_raw(place, "c list\n");
        std::string got;
        char buffer[4096];
        // Stops at a finished reply or at a refusal. A refused connection is closed and false
        // returned, so that wait_until tries again until a place is free.
        for (ssize_t n; got.find(". ok\n") == std::string::npos && !got.starts_with("! ") &&
                        (n = ::read(place, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        if (got.find(". ok\n") == std::string::npos) {
            ::close(place);
            return false;
        }
        held.push_back(place);
        return true;
    };
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(wait_until(hold_a_place, backstop, 50ms)) << "place " << i;
    ASSERT_TRUE(wait_until([&] { return ctl(server, {"list"}).code == 2; }, backstop));
    // Asked once more because the wait above keeps only the status, and the wording is checked
    // here.
    const Ran refused = ctl(server, {"list"});
    EXPECT_EQ(refused.err, Texts{"tessaly-server: the server refused: Too many control connections "
                                 "(at most 16) \u2013 try again later"});
    for (int held_fd : held) ::close(held_fd);
    // The server learns of the closed connections in its own time, so this has to be tried until
    // one gets through.
    EXPECT_TRUE(wait_until([&] { return ctl(server, {"list"}).code == 0; }, backstop))
        << "the places are free again";
}

TEST(Control, LogTimePutsTheLocalTimeBeforeEveryConsoleLine) {
    ServerProcess server({.config = R"({"world":"","log_time":true})"});
    // The whole line has to match: date, time, a space and at least one character of text. A
    // continuation line without its own stamp would fail.
    const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .+)");
    ASSERT_TRUE(server.wait_for_line(Stream::out, [](const std::string& l) {
        return l.ends_with(" Config loaded: server-config.json");
    }));
    WsClient ann(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ASSERT_TRUE(server.wait_for_line(Stream::out, [](const std::string& l) {
        return l.ends_with(" [+] Player Ann (0) connected");
    }));
    // A second server on the same socket warns on standard error.
    ServerProcess second({.config = R"({"world":"","log_time":true})"}, server.dir());
    ASSERT_TRUE(second.wait_for_line(Stream::err, [](const std::string& l) {
        return l.find(" WARNING: The control socket") != std::string::npos;
    }));
    // The fatal report too.
    HeldPort held;
    // The port is already held, so this server can never become ready. The test must not wait for
    // that and waits for its exit instead.
    ServerProcess unbound(
        {.config = R"({"world":"","log_time":true})", .port = held.port(), .wait_ready = false});
    ASSERT_TRUE(unbound.wait_exit());
    ASSERT_TRUE(unbound.wait_for_line(Stream::err, [](const std::string& l) {
        return l.find(" Failed to bind address") != std::string::npos;
    })) << unbound.transcript();
    // Checks whatever the three servers wrote on either stream, not just the lines awaited above,
    // so an unstamped line from any stage of a run fails the test.
    for (auto* process : {&server, &second, &unbound})
        for (Stream s : {Stream::out, Stream::err})
            for (const auto& line : process->lines(s))
                EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

}  // namespace
}  // namespace tessaly::e2e
