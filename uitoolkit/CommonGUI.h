#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IniFile.h"

// The user-interface languages; a position in the step-1 language list is a
// value of this type.
enum TLanguageID : uint8_t {
    lngEnglish,
    lngCroatian,
    lngFrench,
    lngGerman,
    lngItalian,
    lngPolish,
    lngRussian,
    lngSpanish,
    lngUkrainian,
    lngPortugueseBR,
    lngPersian,
};

inline constexpr int LanguageCount = 11;

// The value name ("lngEnglish"): the language file's name and the language
// identifier sent to the server.
const char* LanguageIDName(TLanguageID Language);

// The folder of the language files, relative to the working directory at
// each access. Tests may point it elsewhere.
extern std::string LangDir;

class QWidget;
// The step windows in step order, then the confirm-exit dialog. Owned by the
// main block; the translator only keeps a pointer.
using TFormList = std::vector<QWidget*>;

// One collected window text: the control and its form key.
struct TTranslateItem {
    QWidget* Component = nullptr; // not owned
    std::string Key;
};

class TUITranslator {
public:
    // Opens the English file; raises Exception("Internal error. String INI
    // file not found") when it does not exist. The windows of Forms are
    // scanned by the window side of the translator.
    explicit TUITranslator(const TFormList* Forms);
    virtual ~TUITranslator();

    TUITranslator(const TUITranslator&) = delete;
    TUITranslator& operator=(const TUITranslator&) = delete;

    static std::string LangFileName(TLanguageID Language);

    // The text of a message key in the current language, else in English,
    // else the key itself.
    std::string TranslateString(const std::string& Key);

    // The Windows font character set of a language's texts.
    static uint8_t CharsetOf(TLanguageID Language);

    // The window side (FormTranslation.cpp, in uitoolkit_widgets): the keyed
    // texts of the windows are collected at creation and retranslated here.
    void TranslateAll();
    void ScanForms();
    void ScanControl(QWidget* Container);
    void AddItem(QWidget* Control);
    static void GetControlText(QWidget* Control, std::string& Text);
    static void SetControlText(QWidget* Control, const std::string& Text, uint8_t Charset);
    std::string LookupKey(const std::string& Key);

    // Lookups in language files so far (for tests).
    size_t LookupCount() const { return FLookupCount; }

    const TFormList* Forms() const { return FForms; }
    const std::vector<std::unique_ptr<TTranslateItem>>& Items() const { return FItems; }

    TLanguageID Language = lngEnglish;

private:
    std::string ReadMain(const TIniFile& Ini, const std::string& Key);

    const TFormList* FForms;
    std::vector<std::unique_ptr<TTranslateItem>> FItems;
    std::unique_ptr<TIniFile> FIni; // open only during one translation
    TIniFile FDefIni;
    size_t FLookupCount = 0;
};

// Runs the window scan at creation. Set by the window side when a window is
// created; creating a translator over a non-empty window list without it is
// an error.
extern void (*FormScanner)(TUITranslator& Translator);

// The program's one translator: set by the main block after the windows
// exist, reset by it after they are freed. Empty otherwise.
extern std::unique_ptr<TUITranslator> Translator;

// Text := the translation of Key, or Key itself when there is no translator.
void Translate(const std::string& Key, std::string& Text);
std::string Translate(const std::string& Key);
