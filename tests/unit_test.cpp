// The pure parts: line and reply reading, numbers and addresses, the page list, the
// text-mode reading, the templating and the form's buffers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "ftp/data_address.h"
#include "ftp/leading_number.h"
#include "ftp/line_channel.h"
#include "ftp/reply_assembler.h"
#include "installer/form.h"
#include "installer/page_list.h"
#include "installer/run_directory.h"
#include "installer/server_address.h"
#include "installer/session.h"
#include "installer/shared_state.h"
#include "installer/templating.h"
#include "installer/text_file.h"
#include "tests/support/support.h"

namespace klv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Hands out its pieces one read at a time; "FAIL" is a failing read.
struct Pieces : ftp::ByteSource {
    explicit Pieces(std::vector<std::string> list) : pieces(std::move(list)) {}
    long Read(char* buffer, std::size_t size) override {
        if (next == pieces.size() || pieces[next] == "FAIL") {
            return next == pieces.size() ? 0 : (++next, -1);
        }
        const std::size_t taken = pieces[next].copy(buffer, size);
        pieces[next].erase(0, taken);
        next += pieces[next].empty() ? 1 : 0;
        return static_cast<long>(taken);
    }
    std::vector<std::string> pieces;
    std::size_t next = 0;
};

// Every line the reader makes of `pieces`, with "<failed>" for a failed read.
std::vector<std::string> LinesOf(std::vector<std::string> pieces) {
    Pieces source(std::move(pieces));
    ftp::LineReader reader(source);
    std::vector<std::string> lines;
    for (std::string line;;) {
        const ftp::LineStatus status = reader.ReadLine(line);
        if (status == ftp::LineStatus::EndOfStream || lines.size() > 10) {
            return lines;
        }
        lines.push_back(status == ftp::LineStatus::Line ? line : "<failed>");
    }
}

TEST(LineReader, SplitsAtLfDropsTheCrBeforeItAndBoundsTheLength) {
    const std::string longest(ftp::kMaxLineLength, 'x');
    EXPECT_THAT(LinesOf({"220 one\r\n230 two\n\n331 th", "ree\r", "\na\rb\r\r\n220 Hel"}),
                ElementsAre("220 one", "230 two", "", "331 three", "a\rb\r", "220 Hel"));
    EXPECT_THAT(LinesOf({"2", "2", "0", "\r", "\n"}), ElementsAre("220"));
    EXPECT_THAT(LinesOf({"220 a\r\n", "FAIL"}), ElementsAre("220 a", "<failed>"));
    EXPECT_THAT(LinesOf({longest + "\r\n" + longest + "\n"}), ElementsAre(longest, longest));
    EXPECT_THAT(LinesOf({longest + "y\r\n220 after\r\n"}), ElementsAre("<failed>", "220 after"));
    EXPECT_THAT(LinesOf({std::string(4 * ftp::kMaxLineLength, 'z'), "\n221 bye\n"}),
                ElementsAre("<failed>", "221 bye"));
    EXPECT_THAT(LinesOf({longest + "y"}), ElementsAre("<failed>"));
}

// How many of `lines` one reply takes (all of them and one more if it never ends).
std::size_t LinesTaken(const std::vector<std::string>& lines) {
    ftp::ReplyAssembler reply;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (reply.Add(lines[i])) {
            EXPECT_TRUE(reply.complete());
            return i + 1;
        }
    }
    return lines.size() + 1;
}

TEST(ReplyAssembler, ABlockEndsAtTheLineStartingWithItsNumberAndABlank) {
    EXPECT_EQ(LinesTaken({"220 ready", "x"}), 1u);
    for (const char* first : {"22", "230", "", "-", "230x", "2300-"}) {
        EXPECT_EQ(LinesTaken({first, "x"}), 1u) << first;
    }
    EXPECT_EQ(LinesTaken({"230-Welcome", "230", "230-more", "231 x", "", "230 ", "after"}), 6u);
    EXPECT_EQ(LinesTaken({"023-x", "+23 done"}), 2u);  // numbers compared as read
    EXPECT_EQ(LinesTaken({"230-x", " 230 y", "230 z"}), 3u);
    EXPECT_EQ(LinesTaken({"230-a", "b", "231 d"}), 4u);
    EXPECT_EQ(ftp::ReplyClass("220 ready"), 2);
}

