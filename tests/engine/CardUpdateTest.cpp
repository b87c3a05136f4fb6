// The command sequence: CardAppletUpdate on the data node that CardAuth
// handed out, against the virtual card and the update server simulator.

#include "RelayFixture.h"

#include "CommonGUI.h"
#include "Format.h"
#include "KtCardAPIMain.h"

using namespace enginetest;
using namespace relaytest;

namespace {

// A STORE DATA, which the card manager takes with 90 00 in a session.
std::string Apdu(int I) {
    return Format("80E2000001%.2X", {I});
}

// Nothing is escaped here, so Name and Text must be free of markup characters. Code is printed in
// decimal, as it stands in the packet.
std::string Report(const std::string& Name, uint32_t Code, const std::string& Text) {
    return "<CardCommandRes name='" + Name + "' code='" + std::to_string(Code) + "'>" + Text +
           "</CardCommandRes>";
}

// Splits the card's command log into the part sent by CardAuth and the part sent by the update,
// and builds the progress lists both a finished and a broken-off update should give.
class CardUpdateTest : public RelayFixture {
protected:
    // A session up to the end of CardAuth, with Seq as the command sequence
    // and the report the server expects.
    void Authenticate(const std::string& CardRules, std::vector<TSimCardCmd> Seq,
                      std::optional<std::string> ResultName = std::nullopt,
                      uint32_t ResultCode = 0x9000, const std::string& ResultText = "") {
        TSimScenario s = BaseScenario();
        s.CardCmdSeq = std::move(Seq);
        // Without a name the simulator expects a run to its end; a test whose run stops early
        // passes the command it should stop at.
        s.ResultName = std::move(ResultName);
        s.ResultCode = ResultCode;
        s.ResultText = ResultText;
        StartSession("preset norva\n" + CardRules, s);
        ASSERT_TRUE(Auth()) << Msg << " / " << Details;
        ASSERT_TRUE(Data);
        // Progress and texts of the authentication are dropped here, so that later checks see only
        // what Update leaves behind.
        Progress.clear();
        // Must be counted after Auth and before Update, because SequenceCommands takes everything
        // from this position on as part of the sequence.
        AuthCommands = CardCommands().size();
        Msg.clear();
        Details.clear();
    }

    // The APDUs of the sequence.
    std::vector<std::string> SequenceCommands() const {
        // A test that does not go through Authenticate has to set AuthCommands itself; left at 0,
        // the commands of the authentication would be returned too.
        const auto all = CardCommands();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(AuthCommands),
                                        all.end());
    }

    // The report as the server read it.
    TSimRequest ReportRequest() const {
        // A session makes three requests: cmdCardAuth, cmdCardAuthRes and the report. The check is
        // an EXPECT because an ASSERT cannot be used in a function that returns a value, so the
        // empty log needs its own way out before back().
        const auto requests = Requests();
        EXPECT_EQ(requests.size(), 3u);
        return requests.empty() ? TSimRequest() : requests.back();
    }

    // Code is the share of one command, 40 divided by the number of commands without remainder,
    // and not a running total: three commands give 13, 13, 13. A share that would be 0 is sent as
    // 1.
    static TProgress Executing(size_t Count, int32_t Code) {
        return TProgress(Count, {Code, "Running card commands"});
    }

    // The report goes to the server whether the commands succeeded or not, so its event is there
    // in both cases. Only an update that succeeds adds the event with 100.
    static TProgress Around(const TProgress& Commands, bool Done = true) {
        TProgress p = {{4, "Processing the reply"}};
        p.insert(p.end(), Commands.begin(), Commands.end());
        p.emplace_back(4, "Talking to the server");
        if (Done)
            p.emplace_back(100, "Done");
        return p;
    }

    size_t AuthCommands = 0;
};

} // namespace

