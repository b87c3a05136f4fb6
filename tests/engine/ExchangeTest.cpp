// The HTTP post and the exchange against a raw loopback peer that shares no
// code with the engine: exact request bytes, cookies, connection handling
// and every row of the exchange's failure table.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ChannelCodec.h"
#include "CommonGUI.h"
#include "EngineTestSupport.h"
#include "Settings.h"
#include "UpdateNVProcess.h"

using namespace enginetest;

namespace {

// The same packet goes into each exchange of the fixture, so request bodies can be compared
// between posts.
const std::string kPacket = "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate "
                            "ProtoVersion='1'><Command cmdName='cmdX'><Body><cmdX/></Body>"
                            "</Command></NVUpdate></x:packet>";

// DetailsB64 goes in as given, already encoded, and the element is left out when it is empty. Data
// is raw XML placed after the status element, so it must bring its own data element.
std::string Reply(const std::string& Message, const std::string& DetailsB64 = "",
                  const std::string& Data = "") {
    std::string x =
        "<?xml version='1.0'?><response><status><statusmessage>" + Message + "</statusmessage>";
    if (!DetailsB64.empty())
        x += "<details>" + DetailsB64 + "</details>";
    x += "</status>" + Data + "</response>";
    return x;
}

// Count attributes, each with a blank before it.
std::string ManyAttributes(int Count) {
    std::string x;
    for (int i = 0; i < Count; ++i)
        x += " a" + std::to_string(i) + "='v'";
    return x;
}

// The header order is part of the expectation, because the tests compare the whole request as one
// string. The cookie line comes last and is missing altogether when there is no cookie.
std::string ExpectedRequest(const std::string& HostPort, const std::string& Body,
                            const std::string& Cookie = "") {
    std::string r = "POST /norvaupdate HTTP/1.0\r\n"
                    "Connection: keep-alive\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: " +
                    std::to_string(Body.size()) +
                    "\r\n"
                    "Host: " +
                    HostPort +
                    "\r\n"
                    "Accept: text/html, */*\r\n"
                    "Accept-Encoding: identity\r\n"
                    "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    if (!Cookie.empty())
        r += "Cookie: " + Cookie + "\r\n";
    return r + "\r\n" + Body;
}

// The body of a raw request.
std::string BodyOf(const std::string& Request) {
    size_t p = Request.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : Request.substr(p + 4);
}

constexpr size_t kMaxHead = 64u << 10; // status line and header lines, before the empty line
constexpr size_t kMaxBody = 16u << 20;

// A 200 head without length of exactly Size bytes, without its final line end.
std::string HeadOfSize(size_t Size) {
    std::string h = "HTTP/1.1 200 OK\r\nX-Pad: ";
    h.append(Size - h.size(), 'p');
    return h;
}

// A host name the resolver rejects by itself: a label of 64 characters
// cannot go into a DNS query, so nothing leaves the machine.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

class ExchangeTest : public ::testing::Test {
protected:
    // The members depend on their order: Settings takes the address of a Peer that is already
    // listening. Destruction runs backwards, so the engine goes before the peer, whose destructor
    // may have to wait for a connection in service. Clearing the program arguments removes a
    // redirect that another test may have set.
    ExchangeTest() : Settings(Peer.Address()), Texts(EngineEnglishTexts()) {
        SetProgramArguments({});
    }

    bool Run(std::unique_ptr<TNorvaServerResponse>& Response, std::string& Msg) {
        return Engine.Exchange(kPacket, Response, Msg);
    }

    TRawPeer Peer;
    TTestSettings Settings;
    TTestTranslator Texts;
    TNorvaUpdate Engine;
};

} // namespace

