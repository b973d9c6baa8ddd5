// The pure parts: line and reply reading, numbers and addresses, the page list, the
// text-mode reading, the templating and the form's buffers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "ftp/data_address.h"
#include "ftp/leading_number.h"
#include "ftp/line_channel.h"
#include "ftp/listing.h"
#include "ftp/reply_assembler.h"
#include "installer/config.h"
#include "installer/form.h"
#include "installer/page_board.h"
#include "installer/page_list.h"
#include "installer/run_directory.h"
#include "installer/server_address.h"
#include "installer/session.h"
#include "installer/shared_state.h"
#include "installer/templating.h"
#include "installer/text_file.h"
#include "installer/upload_record.h"
#include "installer/workflows.h"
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
    EXPECT_EQ(ftp::ParseEpsvReply("229 (|||1024|)"), 1024);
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

// Pages go to the sessions in list order; a page comes back once, and only while another
// session works; a page finishes once; when the last session ends, what is left fails.
TEST(PageBoard, HandsOutPagesInListOrderAndFinishesEachOnce) {
    PageBoard board(5, 2);
    board.Fetched(1), board.Fetched(0);
    EXPECT_EQ(board.Take(), 0u);
    EXPECT_EQ(board.Take(), 1u);
    EXPECT_TRUE(board.GiveBack(1));
    board.Failed(2, "HTTP 404 Not Found"), board.Fetched(3);
    EXPECT_EQ(board.Take(1), 3u);  // the one who gave it back leaves it to the other
    EXPECT_EQ(board.Take(), 1u);
    EXPECT_FALSE(board.GiveBack(1));  // once only
    board.Landed(0), board.Failed(1, "550 no"), board.Landed(3);
    board.Failed(3, "later");  // finished already
    board.SessionEnded("gone");
    board.Fetched(4);
    EXPECT_EQ(board.Take(), 4u);
    EXPECT_FALSE(board.GiveBack(4));  // no other session left to take it
    board.Announce("Uploading e");
    board.SessionEnded("the connection to the server was lost");
    const PageBoard::News news = board.AwaitNews(std::chrono::milliseconds(0));
    EXPECT_EQ(news.status, "Uploading e");
    EXPECT_TRUE(news.allFinished);
    const PageBoard::Tally tally = board.Count();
    EXPECT_EQ(tally.finished, 5u);
    EXPECT_THAT(tally.failures,
                ::testing::ElementsAre(std::nullopt, "550 no", "HTTP 404 Not Found", std::nullopt,
                                       "the connection to the server was lost"));
    EXPECT_EQ(board.Take(), std::nullopt);
}

