// The simulator driven over raw sockets by a client of the test's own, whose
// cipher and Base64 come from the openssl and base64 tools.

#include "TestTools.h"
#include "UpdateServerSim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

namespace {

// The card's answer to INITIALIZE UPDATE with the host challenge below, from
// a published exchange with the test keys, and the EXTERNAL AUTHENTICATE that
// opens the channel at security level 0.
const char kHostChallenge[] = "A7C958B7D1B684E9";
const char kCardAnswer[] = "0000116001008A790AF9FF020031DFAA47166E97B802208F8EA01B88";
const char kExternalAuthenticate[] = "84820000100DD7A4DF75E4CA5C9EEE253F96A78A8B";

const char kPrereq[] = "<ClientVersion  verMajor='1' verMinor='0' verRelease='0' verBuild='1' "
                       "clientType='Norva'/><AppletInfo version='258' description='AB'/>"
                       "<PersonalizationInfo serial='305419896' personalizer='4660' "
                       "date='22136'/><Language ID='lngEnglish'/>";
const char kVelk[] = "<operationName>actUpdate</operationName><serial>1000</serial><versioninfo>"
                     "<boot_version>1</boot_version><boot_crc>2</boot_crc><firmware_version>3"
                     "</firmware_version><firmware_crc>4</firmware_crc><lock_bits>5</lock_bits>"
                     "</versioninfo>";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    size_t p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos)
        s.replace(p, from.size(), to);
    return s;
}