TEST_F(ExchangeTest, RequestBytesAndCookieOnTheSecondPost) {
    // The Path attribute steers the client and must not be sent back; the second request is
    // expected to carry the bare pair sid=abc123.
    Peer.PushReply(
        HttpReply("200 OK", EncodeReplyBody(Reply("first")), {"Set-Cookie: sid=abc123; Path=/"}));
    Peer.PushReply(HttpReply("200 OK", EncodeReplyBody(Reply("second"))));
    std::unique_ptr<TNorvaServerResponse> r;
    std::string msg;
    ASSERT_TRUE(Run(r, msg)) << msg;
    EXPECT_EQ(r->StatusMessage, "first");
    // Emptied so that the check on "second" cannot be met by the object of the first exchange.
    r.reset();
    ASSERT_TRUE(Run(r, msg)) << msg;
    EXPECT_EQ(r->StatusMessage, "second");

    const auto conns = Peer.Connections(2);
    ASSERT_EQ(conns.size(), 2u);
    const std::string body = BodyOf(conns[0].Request);
    EXPECT_EQ(DecodeRequestBody(body), kPacket);
    // The outer Base64 layer travels without padding and without line breaks.
    EXPECT_EQ(body.find_first_of("= \r\n"), std::string::npos);
    EXPECT_EQ(conns[0].Request, ExpectedRequest(Peer.Address(), body));
    // The body of the first request serves for the second too, which holds only if the engine
    // encodes the same packet to the same bytes each time.
    EXPECT_EQ(conns[1].Request, ExpectedRequest(Peer.Address(), body, "sid=abc123"));
}

TEST_F(ExchangeTest, CookiesThatMatchAreSentBack) {
    // Only v2 and the later a survive from this reply. Max-Age=0 expires at once, /other does not
    // cover /norvaupdate, Secure bars plain HTTP, and example.com is not the host. The quotes
    // around q belong to the value and are sent back.
    Peer.PushReply(HttpReply("200 OK", EncodeReplyBody(Reply("m")),
                             {
                                 "Set-Cookie: a=1",
                                 "Set-Cookie: gone=x; Max-Age=0",
                                 "Set-Cookie: elsewhere=1; Path=/other",
                                 "Set-Cookie: secure=1; Secure",
                                 "Set-Cookie: foreign=1; Domain=example.com",
                                 "Set-Cookie2: v2=\"q\"; Version=1; Path=/norvaupdate",
                                 "Set-Cookie: a=2",
                             }));
    // This cookie arrives with the second reply, so it can show up in the third request at the
    // earliest.
    Peer.PushReply(HttpReply("200 OK", EncodeReplyBody(Reply("m")), {"Set-Cookie: b=3"}));
    Peer.PushReply(HttpReply("200 OK", EncodeReplyBody(Reply("m"))));
    std::unique_ptr<TNorvaServerResponse> r;
    std::string msg;
    for (int i = 0; i < 3; ++i) {
        r.reset();
        ASSERT_TRUE(Run(r, msg)) << msg;
    }
    const auto conns = Peer.Connections(3);
    ASSERT_EQ(conns.size(), 3u);
    const std::string body = BodyOf(conns[0].Request);
    // Longer paths first; a later cookie of the same name replaces the first.
    EXPECT_EQ(conns[1].Request, ExpectedRequest(Peer.Address(), body, "v2=\"q\"; a=2"));
    EXPECT_EQ(conns[2].Request, ExpectedRequest(Peer.Address(), body, "v2=\"q\"; a=2; b=3"));
}

TEST_F(ExchangeTest, CookiesFromFailedRepliesAreKept) {
    // A redirect counts as a failure whose message is the status line, yet its cookie must be
    // stored before the exchange gives up.
    Peer.PushReply(HttpReply("302 Found", "", {"Location: /elsewhere", "Set-Cookie: r=1"}));
    Peer.PushReply(HttpReply("200 OK", EncodeReplyBody(Reply("m"))));
    std::unique_ptr<TNorvaServerResponse> r;
    std::string msg;
    EXPECT_FALSE(Run(r, msg));
    EXPECT_EQ(msg, "HTTP/1.1 302 Found");
    EXPECT_TRUE(Run(r, msg)) << msg;
    const auto conns = Peer.Connections(2);
    ASSERT_EQ(conns.size(), 2u);
    // The redirect was not followed: the second request is the next post.
    EXPECT_EQ(conns[1].Request.rfind("POST /norvaupdate HTTP/1.0\r\n", 0), 0u);
    // The pattern includes the empty line, so the cookie line has to be the last header.
    EXPECT_NE(conns[1].Request.find("\r\nCookie: r=1\r\n\r\n"), std::string::npos);
}

