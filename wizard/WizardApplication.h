#pragma once

// The application object: title, the application-wide hint and its handler,
// and the standard boxes.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

// Message box flags used by the program.
enum : int32_t { MB_OK = 0, MB_ICONERROR = 0x10 };

// The application object: title, the application-wide hint and its handler,
// and the standard boxes (the icon is the QApplication's). Texts are the system's bytes, shown in
// the character set of the current language.
class TApplication {
public:
    std::string Title;
    // Set whenever the control under the mouse changes (idle-time tracking);
    // every change runs OnHint.
    std::string Hint;
    std::function<void()> OnHint;

    // A modal box with one OK button. Tests replace MessageBoxHook to record
    // the box instead of showing it.
    int32_t MessageBox(const std::string& Text, const std::string& Caption, int32_t Flags);
    std::function<int32_t(const std::string& Text, const std::string& Caption, int32_t Flags)>
        MessageBoxHook;

    // The standard report of an exception that escaped an event handler: an
    // error box with the exception's message, captioned with Title; a full
    // stop is added after a last character above "." in code order.
    void ShowException(const std::exception& E);

    // The window system's request to end the program: every open box and
    // window leaves its modal loop at once (a window as Cancel, without its
    // close query), and none shows any more, so the step loop ends and the
    // program leaves through its normal end.
    void Terminate();
    bool Terminated = false;

    // Starts the idle-time hint tracking over the program's windows, for as
    // long as the current QApplication lives.
    void StartHintTracking();
};

extern TApplication Application;

// The character set of the current language (0 without a translator).
uint8_t CurrentCharset();

// The hint is taken only when the event loop of a modal window is idle, not
// while a handler runs pending messages: the innermost scope decides. A
// handler runs in TInHandler(true), a modal loop in TInHandler(false).
class TInHandler {
public:
    explicit TInHandler(bool Value);
    ~TInHandler();
    TInHandler(const TInHandler&) = delete;
    TInHandler& operator=(const TInHandler&) = delete;

private:
    bool FSaved;
};