TEST(LeadingNumber, ReadsLikeStrtolAndSaturates) {
    for (const char* text :
         {"227 Entering", " \t\n+42x", "-17", "\v\f\r9", "x1", "", "-", "99999999999999999999",
          "-99999999999999999999", "-9223372036854775808", "9223372036854775808"}) {
        EXPECT_EQ(ftp::LeadingNumber(text), std::strtol(text, nullptr, 10)) << text;
    }
    EXPECT_EQ(ftp::LeadingNumber(std::string_view("12345", 2)), 12);  // to the view's end
}

TEST(DataAddress, PasvRepliesPortArgumentsAndDialablePorts) {
    const auto pasv = ftp::ParsePasvReply("227 Entering Passive Mode (127,0,0,1,4,1). (9,9)");
    ASSERT_TRUE(pasv);
    EXPECT_EQ(pasv->host, "127.0.0.1");
    EXPECT_EQ(pasv->port, 4 * 256 + 1);
    EXPECT_EQ(ftp::ParsePasvReply("227 (1, 2,x3,4,+1,-1)")->port, 255);
    EXPECT_FALSE(ftp::ParsePasvReply("227 Entering Passive Mode 127,0,0,1,4,1"));
    EXPECT_EQ(ftp::PortArgument("192.168.1.20", 4 * 256 + 210), "192,168,1,20,4,210");
    EXPECT_TRUE(ftp::IsDialablePort(1));
    EXPECT_TRUE(ftp::IsDialablePort(65535));
    EXPECT_FALSE(ftp::IsDialablePort(0));
    EXPECT_FALSE(ftp::IsDialablePort(65536));
    EXPECT_EQ(ftp::ParseEpsvReply("229 Entering Extended Passive Mode (|||6446|)"), 6446);
    EXPECT_EQ(ftp::ParseEpsvReply("229 (!!!21!) (|||9|)"), 21);
    for (const char* bad : {"229 (|||6446!)", "229 (||6446|)", "229 (|||x|)", "229 (|||)",
                            "229 (1116441)", "229 |||6446|", "229 (|||-1|)"}) {
        EXPECT_FALSE(ftp::ParseEpsvReply(bad)) << bad;
    }
    EXPECT_EQ(ftp::EprtArgument(AF_INET6, "2001:db8::1", 5282), "|2|2001:db8::1|5282|");
    EXPECT_EQ(ftp::EprtArgument(AF_INET, "192.0.2.7", 80), "|1|192.0.2.7|80|");
}

// "Server" as typed, and what it reads as with 21 configured: "scheme host port" ("=" before
// a port given), or what the refusal names. No refusal repeats what precedes an "@".
// clang-format off
const std::pair<const char*, const char*> kServers[] = {
    {"ftp.example.org", "0 ftp.example.org 21"}, {" FTP.Example.org./\t", "0 FTP.Example.org. 21"},
    {"ftp.example.org:2121", "0 ftp.example.org =2121"}, {"192.0.2.7:021", "0 192.0.2.7 =21"},
    {"2001:db8::1", "0 2001:db8::1 21"}, {"[2001:DB8::1]/", "0 2001:DB8::1 21"},
    {"[::1]:2121", "0 ::1 =2121"}, {"ftp://h_1.example", "0 h_1.example 21"},
    {"FTPS://host", "1 host 990"}, {"ftps://host:21", "1 host =21"}, {"sftp://[::1]/", "2 ::1 22"},
    {"Bücher.example", "0 Bücher.example 21"}, {"", "0  21"},
    {"host/www", "path (\"/www\")"}, {"ftp://host/www/", "path"}, {"host//", "path"},
    {"ann@host", "user name"}, {"ftp://ann:s3cret@host/x", "user name"},
    {"http://host", "\"http://\""}, {"ann:s3cret@host://x", "unknown scheme"},
    {"host:0", "port \"0\""}, {"host:65536", "port"}, {"host:", "no port"}, {"host:21a", "port"},
    {"[::1]:99999", "port"}, {"host:123456", "port"}, {"fe80::1%eth0", "zone (\"%eth0\")"},
    {"[fe80::1%25eth0]:21", "zone"}, {"[::1", "without"}, {"[::1]x", "after"},
    {"[host]", "not an IPv6"}, {"1:2:3", "not an IPv6"}, {"a b", "neither"}, {"a..b", "neither"},
    {".a", "neither"}, {"h?x", "neither"}, {"ftp://", "no server"}, {":21", "no server"}};