// BuildRequest is called without a connection, so these host names are never looked up.
TEST(HttpClientRequest, HostCarriesThePortOnlyWhenNot80) {
    THttpClient http;
    const std::string a = http.BuildRequest("http://example.test/norvaupdate", "B");
    EXPECT_NE(a.find("\r\nHost: example.test\r\n"), std::string::npos);
    // The last five characters show that the body follows the empty line directly, with nothing
    // after it.
    EXPECT_EQ(a.substr(a.size() - 5), "\r\n\r\nB");
    const std::string b = http.BuildRequest("http://example.test:8080/norvaupdate", "");
    // An empty body still announces its length as 0.
    EXPECT_NE(b.find("\r\nContent-Length: 0\r\nHost: example.test:8080\r\n"), std::string::npos);
    // An IPv6 address keeps its brackets in the Host line, which set it apart from the port.
    EXPECT_NE(http.BuildRequest("http://[::1]:81/norvaupdate", "").find("\r\nHost: [::1]:81\r\n"),
              std::string::npos);
    // A server address that smuggles a header line does not make a URL.
    EXPECT_THROW(http.BuildRequest("http://h\r\nX: y/norvaupdate", ""), EHttpSocketError);
}

TEST(HttpClientRequest, SettingsAcceptTheAddressesThePostAccepts) {
    // What the settings check lets through, the post can parse. The check may
    // be stricter ("h:" names no port).
    const std::string head = "[settings]\nTransportKey=00112233445566778899AABBCCDDEEFF00112233"
                             "44556677\nTransportIV=5A\nServerAddress=";
    for (std::string a : {"192.0.2.7",
                          "h",
                          "h:1",
                          "h:65535",
                          "h:99999",
                          "h:0",
                          "h:",
                          ":",
                          "[",
                          "[]",
                          "[::1]",
                          "[::1]:8080",
                          "[::1]:0",
                          "[::1",
                          "[:]",
                          "[fffff::]",
                          "[::1.]",
                          "[1:2:3:4:5:6:7:8:9]",
                          "[::ffff:192.0.2.7]",
                          "::1",
                          "h:80:81",
                          "[2001:db8::1]:443",
                          "h:08080",
                          "ex-ample.org:80",
                          "h:8a"}) {
        bool settings = true, post = true;
        try {
            ParseSettings("s.ini", head + a + "\n");
        } catch (const Exception&) {
            settings = false;
        }
        try {
            std::string host;
            uint16_t port = 0;
            THttpClient::HostAndPort("http://" + a + "/norvaupdate", host, port);
        } catch (const EHttpSocketError&) {
            post = false;
        }
        EXPECT_TRUE(post || !settings) << a;
    }
}

