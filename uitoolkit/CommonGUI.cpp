#include "CommonGUI.h"

#include <sys/stat.h>

#include "SysUtils.h"

std::string LangDir = "lang/";
std::unique_ptr<TUITranslator> Translator;

const char* LanguageIDName(TLanguageID Language) {
    static constexpr const char* Names[LanguageCount] = {
        "lngEnglish", "lngCroatian", "lngFrench",    "lngGerman",       "lngItalian", "lngPolish",
        "lngRussian", "lngSpanish",  "lngUkrainian", "lngPortugueseBR", "lngPersian",
    };
    return Language < LanguageCount ? Names[Language] : "";
}

bool IsFormKey(const std::string& Text) {
    return !Text.empty() && Text[0] == '~';
}

TUITranslator::TUITranslator() : FDefIni(LangFileName(lngEnglish)) {
    struct stat St {};
    if (stat(FDefIni.FileName().c_str(), &St) != 0 || !S_ISREG(St.st_mode))
        throw Exception("Internal error. String INI file not found");
}

TUITranslator::~TUITranslator() = default;

std::string TUITranslator::LangFileName(TLanguageID Language) {
    return LangDir + LanguageIDName(Language) + ".ini";
}

std::string TUITranslator::ReadMain(const TIniFile& Ini, const std::string& Key) {
    ++FLookupCount;
    return Ini.ReadString("main", Key, "");
}

std::string TUITranslator::ReadWithFallback(const std::string& Key) {
    std::string Result = ReadMain(*FIni, Key);
    if (Result.empty() && FIni->FileName() != FDefIni.FileName())
        Result = ReadMain(FDefIni, Key);
    return Result;
}

void TUITranslator::WithLanguageFile(const std::function<void()>& Body) {
    FIni = std::make_unique<TIniFile>(LangFileName(Language));
    try {
        Body();
    } catch (...) {
        FIni.reset();
        throw;
    }
    FIni.reset();
}

std::string TUITranslator::TranslateString(const std::string& Key) {
    std::string Result;
    WithLanguageFile([&] {
        if (!Key.empty())
            Result = ReadWithFallback(Key);
    });
    return Result.empty() ? Key : Result;
}

std::string TUITranslator::LookupKey(const std::string& Key) {
    std::string Shown = Key;
    std::string Result;
    if (IsFormKey(Key) && FIni) {
        Shown = Key.substr(1);
        Result = ReadWithFallback(Shown);
    }
    return Result.empty() ? Shown : Result;
}

std::vector<std::string> TUITranslator::LookupKeys(const std::vector<std::string>& Keys) {
    std::vector<std::string> Texts;
    Texts.reserve(Keys.size());
    WithLanguageFile([&] {
        for (const std::string& Key : Keys)
            Texts.push_back(LookupKey(Key));
    });
    return Texts;
}

uint8_t TUITranslator::CharsetOf(TLanguageID Language) {
    switch (Language) {
    case lngEnglish:
    case lngFrench:
    case lngGerman:
    case lngItalian:
    case lngSpanish:
    case lngPortugueseBR:
        return 0; // ANSI_CHARSET
    case lngCroatian:
    case lngPolish:
        return 238; // EASTEUROPE_CHARSET
    case lngRussian:
    case lngUkrainian:
        return 204; // RUSSIAN_CHARSET
    default:
        return 255; // OEM_CHARSET: every other language, Persian among them
    }
}

void Translate(const std::string& Key, std::string& Text) {
    Text = Translator ? Translator->TranslateString(Key) : Key;
}

std::string Translate(const std::string& Key) {
    std::string Text;
    Translate(Key, Text);
    return Text;
}