// clang-format on

TEST(ServerAddress, ReadsSchemesHostsAndPortsAndNamesWhatIsWrong) {
    for (const auto& [text, expected] : kServers) {
        const ParsedServer parsed = ParseServer(text, 21);
        if (const auto* address = std::get_if<ServerAddress>(&parsed)) {
            EXPECT_EQ(std::to_string(static_cast<int>(address->scheme)) + " " + address->host +
                          " " + (address->portGiven ? "=" : "") + std::to_string(address->port),
                      expected)
                << text;
        } else {
            EXPECT_THAT(std::get<ServerRefusal>(parsed).text, ::testing::HasSubstr(expected))
                << text;
            EXPECT_THAT(std::get<ServerRefusal>(parsed).text,
                        ::testing::Not(::testing::HasSubstr("s3cret")));
        }
    }
    EXPECT_EQ(ServerFieldRefusal("ftp://[::1]:2121", 21), "");
    EXPECT_EQ(ServerFieldRefusal("sftp://host", 21), "");
}

// Every spelling of a host and port, and the one key it is remembered by; keys stored
// before (the host as typed, ":port" unless 21) are moved to it.
TEST(HostKey, EverySpellingOfAHostIsOneKey) {
    // clang-format off
    const std::tuple<const char*, unsigned, const char*> keys[] = {
        {"FTP.Example.ORG.", 21, "ftp.example.org:21"}, {"2001:DB8:0:0::1", 21, "[2001:db8::1]:21"},
        {"ftp.example.org", 2121, "ftp.example.org:2121"}, {"127.1", 21, "127.0.0.1:21"},
        {"2001:db8:0:1:0:0:0:1", 21, "[2001:db8:0:1::1]:21"}, {"[::1]", 990, "[::1]:990"},
        {"0x7F.0.0.1", 21, "127.0.0.1:21"}, {"Bücher.Example", 22, "bücher.example:22"},
        {"dead.beef", 21, "dead.beef:21"}};
    // clang-format on
    for (const auto& [host, port, key] : keys) {
        EXPECT_EQ(HostKey(host, port), key) << host;
        EXPECT_EQ(RekeyStoredHost(key), key);
    }
    for (const auto& [stored, key] : {std::pair{"FTP.Example.ORG", "ftp.example.org:21"},
                                      {"Example.org:2121", "example.org:2121"},
                                      {"ftp.example.org/x", "ftp.example.org/x"},
                                      {"ftps://a", "ftps://a"}}) {
        EXPECT_EQ(RekeyStoredHost(stored), key);
    }
}

TEST(PageList, OneNamePerLineFeedAsTheyStand) {
    EXPECT_THAT(ListedNames("a.html\n page.html \n\nc.txt"),
                ElementsAre("a.html", " page.html ", ""));
    EXPECT_THAT(ListedNames("no line feed"), IsEmpty());
    // The two images, weblog.txt and weblogex.txt go up as the workflow test shows; a name
    // that only looks like one of them is an ordinary page.
    for (const char* name : {"logo.jpg", "KLV.JPG", "klv.jpg ", "Weblog.txt", " weblogex.txt"}) {
        const PagePlan plan = PlanFor(name);
        EXPECT_EQ(plan.remoteName, name);
        EXPECT_FALSE(plan.binary || plan.fillBlogValues) << name;
    }
}

std::string Decoded(const std::vector<std::string>& blocks) {
    TextModeDecoder decoder;
    std::string text;
    for (const std::string& block : blocks) {
        if (!decoder.Feed(block, text)) {
            break;
        }
    }
    decoder.Finish(text);
    return text;
}

