#include "stepCheckVelk_4.h"

#include <QColor>
#include <QFont>
#include <QPalette>

#include "Artwork.h"
#include "CommonGUI.h"
#include "Format.h"
#include "HexDigits.h"
#include "Registry.h"
#include "SysUtils.h"
#include "UpdateNVProcess.h"
#include "velklib/VelkLib.h"

uint8_t CommType = 0;
const uint16_t LptPorts[3] = {0x378, 0x278, 0x3BC};
const char* const RegKeyPath = "Software\\Mirovanta\\Velkon";

namespace {

constexpr int32_t DefaultManualPort = 0x378;

enum : uint8_t { selAuto = 0, selManual = 1, selLpt1 = 2, selLpt3 = 4 };

void SetFieldColor(QWidget* W) {
    QPalette P = W->palette();
    P.setColor(QPalette::Base, FieldColour);
    P.setColor(QPalette::Button, FieldColour);
    W->setPalette(P);
}

// The text read as a hexadecimal number of at most 32 bits; false for any
// other text, the empty one included.
bool ReadHex(const std::string& Text, int32_t& Value) {
    uint32_t V = 0;
    if (!HexTextToUInt32(Text, V))
        return false;
    Value = static_cast<int32_t>(V);
    return true;
}

// 1 to 4 hexadecimal digits, in either case.
bool IsPortAddressText(const std::string& Text) {
    int32_t Unused = 0;
    return Text.size() <= 4 && ReadHex(Text, Unused);
}

std::string AddressText(int32_t Address) {
    return Format("%.3X", {Address});
}

TNorvaUpdate& Engine() {
    if (!UpdateEngine)
        throw Exception("The update engine has not been created.");
    return *UpdateEngine;
}

} // namespace

TFrmStepCheckVelk::TFrmStepCheckVelk()
    : TResultStepForm({.ClientWidth = 554,
                       .Step = 4,
                       .LeftFrameTop = -4,
                       .LeftFrameHeight = 353,
                       .StepPictureLeft = 330}) {
    SetHint("~lbl_VelkConn");
    QWidget* C = Client();

    Label3->setGeometry(176, 48, 377, 33);
    Label3->SetCaption("~lbl_VelkStatus");

    lpt_communication = new TRadioButton(C);
    lpt_communication->setGeometry(192, 80, 113, 17);
    lpt_communication->setText(QStringLiteral("LPT"));
    Usb_communication = new TRadioButton(C);
    Usb_communication->setGeometry(192, 104, 113, 17);
    Usb_communication->setText(QStringLiteral("USB"));
    for (TRadioButton* R : {lpt_communication, Usb_communication}) {
        R->setFont(Tahoma(11, true));
        SetTextColour(R, Qt::black);
    }
    lpt_communication->setChecked(true);

    btnConnectVelk =
        MakeImageBtn(C, TButtonArt::Connect, "~lbl_VelkConnect", 192, 128, blGlyphRight, 25, 3);

    // The group box's children are placed relative to it.
    const int GbLeft = 328, GbTop = 80;
    gbVelkPort = new TGroupBox(C);
    gbVelkPort->setGeometry(GbLeft, GbTop, 217, 137);
    gbVelkPort->SetCaption("~lbl_nv_portselect");
    gbVelkPort->setFont(Tahoma(11, false));
    SetTextColour(gbVelkPort, TextColour);

    lblVelkPort = new TLabel(gbVelkPort);
    lblVelkPort->setGeometry(344 - GbLeft, 104 - GbTop, 61, 13);
    lblVelkPort->SetCaption("~lbl_VelkPort");

    cbPortSel = new TComboBox(gbVelkPort);
    cbPortSel->setGeometry(344 - GbLeft, 128 - GbTop, 65, 22);
    for (const char* Item : {"Auto", "Manual", "LPT1", "LPT2", "LPT3"})
        cbPortSel->addItem(QString::fromLatin1(Item));
    SetFieldColor(cbPortSel);

    lblPortAddress = new TLabel(gbVelkPort);
    lblPortAddress->setGeometry(432 - GbLeft, 104 - GbTop, 83, 13);
    lblPortAddress->SetCaption("~lbl_PortAddress");

    edtVelkPortAddress = new TEdit(gbVelkPort);
    edtVelkPortAddress->setGeometry(432 - GbLeft, 128 - GbTop, 81, 22);
    SetFieldColor(edtVelkPortAddress);

    leFirmwareVersion = new TLabeledEdit(gbVelkPort);
    leFirmwareVersion->SetBounds(344 - GbLeft, 184 - GbTop, 65, 18);
    leFirmwareVersion->EditLabel()->SetCaption("~lbl_FirmwareVers");
    leVelkSerial = new TLabeledEdit(gbVelkPort);
    leVelkSerial->SetBounds(440 - GbLeft, 184 - GbTop, 97, 18);
    leVelkSerial->EditLabel()->SetCaption("~lbl_VelkSerial");
    for (TLabeledEdit* E : {leFirmwareVersion, leVelkSerial}) {
        E->setReadOnly(true);
        E->setFont(Tahoma(12, true));
        SetFieldColor(E);
    }
    for (QWidget* W : std::initializer_list<QWidget*>{lblVelkPort, lblPortAddress,
                                                      leFirmwareVersion->EditLabel(),
                                                      leVelkSerial->EditLabel()}) {
        W->setFont(Tahoma(11, false));
        SetTextColour(W, TextColour);
    }

    CreateResultDisplay(208, {224, 216, 320, 33}, {176, 256, 369, 33}, FieldColour);
    Label1->SetCaption("~lbl_VelkStatus");

    btnPrev->setEnabled(false);
    btnNext->setEnabled(false);
    btnCancel->setEnabled(true);

    // Qt's activated is the user's pick, like the platform's change event;
    // the program's own index changes do not fire it.
    BindHandler(cbPortSel, &QComboBox::activated, [this] { cbPortSelChange(); });
    BindHandler(edtVelkPortAddress, &QLineEdit::textChanged,
                [this] { edtVelkPortAddressChange(); });
    // A radio's click event comes only when the button becomes checked, not
    // for a click on the one that already is. Bound after the creation's
    // check of LPT, which runs no handler.
    auto BindCheck = [this](TRadioButton* Radio, void (TFrmStepCheckVelk::*Click)()) {
        QObject::connect(Radio, &QAbstractButton::toggled, this, [this, Click](bool Checked) {
            if (Checked)
                RunHandler([this, Click] { (this->*Click)(); });
        });
    };
    BindCheck(lpt_communication, &TFrmStepCheckVelk::lpt_communicationClick);
    BindCheck(Usb_communication, &TFrmStepCheckVelk::Usb_communicationClick);
    // A close request during the connection is acted on when it has ended.
    // The events run before the controls are disabled can hold a second
    // click on Connect: it must not start a second device report inside the
    // first.
    QObject::connect(btnConnectVelk, &QAbstractButton::clicked, this, [this] {
        if (FConnecting)
            return;
        FConnecting = true;
        // RunHandler catches what the connection raises.
        RunHandler([this] { RunBusy(TCloseWhileBusy::Defer, [this] { btnConnectVelkClick(); }); });
        FConnecting = false;
    });

    FormCreate();
}