TEST(Settings, ConnectionsAreClampedAndAnythingElseIsTheDefault) {
    const std::pair<const char*, unsigned> rows[] = {{"1", 1},
                                                     {"8", 8},
                                                     {"0", 1},
                                                     {"-4", 1},
                                                     {"9", 8},
                                                     {"99999999999999999999", 8},
                                                     {"-99999999999999999999", 1},
                                                     {"", 3},
                                                     {"two", 3},
                                                     {"2.5", 3},
                                                     {" 2", 3}};
    for (const auto& [text, count] : rows) {
        EXPECT_EQ(ConnectionsSetting(text), count) << text;
    }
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
    testing::WriteFile(fs::path(left) / PageWorkingFile(12), "blog password");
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

// A line of a listing as each server wrote it (MLSD or LIST), and the file read from it;
// none for what is skipped.
struct ListingLine {
    const char* name;
    bool mlsd;
    std::string line;
    std::optional<ftp::ListedFile> file{};
};
#define PROFTPD_FACTS ";unique=FE00UA80566;UNIX.group=1000;UNIX.mode=0644;UNIX.owner=1000;"
// clang-format off
const ListingLine kListingLines[] = {
    {"PyftpdlibMlsd", true, "modify=20261207203801;perm=radfwMT;size=14;type=file;"
     "unique=fe00ga80212; page one.html", {{"page one.html", 14, "20261207203801"}}},
    {"PyftpdlibMlsdDirectory", true, "modify=20261207203801;perm=eldfmMTcp;size=4096;type=dir;"
     "unique=fe00ga80201; sub dir"},
    {"ProftpdMlsdBlanksAroundTheName", true, "modify=20200101120000;perm=adfrw;size=1000;type=file"
     PROFTPD_FACTS "  two  blanks ", {{" two  blanks ", 1000, "20200101120000"}}},
    {"ProftpdMlsdLink", true, "modify=20261207203805;perm=adfrw;size=13;type=OS.unix=symlink"
     PROFTPD_FACTS " link"},
    {"ProftpdMlsdThisDirectory", true, "modify=20261207203805;perm=flcdmpe;type=cdir"
     PROFTPD_FACTS " ."},
    {"PureftpdMlsd", true, "type=file;size=1000;modify=20261207203807;UNIX.mode=0644;UNIX.uid=1000;"
     "UNIX.gid=1000;unique=fe00ga8057e; b.jpg", {{"b.jpg", 1000, "20261207203807"}}},
    {"PureftpdMlsdLink", true, "type=OS.unix=slink:;size=13;modify=20261207203807;unique=f; link"},
    {"MlsdFactsInCapitals", true, "Type=FILE;Size=5;MODIFY=20240101000000; a", {{"a", 5,
     "20240101000000"}}},
    {"MlsdWithoutSize", true, "type=file;modify=20240101000000; a"},
    {"MlsdSizeNotANumber", true, "type=file;size=12a;modify=20240101000000; a"},
    {"MlsdWithoutType", true, "size=5;modify=20240101000000; a"},
    {"MlsdWithoutName", true, "type=file;size=5;"},
    {"VsftpdList", false, "-rw-r--r--    1 1000     1000           14 Dec 07 20:38 page one.html",
     {{"page one.html", 14, "Dec 07 20:38"}}},
    {"VsftpdListYear", false, "-rw-r--r--    1 1000     1000         1000 Jan 01  2020  two  blanks ",
     {{" two  blanks ", 1000, "Jan 01 2020"}}},
    {"VsftpdListLink", false, "lrwxrwxrwx    1 1000     1000           13 Dec 07 20:38 link -> a"},
    {"VsftpdListDirectory", false, "drwxr-xr-x    2 1000     1000         4096 Dec 07 20:38 sub dir"},
    {"ProftpdList", false, "-rw-r--r--   1 klv      klv            14 Dec  7 20:38 page one.html",
     {{"page one.html", 14, "Dec 7 20:38"}}},
    {"PureftpdListYear", false, "-rw-r--r--    1 1000       klv         1000 Jan  1  2020 b.jpg",
     {{"b.jpg", 1000, "Jan 1 2020"}}},
    {"PyftpdlibList", false, "-rw-r--r--   1 klv klv     1000 Dec 07 20:38 b.jpg",
     {{"b.jpg", 1000, "Dec 07 20:38"}}},
    {"ListWithoutGroup", false, "-rw-r--r-- 1 klv 7 Dec 07 20:38 a", {{"a", 7, "Dec 07 20:38"}}},
    {"ListNameLikeADate", false, "-rw-r--r-- 1 u g 3 Dec 07 20:38 Jan 1 2020 x",
     {{"Jan 1 2020 x", 3, "Dec 07 20:38"}}},
    {"ListTotal", false, "total 12"},
    {"ListWithoutName", false, "-rw-r--r-- 1 u g 3 Dec 07 20:38"},
};
// clang-format on
#undef PROFTPD_FACTS
class ListingLines : public ::testing::TestWithParam<ListingLine> {};

TEST_P(ListingLines, GiveRegularFilesWithSizeAndTimeAndSkipTheRest) {
    const ListingLine& row = GetParam();
    EXPECT_EQ(row.mlsd ? ftp::ParseMlsdLine(row.line) : ftp::ParseListLine(row.line), row.file);
}

INSTANTIATE_TEST_SUITE_P(Servers, ListingLines, ::testing::ValuesIn(kListingLines),
                         testing::RowName);

struct PwdReply {
    const char* name;
    std::string reply;
    std::optional<std::string> directory;
};
const PwdReply kPwdReplies[] = {
    {"Vsftpd", "257 \"/srv/ann home\" is the current directory", "/srv/ann home"},
    {"Pureftpd", "257 \"/\" is your current location", "/"},
    {"DoubledQuote", "257 \"/a \"\"b\"\"\" created", "/a \"b\""},
    {"Unterminated", "257 \"/a", std::nullopt},
    {"Unquoted", "257 /a", std::nullopt},
    {"Empty", "257 \"\"", std::nullopt},
    {"AnotherCode", "250 \"/a\"", std::nullopt},
};
class PwdReplies : public ::testing::TestWithParam<PwdReply> {};

TEST_P(PwdReplies, NameTheQuotedDirectory) {
    EXPECT_EQ(ftp::ParsePwdReply(GetParam().reply), GetParam().directory);
}

INSTANTIATE_TEST_SUITE_P(Rfc959, PwdReplies, ::testing::ValuesIn(kPwdReplies), testing::RowName);

const RecordKey kKey{"FTP.Example.org.", 21, "ann", "/home/ann"};
const UploadRecord kRecord{
    {"index.html", {std::string(64, 'a'), 1234, "20240101120000"}},
    {"odd\tname%0A\n", {std::string(64, 'b'), 0, "Jan 1 2020"}},
};

// The one record file in `directory`.
fs::path RecordFile(const fs::path& directory) {
    return fs::directory_iterator(directory)->path();
}

TEST(UploadRecord, KeptPrivatelyPerKeyAndReadBackAsWritten) {
    const testing::Scratch scratch;
    const fs::path directory = scratch.path / "state/klv";
    std::string failure;
    ASSERT_TRUE(SaveUploadRecord(directory, kKey, kRecord, failure)) << failure;
    EXPECT_EQ(testing::ModeOf(directory), 0700u);
    EXPECT_EQ(testing::ModeOf(RecordFile(directory)), 0600u);
    EXPECT_EQ(LoadUploadRecord(directory, {"ftp.example.org", 21, "ann", "/home/ann"}), kRecord);
    for (const RecordKey& other : {RecordKey{"ftp.example.org", 2121, "ann", "/home/ann"},
                                   RecordKey{"ftp.example.net", 21, "ann", "/home/ann"},
                                   RecordKey{"ftp.example.org", 21, "bob", "/home/ann"},
                                   RecordKey{"ftp.example.org", 21, "ann", "/"}}) {
        const testing::Scratch elsewhere;  // this key's record under the other key's name
        ASSERT_TRUE(SaveUploadRecord(elsewhere.path, other, {}, failure));
        fs::copy_file(RecordFile(directory), RecordFile(elsewhere.path),
                      fs::copy_options::overwrite_existing);
        EXPECT_THAT(LoadUploadRecord(elsewhere.path, other), IsEmpty()) << other.user;
    }
    fs::permissions(directory, fs::perms(0755));
    fs::permissions(RecordFile(directory), fs::perms(0644));
    ASSERT_TRUE(SaveUploadRecord(directory, kKey, {}, failure));
    EXPECT_EQ(testing::ModeOf(directory), 0700u);
    EXPECT_EQ(testing::ModeOf(RecordFile(directory)), 0600u);
    EXPECT_THAT(LoadUploadRecord(directory, kKey), IsEmpty());
    ::setenv("XDG_STATE_HOME", "/x/state", 1);
    EXPECT_EQ(UploadRecordDirectory(), "/x/state/klv");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(UploadRecordDirectory(), std::string(std::getenv("HOME")) + "/.local/state/klv");
    testing::WriteFile(scratch.path / "abc", "abc");
    EXPECT_EQ(Sha256OfFile(scratch.path / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256OfFile(scratch.path / "missing"), std::nullopt);
}

// A record file changed by `damage`: read as no record at all.
struct Damage {
    const char* name;
    std::function<std::string(std::string)> damage;
};
const Damage kDamages[] = {
    {"CutShort", [](std::string text) { return text.substr(0, text.size() - 5); }},
    {"Empty", [](std::string) { return std::string(); }},
    {"ExtraField",
     [](std::string text) { return text + "page\ta\t" + std::string(64, 'c') + "\t1\tt\tmore\n"; }},
    {"BadHash", [](std::string text) { return text + "page\ta\txyz\t1\tt\n"; }},
    {"BadSize",
     [](std::string text) { return text + "page\ta\t" + std::string(64, 'c') + "\t-1\tt\n"; }},
    {"BadEscape",
     [](std::string text) { return text + "page\ta%G\t" + std::string(64, 'c') + "\t1\tt\n"; }},
    {"AnotherFormat", [](std::string text) { return "[General]\n" + text; }},
};
class DamagedRecords : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedRecords, AreNoRecord) {
    const testing::Scratch scratch;
    std::string failure;
    ASSERT_TRUE(SaveUploadRecord(scratch.path, kKey, kRecord, failure));
    const fs::path file = RecordFile(scratch.path);
    testing::WriteFile(file, GetParam().damage(testing::ReadFile(file)));
    EXPECT_THAT(LoadUploadRecord(scratch.path, kKey), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedRecords, ::testing::ValuesIn(kDamages), testing::RowName);

// What the record, the page now and the listing say of a page, and whether it goes up.
struct Decision {
    const char* name;
    bool recorded, sameContent, listed, sameSize, sameTime;
    bool send;
};
const Decision kDecisions[] = {
    {"Unchanged", true, true, true, true, true, false},
    {"NeverSent", false, true, true, true, true, true},
    {"ChangedHere", true, false, true, true, true, true},
    {"RemovedOnTheHost", true, true, false, true, true, true},
    {"ResizedOnTheHost", true, true, true, false, true, true},
    {"TouchedOnTheHost", true, true, true, true, false, true},
};
class Decisions : public ::testing::TestWithParam<Decision> {};

TEST_P(Decisions, SkipOnlyWhenRecordContentAndListingAllAgree) {
    const Decision& row = GetParam();
    const RecordedPage recorded{std::string(64, 'a'), 10, "20240101120000"};
    const ftp::ListedFile listed{"a", row.sameSize ? 10u : 11u,
                                 row.sameTime ? "20240101120000" : "20240101120001"};
    EXPECT_EQ(
        NeedsSending(row.recorded ? &recorded : nullptr,
                     std::string(64, row.sameContent ? 'a' : 'b'), row.listed ? &listed : nullptr),
        row.send);
}

INSTANTIATE_TEST_SUITE_P(Table, Decisions, ::testing::ValuesIn(kDecisions), testing::RowName);

}  // namespace
}  // namespace klv
