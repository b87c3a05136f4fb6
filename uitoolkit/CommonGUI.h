#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A text written on a window in place of its caption: "~" and a key.
bool IsFormKey(const std::string& Text);

// The texts of the user interface: the language files and their lookup.
// The translation of the windows is the window side's (FormTranslation.h,
// in uitoolkit_widgets), which builds on this class; nothing here calls it.
class TUITranslator {
public:
    // Opens the English file; raises Exception("Internal error. String INI
    // file not found") when it does not exist.
    TUITranslator();
    virtual ~TUITranslator();

    TUITranslator(const TUITranslator&) = delete;
    TUITranslator& operator=(const TUITranslator&) = delete;

    static std::string LangFileName(TLanguageID Language);

    // The text of a message key in the current language, else in English,
    // else the key itself.
    std::string TranslateString(const std::string& Key);

    // The Windows font character set of a language's texts.
    static uint8_t CharsetOf(TLanguageID Language);

    // The texts of form keys ("~key") in the current language, with its file
    // open for this one run: each as LookupKey gives it.
    std::vector<std::string> LookupKeys(const std::vector<std::string>& Keys);
    // A form key's text in the open file of a run, else in English, else the
    // key without its "~"; outside a run, the key as it is.
    std::string LookupKey(const std::string& Key);

    // Lookups in language files so far (for tests).
    size_t LookupCount() const { return FLookupCount; }

    TLanguageID Language = lngEnglish;

private:
    std::string ReadMain(const TIniFile& Ini, const std::string& Key);
    // Key's text in the open file, else in English; empty when neither has it.
    std::string ReadWithFallback(const std::string& Key);
    // Runs Body with the current language's file open; closed after, also
    // when Body throws.
    void WithLanguageFile(const std::function<void()>& Body);

    std::unique_ptr<TIniFile> FIni; // open only during one translation
    TIniFile FDefIni;
    size_t FLookupCount = 0;
};

// The program's one translator: set by the main block after the windows
// exist, reset by it after they are freed. Empty otherwise.
extern std::unique_ptr<TUITranslator> Translator;

// Text := the translation of Key, or Key itself when there is no translator.
void Translate(const std::string& Key, std::string& Text);
std::string Translate(const std::string& Key);