TFrmStepCheckVelk::~TFrmStepCheckVelk() {
    FormDestroy();
}

void TFrmStepCheckVelk::FormCreate() {
    TStepForm::FormCreate();
    LoadSettings();
    cbPortSel->SetItemIndex(FPortSel);
    cbPortSelChange();
    CommType = 0;
}

void TFrmStepCheckVelk::FormDestroy() {
    // Runs from the destructor: a failure to save must not escape it.
    try {
        SaveSettings();
    } catch (...) {
    }
}

void TFrmStepCheckVelk::FormActivate() {
    ClearResults();
}

void TFrmStepCheckVelk::LoadSettings() {
    std::unique_ptr<TRegKey> Key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, RegKeyPath, KEY_QUERY_VALUE, Key) != ERROR_SUCCESS) {
        FPortSel = 0;
        FManualPort = DefaultManualPort;
        return;
    }
    uint32_t Value = 0;
    uint32_t Size = sizeof Value;
    if (RegQueryValueEx(Key.get(), "Port", nullptr, &Value, &Size) == ERROR_SUCCESS &&
        Size == sizeof Value)
        FPortSel = static_cast<int32_t>(Value);
    else
        FPortSel = 0;
    Size = sizeof Value;
    // The address is used as a 16-bit port address: a stored value outside
    // that range counts as unreadable.
    if (RegQueryValueEx(Key.get(), "ManualPort", nullptr, &Value, &Size) == ERROR_SUCCESS &&
        Size == sizeof Value && Value <= 0xFFFF)
        FManualPort = static_cast<int32_t>(Value);
    else
        FManualPort = DefaultManualPort;
    RegCloseKey(Key);
}

void TFrmStepCheckVelk::SaveSettings() {
    std::unique_ptr<TRegKey> Key;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, RegKeyPath, REG_OPTION_NON_VOLATILE,
                       KEY_SET_VALUE | KEY_CREATE_SUB_KEY, Key) != ERROR_SUCCESS)
        return;
    FPortSel = cbPortSel->ItemIndex();
    RegSetValueEx(Key.get(), "Port", REG_DWORD, &FPortSel, sizeof FPortSel);
    RegSetValueEx(Key.get(), "ManualPort", REG_DWORD, &FManualPort, sizeof FManualPort);
    RegCloseKey(Key);
}