TEST_F(ExchangeTest, OpenConnectionIsClosedBeforeEachPost) {
    // The reachability test's connection is held by the peer until the
    // client closes it, so the post can only reach the peer after that.
    Peer.Push(TPeerAction{});
    // The false is Close: after this reply the peer waits for the client to close. As it serves
    // one connection at a time, the third action is reached only after that.
    Peer.Push(TPeerAction{HttpReply("200 OK", EncodeReplyBody(Reply("a"))), false});
    Peer.Push(TPeerAction{HttpReply("200 OK", EncodeReplyBody(Reply("b")))});
    Engine.Http->Connect("127.0.0.1", Peer.Port());
    EXPECT_TRUE(Engine.Http->Connected());
    std::unique_ptr<TNorvaServerResponse> r;
    std::string msg;
    ASSERT_TRUE(Run(r, msg)) << msg;
    // The server kept the connection open; so does the client.
    EXPECT_TRUE(Engine.Http->Connected());
    ASSERT_TRUE(Run(r, msg)) << msg;
    // Waiting for all three records comes before the check below. The peer files a record after
    // closing its socket, so by then the last connection is surely closed on its side.
    const auto conns = Peer.Connections(3);
    // The peer closed its side after the second reply.
    EXPECT_FALSE(Engine.Http->Connected());
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_TRUE(conns[0].ClosedByClient);
    EXPECT_EQ(conns[0].Request, "");
    EXPECT_EQ(DecodeRequestBody(BodyOf(conns[1].Request)), kPacket);
    EXPECT_TRUE(conns[1].ClosedByClient);
    EXPECT_EQ(DecodeRequestBody(BodyOf(conns[2].Request)), kPacket);
}

TEST_F(ExchangeTest, ReplyWithoutLengthIsReadToTheEnd) {
    // With no Content-Length, the peer's close is the only mark of the end of the body.
    Peer.PushReply(HttpReply("200 OK", EncodeReplyBody(Reply("whole")), {}, false));
    std::unique_ptr<TNorvaServerResponse> r;
    std::string msg;
    ASSERT_TRUE(Run(r, msg)) << msg;
    EXPECT_EQ(r->StatusMessage, "whole");
}

TEST_F(ExchangeTest, FailureTable) {
    const std::string comm = Translate("err_CommErr");
    const std::string invalid = "Invalid server reply format";
    struct TCase {
        const char* Name;
        std::string Raw;
        bool Result;
        std::string Msg;
        bool HasResponse;
    } cases[] = {
        {"404", HttpReply("404 Not Found", "x"), false, "HTTP/1.1 404 Not Found", false},
        {"500", HttpReply("500 Internal Server Error", ""), false,
         "HTTP/1.1 500 Internal Server Error", false},
        {"302", HttpReply("302 Found", "", {"Location: http://127.0.0.1:1/"}), false,
         "HTTP/1.1 302 Found", false},
        {"no number", HttpReply("abc OK", EncodeReplyBody(Reply("m"))), false, "HTTP/1.1 abc OK",
         false},
        {"empty body", HttpReply("200 OK", ""), false, comm + "Range check error", false},
        {"one character", HttpReply("200 OK", "Q"), false, comm + "Range check error", false},
        {"not XML", HttpReply("200 OK", EncodeReplyBody("this is not xml")), false, invalid, false},
        {"not XML, 201", HttpReply("201 Created", EncodeReplyBody("<r>")), false,
         "HTTP/1.1 201 Created", false},
        {"wrong key", HttpReply("200 OK", ServerOuterEncode("AAAAAAAAAAAA")), false, invalid,
         false},
        {"root not response",
         HttpReply("200 OK", EncodeReplyBody("<answer><status><statusmessage>m</statusmessage>"
                                             "</status></answer>")),
         false, invalid, false},
        {"no status message",
         HttpReply("200 OK", EncodeReplyBody("<response><status/></response>")), false, invalid,
         false},
        {"one-character details", HttpReply("200 OK", EncodeReplyBody(Reply("m", "Q"))), false,
         invalid, false},
        {"invalid against its DTD",
         HttpReply("200 OK",
                   EncodeReplyBody("<!DOCTYPE response [<!ELEMENT response EMPTY>]>" + Reply("m"))),
         false, invalid, false},
        {"too many attributes",
         HttpReply("200 OK", EncodeReplyBody(Reply("m", "", "<data" + ManyAttributes(65) + "/>"))),
         false, invalid, false},
        {"200", HttpReply("200 OK", EncodeReplyBody(Reply("ok"))), true, "", true},
        {"202", HttpReply("202 Accepted", EncodeReplyBody(Reply("refused", "YWJj"))), false, "",
         true},
        {"203", HttpReply("203 Non-Authoritative", EncodeReplyBody(Reply("m"))), false, "", true},
        {"head of 64 KiB", HeadOfSize(kMaxHead) + "\r\n\r\n" + EncodeReplyBody(Reply("ok")), true,
         "", true},
        {"head over 64 KiB", HeadOfSize(kMaxHead + 1) + "\r\n\r\n", false,
         comm + "Reply header too long", false},
        {"head over 64 KiB, unended", HeadOfSize(kMaxHead + 100), false,
         comm + "Reply header too long", false},
        // A body starting with "=" decodes to nothing, whatever its length.
        {"body of 16 MiB", HttpReply("200 OK", "=" + std::string(kMaxBody - 1, 'x')), false,
         invalid, false},
        {"body over 16 MiB", HttpReply("200 OK", "=" + std::string(kMaxBody, 'x'), {}, false),
         false, comm + "Reply body too large", false},
        {"length over 16 MiB",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n=", false,
         comm + "Reply body too large", false},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", false, "", false},
        {"no header end", "HTTP/1.1 200 OK\r\nContent", false, "", false},
    };
    for (const auto& c : cases) {
        Peer.PushReply(c.Raw);
        std::unique_ptr<TNorvaServerResponse> r;
        std::string msg = "left over";
        EXPECT_EQ(Run(r, msg), c.Result) << c.Name;
        if (std::string(c.Name) == "cut short" || std::string(c.Name) == "no header end") {
            EXPECT_EQ(msg.rfind(comm, 0), 0u) << c.Name << ": " << msg;
            EXPECT_GT(msg.size(), comm.size()) << c.Name;
        } else {
            EXPECT_EQ(msg, c.Msg) << c.Name;
        }
        EXPECT_EQ(r != nullptr, c.HasResponse) << c.Name;
    }
}