TEST(TextMode, CrLfIsLfALoneCrStaysAndCtrlZEndsTheText) {
    EXPECT_EQ(Decoded({"a\r\nb\rc\r\r\n\xff\r"}), "a\nb\rc\r\n\xff\r");
    EXPECT_EQ(Decoded({"a\r", "\nb\r", "", "x"}), "a\nb\rx");
    EXPECT_EQ(Decoded({"a\r", "\x1A\nb", "c"}), "a\r");
    testing::Scratch scratch;
    std::string text = "stale";
    EXPECT_FALSE(ReadTextFile(scratch / "missing", text));
    EXPECT_EQ(text, "");
    testing::WriteFile(scratch / "f", std::string(kTextReadBlockSize - 1, 'x') + "\r\n\x1Ay");
    ASSERT_TRUE(ReadTextFile(scratch / "f", text));
    EXPECT_EQ(text, std::string(kTextReadBlockSize - 1, 'x') + "\n");
    std::filesystem::create_symlink(scratch / "f", scratch / "link");
    RewriteTextFile(scratch / "link", "new");
    EXPECT_EQ(testing::ReadFile(scratch / "link"), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(scratch / "link"));
    EXPECT_EQ(testing::ReadFile(scratch / "f").size(), kTextReadBlockSize + 3);
    RewriteTextFile(scratch / "one", "1");  // the last byte is written too
    EXPECT_EQ(testing::ReadFile(scratch / "one"), "1");
    RewriteTextFile(scratch / "no/such", "x");
    EXPECT_FALSE(std::filesystem::exists(scratch / "no"));
}

TEST(Templating, ReplacesEveryPlaceholderInOrderWithCrLfLineEnds) {
    std::string text = "aXXaXXXb";
    ReplaceAll(text, "XX", "X");
    ReplaceAll(text, "", "never");
    EXPECT_EQ(text, "aXaXXb");
    EXPECT_EQ(EscapedEmail("a@b@c"), "a\\@b\\@c");

    FormData data;
    data.mainEmail = "me#price#@example.org";
    data.payPalEmail = "p@q";
    data.httpCgiPath = "http://user@host/cgi-bin";
    data.cgiPath = "not/a/value";
    data.adPrice = "#email#5\n00";
    data.adUrl = BuildAdUrl("http://hop.clickbank.net/", "nick");
    data.adTitle = kAdTitle;
    data.adDescription = "d";
    EXPECT_EQ(FillTemplateText("#email#|#emailpp#|#emailsp#|#klvpath#\n#price#|#ad-url#|"
                               "#ad-title#|#ad-description#|#PRICE#|a\rb\n",
                               data),
              "me#email#5\r\n00\\@example.org|p\\@q||http://user@host/cgi-bin\r\n#email#5\r\n00|"
              "http://hop.clickbank.net/?nick/tamrixo|" +
                  std::string(kAdTitle) + "|d|#PRICE#|a\rb\r\n");

    testing::Scratch scratch;
    testing::WriteFile(scratch / "t", "line\n#emailpp#\x1A#email#");
    ASSERT_EQ(FillScriptTemplate(scratch / "t", data).outcome, Filling::Filled);
    EXPECT_EQ(testing::ReadFile(scratch / "t"), "line\r\np\\@q");
    EXPECT_EQ(FillScriptTemplate(scratch / "missing", data).outcome, Filling::TemplateUnreadable);
    EXPECT_FALSE(std::filesystem::exists(scratch / "missing"));
    const std::string url = BuildAdUrl("http://hop.clickbank.net/", std::string(300, 'n'));
    EXPECT_EQ(url.size(), 255u);
    EXPECT_TRUE(url.ends_with("n/tamrixo"));
}