template <size_t N> std::array<uint8_t, N> Bytes(const std::string& hex) {
    std::array<uint8_t, N> a{};
    for (size_t i = 0; i < N; ++i)
        a[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return a;
}

TSimScenario BaseScenario() {
    TSimScenario s;
    s.SessionID = "4294967297"; // the client keeps the low 32 bits: 1
    s.CardSerial = 305419896;
    s.Personalizer = 4660;
    s.Date = 22136;
    s.AppletVersion = 258;
    s.AppletDescription = "AB";
    s.Language = "lngEnglish";
    s.VelkSerial = 1000;
    s.BootVersion = 1;
    s.BootCrc = 2;
    s.FirmwareVersion = 3;
    s.FirmwareCrc = 4;
    s.LockBits = 5;
    s.HostChallenge = Bytes<8>(kHostChallenge);
    s.CardKeyVersion = 0xFF;
    std::array<uint8_t, 10> div = Bytes<10>(kCardAnswer);
    s.DiversificationData = std::vector<uint8_t>(div.begin(), div.end());
    return s;
}

class SimSession : public ::testing::Test {
protected:
    void SetUp() override {
        Sim = std::make_unique<TUpdateServerSim>(BaseScenario());
        Sim->Start();
        Port = Sim->Port();
    }

    std::string Raw(const std::string& packet) { return tt::Request(Port, tt::EncodeBody(packet)); }

    tt::TReply PostRaw(const std::string& raw, bool decode = true) {
        return tt::ParseReply(tt::Send(Port, raw), decode);
    }
    tt::TReply Post(const std::string& packet) { return PostRaw(Raw(packet)); }
    tt::TReply Post(const std::string& cmd, const std::string& content, bool session = true) {
        return Post(session ? tt::Packet(cmd, content, "1", "305419896")
                            : tt::Packet(cmd, content));
    }

    void Fresh(std::vector<TSimReply> replies = {}) {
        TSimScenario s = BaseScenario();
        s.Replies = std::move(replies);
        Sim->SetScenario(s);
        Sim->ResetSession();
        Sim->ClearLog();
    }

    // A session up to the point where the card's command sequence is known.
    void OpenChannel() {
        ASSERT_EQ(Post("cmdCheckPrerequisites", kPrereq, false).StatusLine, "HTTP/1.1 200 OK");
        ASSERT_EQ(Post("cmdCheckVelkInfo", kVelk).StatusLine, "HTTP/1.1 200 OK");
        ASSERT_EQ(Post("cmdCardAuth",
                       std::string("<CardResponse code='36864'>") + kCardAnswer + "</CardResponse>")
                      .StatusLine,
                  "HTTP/1.1 200 OK");
        ASSERT_EQ(
            Post("cmdCardAuthRes", "<CardResponse code='36864'>9000</CardResponse>").StatusLine,
            "HTTP/1.1 200 OK");
    }

    std::string Problems() {
        std::string s;
        for (const std::string& p : Sim->AllProblems())
            s += p + "\n";
        return s;
    }

    std::unique_ptr<TUpdateServerSim> Sim;
    uint16_t Port = 0;
};

TEST_F(SimSession, WholeSessionAsTheClientRunsIt) {
    std::string first = Raw(tt::Packet("cmdCheckPrerequisites", kPrereq));
    tt::TReply r = PostRaw(first);
    EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(tt::Attr(r.Xml, "nextAction", "name"), "actUpdate");
    EXPECT_EQ(tt::Attr(r.Xml, "Session", "ID"), "4294967297");
    EXPECT_FALSE(tt::Element(r.Xml, "statusmessage").empty());
    EXPECT_EQ(tt::CliBase64DecodeNoPad(tt::Element(r.Xml, "details")),
              "Card 305419896, session 4294967297");
    EXPECT_EQ(r.Xml.find("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><response><status>"), 0u)
        << r.Xml;

    r = Post("cmdCheckVelkInfo", kVelk);
    EXPECT_EQ(tt::Element(r.Xml, "norva_command"), std::string("8050000008") + kHostChallenge);

    r = Post("cmdCardAuth",
             std::string("<CardResponse code='36864'>") + kCardAnswer + "</CardResponse>");
    EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(tt::Element(r.Xml, "norva_command"), kExternalAuthenticate);

    r = Post("cmdCardAuthRes", "<CardResponse code='36864'>9000</CardResponse>");
    EXPECT_EQ(tt::Count(r.Xml, "<CardCmd "), 5) << r.Xml;
    EXPECT_NE(r.Xml.find("<data><nextAction name=\"actUpdate\"/><CardCmdSeq><CardCmd "
                         "name=\"DELETE\" optional=\"true\">80E40080"),
              std::string::npos)
        << r.Xml;
    EXPECT_NE(r.Xml.find("<CardCmd name=\"INSTALL_FOR_INSTALL\" optional=\"false\">80E60C00"),
              std::string::npos);

    r = Post("cmdCardAppletUpdateRes",
             "<CardCommandRes name='INSTALL_FOR_INSTALL' code='36864'></CardCommandRes>");
    EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(tt::Attr(r.Xml, "nextAction", "name"), "actFinish");
    EXPECT_EQ(tt::Element(r.Xml, "statusmessage"), TSimScenario().FinishMessage);

    EXPECT_EQ(Problems(), "");
    std::vector<TSimCommand> cmds = Sim->Commands();
    const char* names[] = {"cmdCheckPrerequisites", "cmdCheckVelkInfo", "cmdCardAuth",
                           "cmdCardAuthRes", "cmdCardAppletUpdateRes"};
    ASSERT_EQ(cmds.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(cmds[i].Command, names[i]);
        EXPECT_EQ(cmds[i].SessionID, i == 0 ? std::nullopt : std::optional<std::string>("1"));
        EXPECT_EQ(cmds[i].CardSerial,
                  i == 0 ? std::nullopt : std::optional<std::string>("305419896"));
    }
    std::vector<TSimRequest> log = Sim->Requests();
    EXPECT_EQ(log[0].Raw, first);
    EXPECT_EQ(log[0].Packet, tt::Packet("cmdCheckPrerequisites", kPrereq));
    EXPECT_EQ(log[0].Headers.size(), 7u);
    EXPECT_EQ(log[0].Headers[6].second, "Mozilla/3.0 (compatible; Indy Library)");
    EXPECT_EQ(log[0].Header("Host"), "127.0.0.1:" + std::to_string(Port));
    EXPECT_EQ(log[0].Header("Cookie"), std::nullopt);
    EXPECT_EQ(log[0].Field("ClientVersion/@clientType"), "Norva");
    EXPECT_EQ(log[1].Field("versioninfo/lock_bits"), "5");
    EXPECT_EQ(log[2].Field("CardResponse"), kCardAnswer);
    EXPECT_EQ(log[4].Field("CardCommandRes/@name"), "INSTALL_FOR_INSTALL");
    EXPECT_EQ(log[4].ReplyStatus, 200);
}

TEST_F(SimSession, RelayThatChangesOneByteFailsTheAuthentication) {
    for (size_t at : {0u, 9u, 10u, 11u, 12u, 13u, 14u, 19u, 20u, 27u}) {
        SCOPED_TRACE(at);
        Fresh();
        ASSERT_EQ(Post("cmdCheckPrerequisites", kPrereq, false).StatusLine, "HTTP/1.1 200 OK");
        ASSERT_EQ(Post("cmdCheckVelkInfo", kVelk).StatusLine, "HTTP/1.1 200 OK");
        std::string answer = kCardAnswer;
        answer[2 * at + 1] = answer[2 * at + 1] == '0' ? '1' : '0';
        tt::TReply r =
            Post("cmdCardAuth", "<CardResponse code='36864'>" + answer + "</CardResponse>");
        EXPECT_EQ(r.StatusLine, "HTTP/1.1 202 Accepted");
        EXPECT_EQ(tt::Element(r.Xml, "statusmessage"), "The card could not be authenticated.");
        EXPECT_NE(Sim->Requests().back().Outcome.find("authentication failed"), std::string::npos);
        EXPECT_EQ(Problems(), "");
    }

    // The card refusing either command is no success either.
    Fresh();
    ASSERT_EQ(Post("cmdCheckPrerequisites", kPrereq, false).StatusLine, "HTTP/1.1 200 OK");
    ASSERT_EQ(Post("cmdCheckVelkInfo", kVelk).StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(Post("cmdCardAuth", "<CardResponse code='27266'/>").StatusLine,
              "HTTP/1.1 202 Accepted");
    Fresh();
    OpenChannel();
    Fresh();
    ASSERT_EQ(Post("cmdCheckPrerequisites", kPrereq, false).StatusLine, "HTTP/1.1 200 OK");
    ASSERT_EQ(Post("cmdCheckVelkInfo", kVelk).StatusLine, "HTTP/1.1 200 OK");
    ASSERT_EQ(Post("cmdCardAuth",
                   std::string("<CardResponse code='36864'>") + kCardAnswer + "</CardResponse>")
                  .StatusLine,
              "HTTP/1.1 200 OK");
    tt::TReply r = Post("cmdCardAuthRes", "<CardResponse code='27010'/>");
    EXPECT_EQ(r.StatusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(tt::Element(r.Xml, "data"), "");
}

TEST_F(SimSession, ResultReportIsJudged) {
    const char* failed = "<CardCommandRes name='LOAD_1' code='27264'></CardCommandRes>";
    OpenChannel();
    tt::TReply r = Post("cmdCardAppletUpdateRes", failed);
    EXPECT_EQ(r.StatusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(tt::Element(r.Xml, "statusmessage"), "The update failed.");
    std::string p = Problems();
    EXPECT_NE(p.find("CardCommandRes/@name is \"LOAD_1\", expected \"INSTALL_FOR_INSTALL\""),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("CardCommandRes/@code is 27264, expected 36864"), std::string::npos) << p;

    // Expected by the scenario, the same report is no fault of the client.
    TSimScenario s = BaseScenario();
    s.ResultName = "LOAD_1";
    s.ResultCode = 27264;
    Sim->SetScenario(s);
    Sim->ResetSession();
    Sim->ClearLog();
    OpenChannel();
    EXPECT_EQ(Post("cmdCardAppletUpdateRes", failed).StatusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(Problems(), "");
}

TEST_F(SimSession, MalformedRequestsAreRefusedAndLogged) {
    auto good = tt::Packet("cmdCheckPrerequisites", kPrereq);
    struct TCase {
        const char* Name;
        bool AfterPrerequisites;
        std::function<std::string()> Request;
        const char* Problem;
    } cases[] = {
        {"outer layer padded", false,
         [&] { return tt::Request(Port, tt::CliBase64NoPad(tt::CliEncrypt(good)) + "="); },
         "body is not unpadded Base64"},
        {"line break in the body", false,
         [&] { return tt::Request(Port, tt::EncodeBody(good) + "\r\n"); },
         "body is not unpadded Base64"},
        {"another key", false,
         [&] {
             return tt::Request(Port,
                                tt::CliBase64NoPad(tt::CliEncrypt(
                                    good, "00112233445566778899AABBCCDDEEFF0011223344556677")));
         },
         "does not begin with <?xml version='1.0'?>"},
        {"double quotes", false, [&] { return Raw(Replace(good, "'1'", "\"1\"")); },
         "differs from the client's fixed format at offset 74"},
        {"one blank after ClientVersion", false,
         [&] { return Raw(Replace(good, "ClientVersion  ", "ClientVersion ")); }, "fixed format"},
        {"leading zero", false, [&] { return Raw(Replace(good, "'305419896'", "'0305419896'")); },
         "PersonalizationInfo/@serial is not an unsigned decimal number without leading zeros"},
        {"unescaped ampersand", false, [&] { return Raw(Replace(good, "'AB'", "'A&B'")); },
         "packet is not well-formed XML"},
        {"prerequisites with a session", false,
         [&] { return Raw(tt::Packet("cmdCheckPrerequisites", kPrereq, "5", "7")); },
         "carries session attributes"},
        {"wrong client type", false, [&] { return Raw(Replace(good, "'Norva'", "'Other'")); },
         "ClientVersion/@clientType is \"Other\", expected \"Norva\""},
        {"no language", false,
         [&] { return Raw(Replace(good, "<Language ID='lngEnglish'/>", "")); },
         "missing Language/@ID"},
        {"unknown command", false, [&] { return Raw(tt::Packet("cmdHello", "")); },
         "unknown command cmdHello"},
        {"HTTP/1.1", false,
         [&] {
             return Replace(Raw(good), "POST /norvaupdate HTTP/1.0", "POST /norvaupdate HTTP/1.1");
         },
         "request line is not"},
        {"wrong session", true,
         [&] { return Raw(tt::Packet("cmdCheckVelkInfo", kVelk, "2", "305419896")); },
         "SessionID is 2, expected 1"},
        {"no session", true, [&] { return Raw(tt::Packet("cmdCheckVelkInfo", kVelk)); },
         "no SessionID; the session is 1"},
        {"wrong operation", true,
         [&] {
             return Raw(tt::Packet("cmdCheckVelkInfo", Replace(kVelk, "actUpdate", "actBind"), "1",
                                   "305419896"));
         },
         "operationName is \"actBind\", the last next action was \"actUpdate\""},
        {"wrong device word", true,
         [&] {
             return Raw(tt::Packet("cmdCheckVelkInfo",
                                   Replace(kVelk, "<lock_bits>5<", "<lock_bits>6<"), "1",
                                   "305419896"));
         },
         "versioninfo/lock_bits is 6, expected 5"},
        {"lower-case answer", true,
         [&] {
             return Raw(tt::Packet("cmdCardAuth",
                                   "<CardResponse code='36864'>9000ab</CardResponse>", "1",
                                   "305419896"));
         },
         "CardResponse is not upper-case hex text"},
        {"out of order", true,
         [&] {
             return Raw(tt::Packet("cmdCardAuthRes",
                                   "<CardResponse code='36864'>9000</CardResponse>", "1",
                                   "305419896"));
         },
         "cmdCardAuthRes without an EXTERNAL AUTHENTICATE issued"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh();
        if (c.AfterPrerequisites) {
            ASSERT_EQ(Post("cmdCheckPrerequisites", kPrereq, false).StatusLine, "HTTP/1.1 200 OK");
        }
        tt::TReply r = PostRaw(c.Request());
        EXPECT_EQ(r.StatusLine, "HTTP/1.1 202 Accepted");
        EXPECT_EQ(tt::Element(r.Xml, "data"), "");
        std::string p = Problems();
        EXPECT_NE(p.find(c.Problem), std::string::npos) << p;
        EXPECT_NE(tt::CliBase64DecodeNoPad(tt::Element(r.Xml, "details")).find(c.Problem),
                  std::string::npos);
    }
}

TEST_F(SimSession, ScriptedReplies) {
    auto with = [](std::function<void(TSimReply&)> f) {
        TSimReply r;
        r.Command = "cmdCheckPrerequisites";
        f(r);
        return r;
    };
    struct TCase {
        const char* Name;
        TSimReply Reply;
        bool Decodes;
        std::function<void(const tt::TReply&)> Check;
    } cases[] = {
        {"application error", with([](TSimReply& r) {
             r.HttpStatus = 202;
             r.StatusMessage = "Card blocked";
             r.Details = "Call the hotline";
         }),
         true,
         [](const tt::TReply& r) {
             EXPECT_EQ(r.StatusLine, "HTTP/1.1 202 Accepted");
             EXPECT_EQ(tt::Element(r.Xml, "statusmessage"), "Card blocked");
             EXPECT_EQ(tt::CliBase64DecodeNoPad(tt::Element(r.Xml, "details")), "Call the hotline");
             EXPECT_EQ(r.Xml.find("<data>"), std::string::npos);
         }},
        {"not found", with([](TSimReply& r) { r.HttpStatus = 404; }), true,
         [](const tt::TReply& r) { EXPECT_EQ(r.StatusLine, "HTTP/1.1 404 Not Found"); }},
        {"HTTP/1.0 server error", with([](TSimReply& r) {
             r.HttpStatus = 500;
             r.HttpVersion = "HTTP/1.0";
         }),
         true,
         [](const tt::TReply& r) {
             EXPECT_EQ(r.StatusLine, "HTTP/1.0 500 Internal Server Error");
             EXPECT_EQ(r.Header("Connection"), "close");
         }},
        {"redirect", with([](TSimReply& r) {
             r.HttpStatus = 302;
             r.Headers = {"Location: http://127.0.0.1:9/elsewhere"};
         }),
         true,
         [](const tt::TReply& r) {
             EXPECT_EQ(r.StatusLine, "HTTP/1.1 302 Found");
             EXPECT_EQ(r.Header("Location"), "http://127.0.0.1:9/elsewhere");
         }},
        {"cookies", with([](TSimReply& r) {
             r.Headers = {"Set-Cookie: a=1; path=/", "Set-Cookie2: b=2"};
         }),
         true,
         [](const tt::TReply& r) {
             EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
             EXPECT_EQ(r.Header("Set-Cookie"), "a=1; path=/");
             EXPECT_EQ(r.Header("Set-Cookie2"), "b=2");
             EXPECT_EQ(tt::Attr(r.Xml, "Session", "ID"), "4294967297");
         }},
        {"empty body", with([](TSimReply& r) { r.Body = ""; }), false,
         [](const tt::TReply& r) {
             EXPECT_EQ(r.Header("Content-Length"), "0");
             EXPECT_EQ(r.Body, "");
         }},
        {"body that does not decode", with([](TSimReply& r) { r.Body = "Z"; }), false,
         [](const tt::TReply& r) { EXPECT_EQ(r.Body, "Z"); }},
        {"not XML", with([](TSimReply& r) { r.Xml = "this is not XML"; }), true,
         [](const tt::TReply& r) { EXPECT_EQ(r.Xml, "this is not XML"); }},
        {"other root", with([](TSimReply& r) { r.Xml = "<?xml version=\"1.0\"?><answer/>"; }), true,
         [](const tt::TReply& r) { EXPECT_EQ(r.Xml, "<?xml version=\"1.0\"?><answer/>"); }},
        {"next action and session", with([](TSimReply& r) {
             r.NextAction = "actStart";
             r.SessionID = "-1";
             r.Omit = {"details"};
         }),
         true,
         [](const tt::TReply& r) {
             EXPECT_NE(
                 r.Xml.find("<data><nextAction name=\"actStart\"/><Session ID=\"-1\"/></data>"),
                 std::string::npos)
                 << r.Xml;
             EXPECT_EQ(r.Xml.find("<details>"), std::string::npos);
         }},
        {"no session element", with([](TSimReply& r) {
             r.Omit = {"Session", "statusmessage"};
         }),
         true,
         [](const tt::TReply& r) {
             EXPECT_EQ(r.Xml.find("<Session"), std::string::npos);
             EXPECT_EQ(r.Xml.find("<statusmessage"), std::string::npos);
             EXPECT_NE(r.Xml.find("<nextAction"), std::string::npos);
         }},
        {"data as given", with([](TSimReply& r) { r.DataXml = "<x a=\"1\"/>"; }), true,
         [](const tt::TReply& r) {
             EXPECT_NE(r.Xml.find("<data><x a=\"1\"/></data>"), std::string::npos);
         }},
        {"details as given and texts escaped", with([](TSimReply& r) {
             r.DetailsEncoded = "Q";
             r.StatusMessage = "a<b & 'c'";
         }),
         true,
         [](const tt::TReply& r) {
             EXPECT_NE(r.Xml.find("<statusmessage>a&lt;b &amp; &apos;c&apos;</statusmessage>"
                                  "<details>Q</details>"),
                       std::string::npos)
                 << r.Xml;
         }},
        {"command sequence with an attribute left out", with([](TSimReply& r) {
             r.CardCmdSeq = {{"SEL", std::nullopt, "00a4040000"}};
         }),
         true,
         [](const tt::TReply& r) {
             EXPECT_NE(r.Xml.find("<CardCmdSeq><CardCmd name=\"SEL\">00a4040000</CardCmd>"),
                       std::string::npos);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Fresh({c.Reply});
        tt::TReply r = PostRaw(Raw(tt::Packet("cmdCheckPrerequisites", kPrereq)), c.Decodes);
        c.Check(r);
        ASSERT_EQ(Sim->Requests().size(), 1u);
        EXPECT_NE(Sim->Requests()[0].Outcome.find("(scripted)"), std::string::npos);
    }
}

TEST_F(SimSession, ScriptsByIndexAndOccurrence) {
    TSimReply byIndex, second;
    byIndex.Index = 1;
    byIndex.HttpStatus = 503;
    second.Command = "cmdCheckVelkInfo";
    second.Occurrence = 2;
    second.HttpStatus = 500;
    Fresh({byIndex, second});
    EXPECT_EQ(Post("cmdCheckPrerequisites", kPrereq, false).StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(Post("cmdCheckVelkInfo", kVelk).StatusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(Post("cmdCheckVelkInfo", kVelk).StatusLine, "HTTP/1.1 500 Internal Server Error");
    tt::TReply r = Post("cmdCheckVelkInfo", kVelk);
    EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(Problems(), "");
}

TEST_F(SimSession, HeldClosedAndKeptConnections) {
    std::string request = Raw(tt::Packet("cmdCheckPrerequisites", kPrereq));

    TSimReply hold;
    hold.Command = "cmdCheckPrerequisites";
    hold.Mode = TSimReply::Hold;
    hold.HoldMs = 300;
    Fresh({hold});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tt::Send(Port, request), "");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));

    TSimReply hangUp = hold;
    hangUp.Mode = TSimReply::Close;
    Fresh({hangUp});
    EXPECT_EQ(tt::Send(Port, request), "");
    EXPECT_NE(Sim->Requests()[0].Outcome.find("closed without a reply"), std::string::npos);

    // Two requests on one kept connection.
    TSimReply keep;
    keep.Command = "cmdCheckPrerequisites";
    keep.KeepAlive = true;
    Fresh({keep});
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(Sim->WaitForRequests(i + 1, std::chrono::seconds(10)));
        std::string reply = Sim->Requests()[i].ReplyRaw, got;
        while (got.size() < reply.size()) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_GT(poll(&p, 1, 10000), 0);
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, reply);
        EXPECT_NE(got.find("Connection: keep-alive\r\n"), std::string::npos);
    }
    close(fd);
    EXPECT_EQ(Sim->ConnectionCount(), 3); // hold, hang-up, kept

    // A reply held for long ends when the server stops.
    hold.HoldMs = 60000;
    Fresh({hold});
    auto pending = std::async(std::launch::async, [&] { return tt::Send(Port, request); });
    ASSERT_TRUE(Sim->WaitForRequests(1, std::chrono::seconds(10)));
    t0 = std::chrono::steady_clock::now();
    Sim->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(pending.get(), "");
}

TEST_F(SimSession, ConnectionWithoutRequestIsNoRequest) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (int i = 0; i < 200 && Sim->ConnectionCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(fd);
    EXPECT_EQ(Sim->ConnectionCount(), 1);
    EXPECT_EQ(Post("cmdCheckPrerequisites", kPrereq, false).StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(Sim->Requests().size(), 1u);
    EXPECT_EQ(Sim->Requests()[0].Index, 0);
}

} // namespace