TEST_F(CardUpdateTest, WholeUpdateOfThreeCommands) {
    TSimScenario s = BaseScenario();
    // The optional flag is read without regard to case, so "FALSE" works like "false"; other tests
    // use "0" and "1".
    s.CardCmdSeq = {Cmd("DELETE", "true", Apdu(1)), Cmd("LOAD", "false", Apdu(2)),
                    Cmd("INSTALL", "FALSE", Apdu(3))};
    StartSession("preset norva\n", s);
    ASSERT_TRUE(Auth()) << Msg << " / " << Details;
    // The reply that brought the node is gone; the node keeps its document.
    ASSERT_TRUE(Update()) << Msg << " / " << Details;
    EXPECT_EQ(Msg, "The card has been updated.");
    EXPECT_EQ(Details, "Last command INSTALL");

    // Progress is not cleared after Auth here: the first five events belong to the authentication,
    // the other six to the update.
    TProgress whole = {{4, "Connecting ..."},
                       {4, "Talking to the card"},
                       {4, "Talking to the server"},
                       {4, "Talking to the card"},
                       {4, "Talking to the server"},
                       {4, "Processing the reply"},
                       {13, "Running card commands"},
                       {13, "Running card commands"},
                       {13, "Running card commands"},
                       {4, "Talking to the server"},
                       {100, "Done"}};
    EXPECT_EQ(Progress, whole);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Only the last command is reported, with its status word in decimal: 36864 is 0x9000.
    EXPECT_EQ(requests[2].Packet,
              "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate ProtoVersion='1' "
              "SessionID='1001' CardSerial='305419896'><Command "
              "cmdName='cmdCardAppletUpdateRes'><Body><cmdCardAppletUpdateRes><CardCommandRes "
              "name='INSTALL' code='36864'></CardCommandRes></cmdCardAppletUpdateRes></Body>"
              "</Command></NVUpdate></x:packet>");
    const auto apdus = CardCommands();
    // Without this check a shorter log would put end() - 3 before the beginning.
    ASSERT_GE(apdus.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(apdus.end() - 3, apdus.end()),
              (std::vector<std::string>{Apdu(1), Apdu(2), Apdu(3)}));
    // A run to its end keeps the card.
    EXPECT_TRUE(Engine->Card);
}

TEST_F(CardUpdateTest, FiftyCommandsGiveOneEach) {
    std::vector<TSimCardCmd> seq;
    for (int i = 0; i < 50; ++i)
        seq.push_back(Cmd("C" + std::to_string(i), "0", Apdu(i)));
    Authenticate("", seq);
    ASSERT_TRUE(Update()) << Msg << " / " << Details;
    // 40 / 50 is 0 in whole numbers, so this is the case where the share is raised to 1.
    EXPECT_EQ(Progress, Around(Executing(50, 1)));
    EXPECT_EQ(SequenceCommands().size(), 50u);
    EXPECT_EQ(ReportRequest().Field("CardCommandRes/@name"), "C49");
}

TEST_F(CardUpdateTest, FailingCommandStopsTheRun) {
    // The second command of the sequence is answered with 6A80, which is 27264 in decimal. It is
    // not optional, so THIRD must not reach the card.
    Authenticate("gp-reply 2 6A80\n",
                 {Cmd("FIRST", "false", Apdu(1)), Cmd("SECOND", "false", Apdu(2)),
                  Cmd("THIRD", "false", Apdu(3))},
                 "SECOND", 27264);
    // The server judges the code: a failed update is its application error.
    EXPECT_FALSE(Update());
    EXPECT_EQ(Msg, "The update failed.");
    EXPECT_EQ(Details, "SECOND ended with code 27264");
    // One event for two commands sent: a command gives its event only after it has passed, and
    // SECOND did not.
    EXPECT_EQ(Progress, Around(Executing(1, 13), false));
    EXPECT_EQ(SequenceCommands(), (std::vector<std::string>{Apdu(1), Apdu(2)}));
    EXPECT_NE(ReportRequest().Packet.find(Report("SECOND", 27264, "")), std::string::npos);
    // A status word is no failure of the run: the card stays.
    EXPECT_TRUE(Engine->Card);
}