TEST_F(ExchangeTest, ApplicationErrorReply) {
    Peer.PushReply(HttpReply("202 Accepted", EncodeReplyBody(Reply("Card blocked", "YWJj"))));
    std::unique_ptr<TNorvaServerResponse> r;
    std::string msg;
    EXPECT_FALSE(Run(r, msg));
    EXPECT_EQ(msg, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->HttpCode, 202);
    // Seeded with marks, so it shows whether the call wrote to them: the 202 reply replaces both,
    // while the calls that return false must leave them alone.
    std::string m = "m", d = "d";
    EXPECT_TRUE(Engine.HandleErrorReply(r.get(), m, d));
    EXPECT_EQ(m, "Card blocked");
    EXPECT_EQ(d, "abc");
    // Only the code changes on the same object, so the different result comes from the code and
    // not from the message or the details.
    r->HttpCode = 200;
    m = "m";
    d = "d";
    EXPECT_FALSE(Engine.HandleErrorReply(r.get(), m, d));
    EXPECT_FALSE(Engine.HandleErrorReply(nullptr, m, d));
    EXPECT_EQ(m, "m");
    EXPECT_EQ(d, "d");
}

TEST_F(ExchangeTest, NetworkFailures) {
    const std::string comm = Translate("err_CommErr");
    struct {
        std::string Address;
        const char* Word;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(ClosedPort()), "onnect"},
        {kUnresolvable, "resolve"},
    };
    for (const auto& c : cases) {
        // The redirect argument takes the place of the peer's address from the settings, so the
        // scripted peer is not contacted here.
        SetProgramArguments({"nv", "--velksrvredirect", c.Address});
        std::unique_ptr<TNorvaServerResponse> r;
        std::string msg;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(Run(r, msg));
        // Both failures are decided on this machine, so they must show up quickly and not by
        // running into a long timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.Address;
        EXPECT_EQ(msg.rfind(comm, 0), 0u) << msg;
        EXPECT_NE(msg.find(c.Word), std::string::npos) << msg;
        EXPECT_FALSE(r);
    }
    SetProgramArguments({});
}