// XDG_RUNTIME_DIR and XDG_CACHE_HOME under a scratch directory ("" unsets one), HOME its
// "home"; where the run's directory is made ("" where none may be).
TEST(RunDirectory, PrivateFreshAndRemovedWithTheWorkingFiles) {
    const char* rows[][3] = {
        {"run", "cache", "run"}, {"no-such-dir", "", "home/.cache"}, {"", "file", ""}};
    const std::string home = std::getenv("HOME");
    for (const auto& [runtime, cache, parent] : rows) {
        const testing::Scratch scratch;
        fs::create_directories(scratch.path / "run"), fs::create_directories(scratch.path / "home");
        testing::WriteFile(scratch / "file", "x");
        for (auto [name, value] :
             {std::pair{"XDG_RUNTIME_DIR", runtime}, {"XDG_CACHE_HOME", cache}, {"HOME", "home"}}) {
            *value ? ::setenv(name, (scratch / value).c_str(), 1) : ::unsetenv(name);
        }
        std::string failure;
        std::optional<RunDirectory> made = RunDirectory::Make(failure);
        const std::optional<RunDirectory> another = RunDirectory::Make(failure);
        ::unsetenv("XDG_RUNTIME_DIR"), ::unsetenv("XDG_CACHE_HOME"),
            ::setenv("HOME", home.c_str(), 1);
        ASSERT_EQ(made.has_value(), *parent != '\0') << failure;
        if (!made) {
            EXPECT_THAT(failure, ::testing::HasSubstr(scratch / "file"));  // and nowhere else
            continue;
        }
        const fs::path path = made->path();
        EXPECT_EQ(path.parent_path(), scratch.path / parent);
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
        EXPECT_NE(another->path(), made->path());  // two programs never share one
        testing::WriteFile(path / "klv.txt", "x");
        made.reset();
        EXPECT_FALSE(fs::exists(path));
    }
}

// A run in a child process, holding its directory until the child is killed; its path.
std::string RunInAChild(pid_t& child) {
    int ends[2] = {-1, -1};
    (void)::pipe2(ends, O_CLOEXEC);
    UniqueFd in(ends[0]), out(ends[1]);
    if ((child = ::fork()) == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string failure;
        const std::optional<RunDirectory> run = RunDirectory::Make(failure);
        const std::string path = (run ? run->path() : failure) + "\n";
        (void)!::write(out.get(), path.data(), path.size());
        ::pause();
        ::_exit(0);
    }
    out.reset();
    std::string path;
    for (char c = 0; ::read(in.get(), &c, 1) == 1 && c != '\n';) {
        path += c;
    }
    return path;
}

TEST(RunDirectory, AStartRemovesWhatEndedRunsLeftInBothPlacesAndNothingElse) {
    const testing::Scratch scratch;
    const fs::path run = scratch.path / "run", cache = scratch.path / "cache";
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1), ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    fs::create_directories(run);
    pid_t killed = -1, live = -1;
    const std::string left = RunInAChild(killed), living = RunInAChild(live);
    ASSERT_TRUE(fs::is_directory(left) && fs::is_directory(living)) << left << living;
    // Look-alikes: a name too short, a stranger's file, mode 0755, a symlink.
    const fs::path stays[] = {run / "klv-abc", run / "klv-Other1", run / "klv-Open01",
                              scratch.path / "target", living};
    for (const fs::path& directory :
         {fs::path(left), cache / "klv-Left01", stays[0], stays[1], stays[2], stays[3], stays[4]}) {
        fs::create_directories(directory);
        fs::permissions(directory, fs::perms(directory == stays[2] ? 0755 : 0700));
        testing::WriteFile(directory / "temp.txt", "password");
    }
    testing::WriteFile(run / "klv-Other1/notes", "mine");
    fs::create_directory_symlink(scratch.path / "target", run / "klv-Link01");
    ::kill(killed, SIGKILL), ::waitpid(killed, nullptr, 0);
    std::string failure;
    const std::optional<RunDirectory> next = RunDirectory::Make(failure);
    EXPECT_FALSE(fs::exists(left) || fs::exists(cache / "klv-Left01"));
    for (const fs::path& directory : stays) {
        EXPECT_TRUE(fs::exists(directory / "temp.txt")) << directory;
    }
    EXPECT_TRUE(fs::is_symlink(run / "klv-Link01"));
    ::kill(live, SIGKILL), ::waitpid(live, nullptr, 0);
    const std::optional<RunDirectory> after = RunDirectory::Make(failure);
    ::unsetenv("XDG_RUNTIME_DIR"), ::unsetenv("XDG_CACHE_HOME");
    EXPECT_FALSE(fs::exists(living));
    EXPECT_TRUE(next && after && fs::exists(next->path()));
}

}  // namespace
}  // namespace klv