TEST_F(CardUpdateTest, OptionalCommandsMayFail) {
    // The first and third commands are optional and get error status words. The 6A88 of GONE
    // leaves no trace in the report, since LAST overwrites it; 0x6985 of LAST is the 27013 sent,
    // and it makes the update fail.
    Authenticate(
        "gp-reply 1 6A88\ngp-reply 3 6985\n",
        {Cmd("GONE", "true", Apdu(1)), Cmd("LOAD", "false", Apdu(2)), Cmd("LAST", "1", Apdu(3))},
        "LAST", 0x6985);
    EXPECT_FALSE(Update());
    // Every command ran and counted; the last one's status word is reported.
    EXPECT_EQ(Progress, Around(Executing(3, 13), false));
    EXPECT_EQ(SequenceCommands().size(), 3u);
    EXPECT_NE(ReportRequest().Packet.find(Report("LAST", 27013, "")), std::string::npos);
}

TEST_F(CardUpdateTest, FailuresInsideTheSequence) {
    // Name is the command the report should carry and Sent the number of APDUs that reach the card
    // before the failure. Each of these commands also gives one progress event, so Sent serves for
    // both checks.
    struct {
        std::string What;
        std::vector<TSimCardCmd> Seq;
        std::string Name, Text;
        size_t Sent;
    } cases[] = {
        {"optional missing",
         {Cmd("A", "true", Apdu(1)), TSimCardCmd{std::string("B"), std::nullopt, Apdu(2)}},
         "B",
         "Failure: Could not convert variant of type (Null) into type (Boolean)",
         1},
        {"name missing",
         {Cmd("A", "true", Apdu(1)), TSimCardCmd{std::nullopt, std::string("true"), Apdu(2)}},
         "A",
         "Failure: Could not convert variant of type (Null) into type (String)",
         1},
        {"optional not Boolean",
         {Cmd("A", "yes", Apdu(1))},
         "A",
         "Failure: 'yes' is not a valid boolean value",
         0},
        {"odd length",
         {Cmd("A", "true", Apdu(1)), Cmd("ODD", "false", "80E2000001ABC")},
         "ODD",
         "Failure: invalid hex2bin string input: 80e2000001abc",
         1},
        {"not hex",
         {Cmd("MARKUP", "false", "80<E2>")},
         "MARKUP",
         "Failure: invalid hex2bin string input: 80<e2>",
         0},
        {"empty command",
         {Cmd("EMPTY", "false", "")},
         "EMPTY",
         "Failure: Card command too short: ''",
         0},
    };
    for (const auto& c : cases) {
        NextCase();
        Authenticate("", c.Seq, c.Name, 0, c.Text);
        EXPECT_FALSE(Update()) << c.What;
        EXPECT_EQ(Msg, "The update failed.") << c.What;
        EXPECT_EQ(SequenceCommands().size(), c.Sent) << c.What;
        // With two commands the share is 20, with one it is 40. It is worked out from the whole
        // sequence, including commands that are never reached.
        EXPECT_EQ(Progress, Around(Executing(c.Sent, 40 / int32_t(c.Seq.size())), false)) << c.What;
        const TSimRequest report = ReportRequest();
        EXPECT_EQ(report.Field("CardCommandRes/@name"), c.Name) << c.What;
        // A failure has no status word to report, so the code is 0 and the text explains what
        // happened.
        EXPECT_EQ(report.Field("CardCommandRes/@code"), "0") << c.What;
        EXPECT_EQ(report.Field("CardCommandRes"), c.Text) << c.What;
        // A run broken off by a failure releases the card; the next
        // authentication needs a new card search.
        EXPECT_FALSE(Engine->Card) << c.What;
    }
    Progress.clear();
    EXPECT_FALSE(Auth());
    EXPECT_EQ(Msg, "Cannot connect to the card");
}