TEST_F(ExchangeTest, SilentServerIsBoundedByTheReadTimeout) {
    // The second value is the wait for bytes, kept short because the silent peer makes the test
    // last that long.
    Engine.Http->SetTimeouts(2000, 300);
    TPeerAction silent;
    silent.Silent = true;
    Peer.Push(silent);
    std::unique_ptr<TNorvaServerResponse> r;
    std::string msg;
    EXPECT_FALSE(Run(r, msg));
    EXPECT_EQ(msg, Translate("err_CommErr") + "Read timed out");
    // The silent peer waits for the client to close, so this shows that a timed-out post drops its
    // connection. With no record in time, at(0) throws and the test fails.
    EXPECT_TRUE(Peer.Connections(1).at(0).ClosedByClient);
}

TEST_F(ExchangeTest, DrippingServerIsBoundedAsAWhole) {
    // Peers that keep every wait for bytes short but would make the post as
    // a whole take far longer than its bound. The post ends with the bound:
    // not before it, and not much after it.
    const std::string raw = HttpReply("200 OK", EncodeReplyBody(Reply("slow")));
    const size_t headSize = raw.find("\r\n\r\n") + 4;
    // Room for a loaded machine; a post that let each wait take its full
    // time would end with the next byte, 700 ms late in the last case.
    const auto margin = std::chrono::milliseconds(500);
    struct TCase {
        const char* Name;
        long WaitMs, PostMs;
        TPeerAction Action;
    } cases[] = {
        {"a byte every 40 ms", 2000, 400, {raw, true, false, true, 40, 0}},
        {"a byte every 40 ms after the head", 2000, 400, {raw, true, false, true, 40, headSize}},
        // Only the post's bound can stop it: each wait would end with a byte.
        {"a byte just before each wait runs out", 1000, 2000, {raw, true, false, true, 900, 0}},
    };
    for (const auto& c : cases) {
        Engine.Http->SetTimeouts(2000, c.WaitMs, c.PostMs);
        Peer.Push(c.Action);
        std::unique_ptr<TNorvaServerResponse> r;
        std::string msg;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(Run(r, msg)) << c.Name;
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(msg, Translate("err_CommErr") + "Read timed out") << c.Name;
        EXPECT_FALSE(r) << c.Name;
        EXPECT_GE(took, std::chrono::milliseconds(c.PostMs)) << c.Name;
        EXPECT_LT(took, std::chrono::milliseconds(c.PostMs) + margin) << c.Name;
    }
    const auto conns = Peer.Connections(std::size(cases));
    ASSERT_EQ(conns.size(), std::size(cases));
    for (const auto& c : conns)
        EXPECT_TRUE(c.ClosedByClient);
}

TEST_F(ExchangeTest, PostPacketOutcome) {
    Peer.PushReply(HttpReply("404 Not Found", "body"));
    Peer.PushReply(HttpReply("200 OK", EncodeReplyBody("plain \xE9 reply")));
    std::unique_ptr<TNorvaServerResponseStatus> st;
    // Both start filled to show that the call clears them: after the 404 the reply is empty
    // although the server sent a body.
    std::string reply = "x", err = "y";
    // True means only that an HTTP reply came in; the status code in st has to be judged
    // separately. A failed connection returns false instead.
    ASSERT_TRUE(Engine.PostPacket(kPacket, st, reply, err));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->ResponseCode, 404);
    EXPECT_EQ(st->ResponseText, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(reply, "");
    EXPECT_EQ(err, "");
    ASSERT_TRUE(Engine.PostPacket(kPacket, st, reply, err));
    EXPECT_EQ(st->ResponseCode, 200);
    // The byte E9 alone is not valid UTF-8, so the reply must be passed on byte for byte without
    // conversion.
    EXPECT_EQ(reply, "plain \xE9 reply");

    SetProgramArguments({"nv", "--velksrvredirect", "127.0.0.1:" + std::to_string(ClosedPort())});
    EXPECT_FALSE(Engine.PostPacket(kPacket, st, reply, err));
    // The status of the previous call was still in st, so a failed post has to clear it.
    EXPECT_FALSE(st);
    EXPECT_FALSE(err.empty());
    SetProgramArguments({});
}

