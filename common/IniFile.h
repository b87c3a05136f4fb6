#pragma once

#include <string>
#include <string_view>
#include <utility>

// An INI file read by the Windows profile-string rules: section and key
// without regard to case, blanks around the text dropped, one pair of
// enclosing quotes removed, at most 2047 characters, an empty text counts as
// missing, ";" starts a comment line, the first of repeated keys wins. The
// file is read afresh at every lookup; a missing or unreadable file answers
// like a file without keys.
class TIniFile {
public:
    explicit TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}

    const std::string& FileName() const { return FFileName; }

    // The text of Key in Section, or Default when there is none.
    std::string ReadString(const std::string& Section, const std::string& Key,
                           const std::string& Default) const;

    // The whole file, or the empty text when it is missing, unreadable or not
    // a regular file.
    static std::string ReadFileText(const std::string& FileName);

    // The lookup itself, on the text of a file.
    static std::string ReadIniText(std::string_view Text, std::string_view Section,
                                   std::string_view Key, const std::string& Default);

private:
    std::string FFileName;
};