TEST_F(CardUpdateTest, CardTakenOutDuringTheSequence) {
    Authenticate("", {Cmd("FIRST", "false", Apdu(1)), Cmd("SECOND", "false", Apdu(2)),
                      Cmd("THIRD", "false", Apdu(3))});
    // The card leaves the reader while the first command's progress is shown.
    Engine->OnProgress = [this](int32_t code, const std::string& text) {
        Progress.emplace_back(code, text);
        // Event one is "Processing the reply", event two follows FIRST. The card is therefore gone
        // after FIRST was answered and before SECOND is sent, which is why SECOND is the name
        // reported.
        if (Progress.size() == 2)
            Sandbox->RemoveCard(0);
    };
    // The server learns the code from the report itself.
    CheckProblems = false;
    EXPECT_FALSE(Update());
    EXPECT_FALSE(Engine->Card);
    EXPECT_EQ(Progress, Around(Executing(1, 13), false));

    const TSimRequest report = ReportRequest();
    EXPECT_EQ(report.Field("CardCommandRes/@name"), "SECOND");
    const std::string code = report.Field("CardCommandRes/@code");
    // Codes from 0x80100000 to 0x8010FFFF all have ten decimal digits, from 2148532224 to
    // 2148597759. A negative number would fail here before it is converted.
    ASSERT_EQ(code.size(), 10u) << code;
    const uint32_t errorCode = static_cast<uint32_t>(std::stoul(code));
    // Smart card errors of the system share the upper half 0x8010. The lower half tells which
    // error it was and is left open, but the text below must show the same number in hex.
    EXPECT_EQ(errorCode & 0xFFFF0000u, 0x80100000u) << code;
    // The card layer's whole message follows the text of the key; its line
    // breaks travel as character references, so the packet stays one line
    // and the server reads them as they were.
    const std::string text = "Card failure: Error sending APDU!\n\rSmartCard API error $" +
                             Format("%X", {errorCode}) + "\n\r";
    // rfind from position 0 tests for a beginning only; what the card layer adds after the second
    // line break is not compared.
    EXPECT_EQ(report.Field("CardCommandRes").rfind(text, 0), 0u) << report.Field("CardCommandRes");
    EXPECT_NE(report.Packet.find("<CardCommandRes name='SECOND' code='" + code +
                                 "'>Card failure: Error sending APDU!&#10;&#13;SmartCard API "
                                 "error $" +
                                 Format("%X", {errorCode}) + "&#10;&#13;"),
              std::string::npos)
        << report.Packet;
    // The simulator expected a completed run; nothing else may differ.
    for (const auto& p : Server->AllProblems())
        EXPECT_NE(p.find(", expected"), std::string::npos) << p;
}

TEST_F(CardUpdateTest, SequenceWithoutCommands) {
    // An empty CardCmdSeq and a reply without that element must come out the same: nothing runs,
    // and the report has an empty name and code 0. As 0 is not 0x9000, the update counts as
    // failed, but nothing was broken off, so the card stays.
    for (const bool withSeq : {true, false}) {
        NextCase();
        TSimScenario s = BaseScenario();
        s.CardCmdSeq = {};
        s.ResultName = "";
        s.ResultCode = 0;
        StartSession("preset norva\n", s);
        if (!withSeq) {
            TSimReply r;
            r.Command = "cmdCardAuthRes";
            r.Omit = {"CardCmdSeq"};
            Server->AddReply(r);
        }
        ASSERT_TRUE(Auth());
        EXPECT_FALSE(Update());
        EXPECT_EQ(Details, " ended with code 0");
        EXPECT_TRUE(Engine->Card);
        EXPECT_NE(ReportRequest().Packet.find(Report("", 0, "")), std::string::npos);
    }
}

TEST_F(CardUpdateTest, CommandsInDocumentOrderAcrossSequenceElements) {
    TSimScenario s = BaseScenario();
    StartSession("preset norva\n", s);
    TSimReply r;
    r.Command = "cmdCardAuthRes";
    // Only A, B and C may run. Other has the wrong element name, Y stands outside a CardCmdSeq,
    // and the empty CardCmdSeq must not end the search before C. The line breaks and blanks around
    // the third APDU have to be stripped.
    r.DataXml = "<CardCmdSeq><CardCmd name='A' optional='false'>" + Apdu(1) +
                "</CardCmd><Other name='X' optional='false'>" + Apdu(9) +
                "</Other><CardCmd name='B' optional='false'>" + Apdu(2) +
                "</CardCmd></CardCmdSeq><CardCmd name='Y' optional='false'>" + Apdu(8) +
                "</CardCmd><CardCmdSeq/><CardCmdSeq><CardCmd name='C' optional='false'>\n  " +
                Apdu(3) + "\n</CardCmd></CardCmdSeq>";
    Server->AddReply(r);
    ASSERT_TRUE(Auth());
    AuthCommands = CardCommands().size();
    Progress.clear();
    EXPECT_TRUE(Update()) << Msg << " / " << Details;
    EXPECT_EQ(SequenceCommands(), (std::vector<std::string>{Apdu(1), Apdu(2), Apdu(3)}));
    // The share shows what was counted: three commands give 13, while counting Other and Y as well
    // would give 40 / 5 = 8.
    EXPECT_EQ(Progress, Around(Executing(3, 13)));
    EXPECT_EQ(ReportRequest().Field("CardCommandRes/@name"), "C");
}