// ---------------------------------------------------------------------------
// Reading a reply, without the network.

namespace {

// Takes plain XML, after the transport layers have been removed. The result and the message are
// dropped, so a null pointer is the only sign of an unreadable reply.
std::unique_ptr<TNorvaServerResponse> Parse(const std::string& Xml, int32_t Code = 200) {
    TNorvaServerResponseStatus st;
    st.ResponseCode = Code;
    st.ResponseText = "HTTP/1.1 " + std::to_string(Code) + " X";
    std::unique_ptr<TNorvaServerResponse> r;
    std::string msg;
    ReadServerReply(Xml, st, r, msg);
    return r;
}

} // namespace

TEST(ReadReply, DetailsAndData) {
    // The details are decoded across the line break and without padding: YWJj gives "abc" and Zg
    // gives "f".
    auto r = Parse(Reply("m", "YWJj\r\nZg"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Details, "abcf");
    // Without a data element the node is empty, which the caller can test like a pointer.
    EXPECT_FALSE(r->Data);
    r = Parse("<response><status><statusmessage>m</statusmessage><details></details></status>"
              "<data><Session ID='9'/></data></response>");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Details, "");
    ASSERT_TRUE(r->Data);
    // The path starts at the data element itself, not at the root of the reply.
    EXPECT_EQ(r->Data.SelectSingleNode("./Session/@ID").Text(), "9");
    // Details are decoded but not decrypted: bytes come back as sent.
    r = Parse(Reply("m", ServerOuterEncode("\x01\xFE\x80")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Details, "\x01\xFE\x80");
}

TEST(ReadReply, ParseNextActionTable) {
    TNorvaUpdate e;
    struct {
        std::string Data;
        uint8_t Step;
        std::string Name;
    } cases[] = {
        {"<data><nextAction name='actFinish'/></data>", 6, "actFinish"},
        {"<data><nextAction name='actStart'/></data>", 2, "actStart"},
        {"<data><nextAction name='actBind'/></data>", 4, "actBind"},
        {"<data><nextAction name='actRebind'/></data>", 4, "actRebind"},
        {"<data><nextAction name='actUpdate'/></data>", 4, "actUpdate"},
        {"<data><nextAction name='ActFinish'/></data>", 0, "ActFinish"},
        {"<data><nextAction name='actFinish '/></data>", 0, "actFinish "},
        {"<data><nextAction name=''/></data>", 0, ""},
        {"<data><nextAction/></data>", 0, ""},
        {"<data/>", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        auto r = Parse(Reply("m", "", c.Data));
        ASSERT_TRUE(r) << c.Data;
        // The name is overwritten in each row, with an empty text where the action or its name is
        // missing, so no earlier name survives.
        std::string name = "previous";
        // Names are matched exactly: another case or a trailing blank gives step 0, but the name
        // is still returned as it was sent. Three different names share step 4, so the step alone
        // does not tell them apart.
        EXPECT_EQ(e.ParseNextAction(*r, name), c.Step) << c.Data;
        EXPECT_EQ(name, c.Name) << c.Data;
    }
}

TEST(ReadReply, DataNodeOutlivesTheResponse) {
    TXmlNode data;
    {
        auto r = Parse(Reply("m", "", "<data><norva_command>00A4</norva_command></data>"));
        ASSERT_TRUE(r);
        // The response is destroyed at the end of this block, so the copied node must itself keep
        // alive the document it points into.
        data = r->Data;
    }
    EXPECT_EQ(data.SelectSingleNode("./norva_command").Text(), "00A4");
}