void TFrmStepCheckVelk::cbPortSelChange() {
    ReadHex(edtVelkPortAddress->Text(), FManualPort);
    const uint8_t Sel = static_cast<uint8_t>(cbPortSel->ItemIndex());
    FPortSel = Sel;
    edtVelkPortAddress->setEnabled(Sel == selManual);
    if (Sel == selAuto) {
        edtVelkPortAddress->SetText("");
    } else if (Sel == selManual) {
        edtVelkPortAddress->SetText(AddressText(FManualPort));
    } else if (Sel >= selLpt1 && Sel <= selLpt3) {
        FManualPort = LptPorts[Sel - selLpt1];
        edtVelkPortAddress->SetText(AddressText(FManualPort));
    }
}

void TFrmStepCheckVelk::edtVelkPortAddressChange() {
    const std::string Text = edtVelkPortAddress->Text();
    if (edtVelkPortAddress->isModified() && !Text.empty()) {
        const char* Error = nullptr;
        if (Text.size() > 4)
            Error = "err_ExceedsMax";
        else if (!IsPortAddressText(Text))
            Error = "err_NotHex";
        if (Error) {
            // Put the accepted text back even when the box's text fails.
            std::string Box;
            try {
                Box = Format(Translate(Error), {Text});
            } catch (...) {
                edtVelkPortAddress->SetText(FLastPortText);
                throw;
            }
            Application.MessageBox(Box, "Error", MB_OK | MB_ICONERROR);
            edtVelkPortAddress->SetText(FLastPortText);
        }
    }
    FLastPortText = edtVelkPortAddress->Text();
}

void TFrmStepCheckVelk::lpt_communicationClick() {
    if (!lpt_communication->isChecked())
        return;
    CommType = 0;
    cbPortSel->setEnabled(true);
    edtVelkPortAddress->setEnabled(true);
}

void TFrmStepCheckVelk::Usb_communicationClick() {
    if (!Usb_communication->isChecked())
        return;
    CommType = 1;
    cbPortSel->setEnabled(false);
    edtVelkPortAddress->setEnabled(false);
    lpt_communication->setChecked(false);
}

uint16_t TFrmStepCheckVelk::FindVelkPort() {
    if (FPortSel == selAuto) {
        for (const uint16_t Address : LptPorts) {
            StatusLine->SetSimpleText(Format(Translate("msg_CheckingPort"), {Address}));
            ProcessMessages();
            if (Engine().CheckVelkPort(Address))
                return Address;
        }
        return 0;
    }
    if (FPortSel == selManual)
        ReadHex(edtVelkPortAddress->Text(), FManualPort);
    const uint16_t Port = static_cast<uint16_t>(FManualPort);
    return Engine().CheckVelkPort(Port) ? Port : 0;
}

void TFrmStepCheckVelk::btnConnectVelkClick() {
    set_communication_type(CommType);
    ClearResults();
    ProcessMessages();
    SetControlsEnabled(false, {btnNext, btnPrev, btnCancel, btnConnectVelk, edtVelkPortAddress,
                               cbPortSel, lpt_communication, Usb_communication});
    StatusLine->SetSimpleText(Translate("msg_VelkConnect"));

    std::string Prefix, Msg, Details;
    uint16_t Port = 0;
    bool Found = true;
    if (CommType == 0) {
        // Whatever stops the search, the user can still leave the window.
        try {
            Port = FindVelkPort();
        } catch (...) {
            btnCancel->setEnabled(true);
            throw;
        }
        Found = Port > 0;
    }

    if (Found) {
        const TEngineReports Reports(
            [this](int32_t Code, const std::string& Text) { OnProgress(Code, Text); }, {btnCancel});
        StatusLine->SetSimpleText(CommType == 0 ? Format(Translate("msg_VelkSearch"), {Port})
                                                : Translate("msg_Usb_connecting"));
        ProcessMessages();
        int32_t Action = 0;
        const bool Ok = Engine().CheckVelkInfo(Port, Msg, Details, Action);
        if (Ok)
            SetControlsEnabled(true, {btnNext, btnCancel});
        Prefix = ResultPrefix(Ok);
        ShowOutcome(Ok, Details);
    } else {
        SetControlsEnabled(true, {btnPrev, btnCancel, btnConnectVelk, cbPortSel});
        edtVelkPortAddress->setEnabled(cbPortSel->ItemIndex() == selManual);
        Prefix = ResultPrefix(false);
        Msg = Translate("err_VelkNotFound");
        Details = Translate("msg_EnsureVelkConnected");
        ShowOutcome(false, Details);
    }

    ShowResult(Prefix, Msg, Details, TMemoRule::WhenNotEmpty);
}

void TFrmStepCheckVelk::OnProgress(int32_t Code, const std::string& Text) {
    if (Code == 1)
        leVelkSerial->SetText(Text);
    else if (Code == 2)
        leFirmwareVersion->SetText(Text);
}

void TFrmStepCheckVelk::ClearResults() {
    ClearResultDisplay();
    leVelkSerial->SetText("");
    leFirmwareVersion->SetText("");
}