TEST_F(CardUpdateTest, NameWithMarkupArrivesIntact) {
    const std::string name = "it's <LOAD> & \"more\"";
    TSimScenario s = BaseScenario();
    s.CardCmdSeq = {Cmd(name, "false", Apdu(1))};
    StartSession("preset norva\n", s);
    ASSERT_TRUE(Auth());
    ASSERT_TRUE(Update()) << Msg << " / " << Details;
    const TSimRequest report = ReportRequest();
    // The parsed value shows that the server gets the name back unchanged, the raw packet below
    // that each of the five special characters was escaped inside the quoted attribute.
    EXPECT_EQ(report.Field("CardCommandRes/@name"), name);
    EXPECT_NE(report.Packet.find("<CardCommandRes name='it&apos;s &lt;LOAD&gt; &amp; "
                                 "&quot;more&quot;' code='36864'></CardCommandRes>"),
              std::string::npos)
        << report.Packet;
}

TEST_F(CardUpdateTest, ReportExchangeFailing) {
    Authenticate("", {Cmd("ONLY", "false", Apdu(1))});
    // The server closes the connection at the report, so the card command has already run when the
    // update fails.
    TSimReply hangUp;
    hangUp.Command = "cmdCardAppletUpdateRes";
    hangUp.Mode = TSimReply::Close;
    Server->AddReply(hangUp);
    // A value put in beforehand shows that Update replaces the caller's text and does not just
    // leave it alone.
    Details = "caller";
    EXPECT_FALSE(Update());
    const std::string prefix = Translate("err_CommErr");
    EXPECT_EQ(Msg.rfind(prefix, 0), 0u) << Msg;
    // The message must go on after the translated beginning, with the reason for the failure.
    EXPECT_GT(Msg.size(), prefix.size());
    EXPECT_EQ(Details, "The server could not be reached");
    EXPECT_EQ(Progress, Around(Executing(1, 40), false));
    EXPECT_TRUE(Engine->Card);
}

TEST_F(CardUpdateTest, ApplicationErrorAtEachExchange) {
    for (const std::string command : {"cmdCardAuth", "cmdCardAuthRes", "cmdCardAppletUpdateRes"}) {
        NextCase();
        TSimScenario s = BaseScenario();
        s.CardCmdSeq = {Cmd("ONLY", "false", Apdu(1))};
        StartSession("preset norva\n", s);
        TSimReply refusal;
        refusal.Command = command;
        // Status 202 marks an application error: its message and details reach the caller word for
        // word, at whichever of the three exchanges it comes.
        refusal.HttpStatus = 202;
        refusal.StatusMessage = "Refused at " + command;
        refusal.Details = "Try again (" + command + ")";
        Server->AddReply(refusal);
        Msg = Details = "caller";
        // The first two commands are refused within Auth, so Update is reached only for the
        // report.
        if (command != "cmdCardAppletUpdateRes") {
            EXPECT_FALSE(Auth()) << command;
        } else {
            ASSERT_TRUE(Auth()) << Msg;
            Progress.clear();
            EXPECT_FALSE(Update());
            EXPECT_EQ(Progress, Around(Executing(1, 40), false));
        }
        EXPECT_EQ(Msg, "Refused at " + command);
        EXPECT_EQ(Details, "Try again (" + command + ")");
    }
}

TEST_F(CardUpdateTest, FirstCommandFailingEndsTheRunAtOnce) {
    Authenticate("gp-reply 1 6A80\n",
                 {Cmd("FIRST", "false", Apdu(1)), Cmd("SECOND", "false", Apdu(2))}, "FIRST", 27264);
    EXPECT_FALSE(Update());
    EXPECT_EQ(Details, "FIRST ended with code 27264");
    // No command passed, so no share is shown between the two outer events.
    EXPECT_EQ(Progress, Around({}, false));
    EXPECT_EQ(SequenceCommands(), (std::vector<std::string>{Apdu(1)}));
    EXPECT_NE(ReportRequest().Packet.find(Report("FIRST", 27264, "")), std::string::npos);
    EXPECT_TRUE(Engine->Card);
}

TEST_F(CardUpdateTest, ProgressHandlerRaisingInsideTheSequenceIsReported) {
    Authenticate("", {Cmd("FIRST", "false", Apdu(1)), Cmd("SECOND", "false", Apdu(2))}, "FIRST", 0,
                 "Failure: window gone");
    Engine->OnProgress = [this](int32_t Code, const std::string& Text) {
        Progress.emplace_back(Code, Text);
        // Only the event of a command raises. The event is recorded first, so the list below still
        // contains it.
        if (Text == "Running card commands")
            throw Exception("window gone");
    };
    EXPECT_FALSE(Update());
    EXPECT_EQ(Msg, "The update failed.");
    // The failure broke the run off after its first command's event.
    EXPECT_EQ(Progress, Around(Executing(1, 20), false));
    EXPECT_EQ(SequenceCommands(), (std::vector<std::string>{Apdu(1)}));
    const TSimRequest report = ReportRequest();
    EXPECT_EQ(report.Field("CardCommandRes/@name"), "FIRST");
    // FIRST had already been answered by the card, but the exception replaces its status word: the
    // report carries code 0 and the text of the exception.
    EXPECT_EQ(report.Field("CardCommandRes/@code"), "0");
    EXPECT_EQ(report.Field("CardCommandRes"), "Failure: window gone");
    EXPECT_FALSE(Engine->Card);
}

TEST_F(CardUpdateTest, UpdateWithoutACard) {
    Authenticate("", {Cmd("ONLY", "false", Apdu(1))}, "ONLY", 0,
                 "Failure: Cannot connect to the card");
    // The card is dropped between Auth and Update. The name is read before the card is needed, so
    // the failure is still reported under ONLY, with no APDU sent and no share shown.
    Engine->Card.reset();
    EXPECT_FALSE(Update());
    EXPECT_TRUE(SequenceCommands().empty());
    EXPECT_EQ(Progress, Around({}, false));
}

TEST_F(CardUpdateTest, UpdateInstallsTheNewApplet) {
    // The server's own sequence: DELETE, INSTALL for load, two LOAD blocks,
    // INSTALL for install.
    Authenticate("applet-version 0105\ninstall-version 0200\ninstall-description Norva 2\n",
                 BaseScenario().CardCmdSeq);
    ASSERT_TRUE(Update()) << Msg << " / " << Details;
    EXPECT_EQ(Msg, "The card has been updated.");
    // Five commands give 40 / 5 = 8 each.
    EXPECT_EQ(Progress, Around(Executing(5, 8)));
    EXPECT_EQ(ReportRequest().Field("CardCommandRes/@name"), "INSTALL_FOR_INSTALL");

    // A new card check finds the applet of the sequence on the card.
    TSimScenario s = BaseScenario();
    // The server now has to expect the applet that the sequence installed, no longer the one the
    // card started with.
    s.AppletVersion = 0x0200;
    s.AppletDescription = "Norva 2";
    Server->SetScenario(s);
    // Without this the requests of the update session would still be in the log, and requests[0]
    // would be the first of those.
    Server->ClearLog();
    int32_t action = -1;
    ASSERT_TRUE(Engine->CheckPrerequisites(Msg, Details, action)) << Msg << " / " << Details;
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The version travels in decimal: 0x0200 is 512.
    EXPECT_EQ(requests[0].Field("AppletInfo/@version"), "512");
    EXPECT_EQ(requests[0].Field("AppletInfo/@description"), "Norva 2");
}
