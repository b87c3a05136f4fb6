#include "XmlShape.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "HexDigits.h"
#include "XmlDom.h"

namespace {

// Parameter entities can multiply the text of the document type; this bounds
// what the check reads through them.
constexpr size_t kMaxExpanded = 16u << 20;

[[noreturn]] void Malformed() {
    throw EXmlParseError("Invalid XML");
}

bool IsNamespaceDeclaration(std::string_view Name) {
    return Name == "xmlns" || Name.substr(0, 6) == "xmlns:";
}

bool StartsAt(std::string_view S, size_t I, std::string_view With) {
    return S.substr(I, With.size()) == With;
}

size_t SkipBlanks(std::string_view S, size_t I) {
    while (I < S.size() && IsXmlBlank(S[I]))
        ++I;
    return I;
}

// Past the next End at or after I.
size_t After(std::string_view S, size_t I, std::string_view End) {
    const size_t E = S.find(End, I);
    if (E == std::string_view::npos)
        Malformed();
    return E + End.size();
}

// Past the quoted literal whose opening quote is at I.
size_t AfterLiteral(std::string_view S, size_t I) {
    return After(S, I + 1, S.substr(I, 1));
}

// Past the '>' that ends a declaration, quoted literals skipped.
size_t AfterDeclaration(std::string_view S, size_t I) {
    while (I < S.size()) {
        if (S[I] == '"' || S[I] == '\'')
            I = AfterLiteral(S, I);
        else if (S[I] == '>')
            return I + 1;
        else
            ++I;
    }
    Malformed();
}

// The value of the character reference at I ("&#...;"), and in End where it ends.
unsigned CharReference(std::string_view S, size_t I, size_t& End) {
    End = After(S, I, ";");
    const bool Hex = StartsAt(S, I, "&#x");
    unsigned V = 0;
    for (size_t K = I + (Hex ? 3 : 2); K + 1 < End; ++K) {
        const char C = S[K];
        const int D = Hex ? HexDigitValue(C) : C >= '0' && C <= '9' ? C - '0' : -1;
        if (D < 0)
            Malformed();
        V = std::min(V * (Hex ? 16 : 10) + static_cast<unsigned>(D), 0x110000u);
    }
    return V;
}

// How far the markup of a text reaches below the point where it stands.
struct TReach {
    int Depth = 0;
    int Namespaces = 0;
};

class TShapeCheck {
public:
    void Document(std::string_view S) { Content(S, 0, true); }

private:
    struct TEntity {
        std::string Text; // the replacement text
        bool Busy = false;
        bool Checked = false;
        TReach Reach;
    };

    void Name(std::string_view N) {
        if (FNames.insert(N).second && FNames.size() > static_cast<size_t>(kXmlMaxNames))
            Throw("More than " + std::to_string(kXmlMaxNames) + " distinct names");
    }

    void Reached(TReach& R, int Depth, int Namespaces) {
        if (Depth > kXmlMaxDepth)
            Throw("Elements nested more than " + std::to_string(kXmlMaxDepth) + " deep");
        if (Namespaces > kXmlMaxNamespaces)
            Throw("More than " + std::to_string(kXmlMaxNamespaces) +
                  " namespace declarations in scope");
        R.Depth = std::max(R.Depth, Depth);
        R.Namespaces = std::max(R.Namespaces, Namespaces);
    }

    [[noreturn]] static void Throw(const std::string& What) { throw EXmlParseError(What); }

    static void AttributeCount(int Count) {
        if (Count > kXmlMaxAttributes)
            Throw("Element with more than " + std::to_string(kXmlMaxAttributes) + " attributes");
    }

    void Expanded(size_t Size) {
        FExpanded += Size;
        if (FExpanded > kMaxExpanded)
            Throw("Document type expands too far");
    }

    // Elements, references and texts; Top for the document itself, which
    // alone may hold the document type.
    TReach Content(std::string_view S, int Level, bool Top) {
        TReach R;
        std::vector<int> Open; // namespace declarations of each open element
        int Namespaces = 0;
        size_t I = 0;
        while (I < S.size()) {
            const size_t M = S.find_first_of("<&", I);
            const size_t TextEnd = M == std::string_view::npos ? S.size() : M;
            if ((!Top || !Open.empty()) && TextEnd > I)
                ShortText(S.substr(I, TextEnd - I), 60);
            if (M == std::string_view::npos)
                break;
            I = M;
            if (S[I] == '&') {
                size_t End = After(S, I, ";");
                if (S[I + 1] != '#') {
                    const TReach* E = Entity(S.substr(I + 1, End - I - 2), Level + 1);
                    if (E)
                        Reached(R, static_cast<int>(Open.size()) + E->Depth,
                                Namespaces + E->Namespaces);
                }
                I = End;
            } else if (StartsAt(S, I, "<!--")) {
                I = After(S, I + 4, "-->");
            } else if (StartsAt(S, I, "<![CDATA[")) {
                I = After(S, I + 9, "]]>");
            } else if (StartsAt(S, I, "<?")) {
                I = ProcessingInstruction(S, I + 2);
            } else if (StartsAt(S, I, "<!DOCTYPE")) {
                if (!Top || !Open.empty())
                    Malformed();
                I = DocumentType(S, I + 9);
            } else if (StartsAt(S, I, "</")) {
                if (Open.empty())
                    Malformed();
                I = After(S, I + 2, ">");
                Namespaces -= Open.back();
                Open.pop_back();
            } else {
                bool IsOpen = false;
                int Declared = 0;
                I = StartTag(S, I + 1, IsOpen, Declared);
                Reached(R, static_cast<int>(Open.size()) + 1, Namespaces + Declared);
                if (IsOpen) {
                    Open.push_back(Declared);
                    Namespaces += Declared;
                }
            }
        }
        return R;
    }

    // libxml2 keeps texts of up to three bytes, and blank ones of fewer than
    // Blank, in its dictionary.
    void ShortText(std::string_view T, size_t Blank) {
        if (T.size() <= 3 || (T.size() < Blank && std::all_of(T.begin(), T.end(), IsXmlBlank)))
            Name(T);
    }

    size_t ProcessingInstruction(std::string_view S, size_t I) {
        size_t J = I;
        while (J < S.size() && !IsXmlBlank(S[J]) && S[J] != '?')
            ++J;
        Name(S.substr(I, J - I));
        return After(S, J, "?>");
    }

    const TReach* Entity(std::string_view Name, int Level) {
        const auto It = FEntities.find(Name);
        if (It == FEntities.end())
            return nullptr; // predefined, or not declared (libxml2 decides)
        TEntity& E = It->second;
        if (E.Checked)
            return &E.Reach; // libxml2 parses an entity's text once
        if (E.Busy)
            Malformed(); // refers to itself
        if (Level > kXmlMaxEntityLevel)
            Throw("Entities nested too deeply");
        E.Busy = true;
        E.Reach = Content(E.Text, Level, false);
        E.Busy = false;
        E.Checked = true;
        return &E.Reach;
    }

    // From after "<": the element's name, its attributes and its end.
    size_t StartTag(std::string_view S, size_t I, bool& IsOpen, int& Declared) {
        size_t J = I;
        while (J < S.size() && !IsXmlBlank(S[J]) && S[J] != '>' && S[J] != '/')
            ++J;
        if (J == I)
            Malformed();
        const std::string_view Element = S.substr(I, J - I);
        Name(Element);
        int Attributes = 0;
        Declared = 0;
        for (;;) {
            J = SkipBlanks(S, J);
            if (J >= S.size())
                Malformed();
            if (S[J] == '>') {
                IsOpen = true;
                ++J;
                break;
            }
            if (S[J] == '/') {
                if (!StartsAt(S, J, "/>"))
                    Malformed();
                IsOpen = false;
                J += 2;
                break;
            }
            const size_t A = J;
            while (J < S.size() && !IsXmlBlank(S[J]) && S[J] != '=' && S[J] != '>' && S[J] != '/')
                ++J;
            if (J == A)
                Malformed();
            const std::string_view Attribute = S.substr(A, J - A);
            J = SkipBlanks(S, J);
            if (J >= S.size() || S[J] != '=')
                Malformed();
            J = SkipBlanks(S, J + 1);
            if (J >= S.size() || (S[J] != '"' && S[J] != '\''))
                Malformed();
            const size_t V = J + 1;
            J = AfterLiteral(S, J);
            const std::string_view Value = S.substr(V, J - 1 - V);
            Name(Attribute);
            if (IsNamespaceDeclaration(Attribute)) {
                ++Declared;
                Name(Value);
            } else {
                ++Attributes;
                if (Value.size() <= 3 || Attribute == "xml:id")
                    Name(Value);
            }
        }
        if (const auto D = FDefaults.find(Element); D != FDefaults.end()) {
            Attributes += D->second.Attributes;
            Declared += D->second.Namespaces;
        }
        AttributeCount(Attributes);
        return J;
    }

    // From after "<!DOCTYPE" to after its ">".
    size_t DocumentType(std::string_view S, size_t I) {
        while (I < S.size()) {
            if (S[I] == '"' || S[I] == '\'') {
                I = AfterLiteral(S, I);
            } else if (S[I] == '[') {
                I = Subset(S, I + 1, 0);
                if (I >= S.size())
                    Malformed();
                ++I;
            } else if (S[I] == '>') {
                return I + 1;
            } else {
                ++I;
            }
        }
        Malformed();
    }

    // The text of the parameter entity referenced at I ("%name;"), counted
    // against the bounds; null for one not declared here (external or
    // unknown: libxml2 reads nothing for it). End: where the reference ends.
    const std::string* Parameter(std::string_view S, size_t I, size_t& End, int Level) {
        End = After(S, I, ";");
        const auto P = FParameters.find(S.substr(I + 1, End - I - 2));
        if (P == FParameters.end())
            return nullptr;
        if (Level >= kXmlMaxEntityLevel)
            Throw("Entities nested too deeply");
        Expanded(P->second.size());
        return &P->second;
    }

    // Declarations from I up to the "]" that ends the internal subset (its
    // position) or to the end of a parameter entity's text.
    size_t Subset(std::string_view S, size_t I, int Level) {
        for (;;) {
            I = SkipBlanks(S, I);
            if (I >= S.size() || S[I] == ']')
                return I;
            if (S[I] == '%') {
                size_t End;
                if (const std::string* P = Parameter(S, I, End, Level))
                    if (Subset(*P, 0, Level + 1) != P->size())
                        Malformed();
                I = End;
            } else if (StartsAt(S, I, "<!--")) {
                I = After(S, I + 4, "-->");
            } else if (StartsAt(S, I, "<?")) {
                I = ProcessingInstruction(S, I + 2);
            } else if (StartsAt(S, I, "<!ENTITY")) {
                I = EntityDeclaration(S, I + 8, Level);
            } else if (StartsAt(S, I, "<!ATTLIST")) {
                I = AttributeListDeclaration(S, I + 9);
            } else if (StartsAt(S, I, "<!")) {
                I = OtherDeclaration(S, I + 2);
            } else {
                Malformed();
            }
        }
    }

    // The next token of a declaration: a name, a quoted literal (with its
    // quotes) or a parenthesized group; empty at the declaration's ">",
    // which it passes.
    std::string_view Token(std::string_view S, size_t& I) {
        I = SkipBlanks(S, I);
        if (I >= S.size())
            Malformed();
        const size_t B = I;
        if (S[I] == '>') {
            ++I;
            return {};
        }
        if (S[I] == '%')
            Throw("Parameter entity inside a declaration"); // only between them
        if (S[I] == '"' || S[I] == '\'')
            I = AfterLiteral(S, I);
        else if (S[I] == '(')
            I = After(S, I, ")");
        else
            while (I < S.size() && !IsXmlBlank(S[I]) && S[I] != '>' && S[I] != '(' && S[I] != '"' &&
                   S[I] != '\'')
                ++I;
        return S.substr(B, I - B);
    }

    // The names in a declaration other than an entity's or an attribute
    // list's, up to its end.
    size_t OtherDeclaration(std::string_view S, size_t I) {
        for (;;) {
            const std::string_view T = Token(S, I);
            if (T.empty())
                return I;
            if (T[0] == '(')
                GroupNames(T);
            else if (T[0] != '"' && T[0] != '\'')
                Name(T);
        }
    }

    void GroupNames(std::string_view Group) {
        size_t B = 0;
        for (size_t K = 0; K <= Group.size(); ++K) {
            const char C = K < Group.size() ? Group[K] : '|';
            if (C == '(' || C == ')' || C == '|' || C == ',' || C == '?' || C == '*' || C == '+' ||
                IsXmlBlank(C)) {
                if (K > B)
                    Name(Group.substr(B, K - B));
                B = K + 1;
            }
        }
    }

    size_t EntityDeclaration(std::string_view S, size_t I, int Level) {
        I = SkipBlanks(S, I);
        const bool Parameter = I < S.size() && S[I] == '%';
        if (Parameter)
            ++I;
        const std::string_view EntityName = Token(S, I);
        if (EntityName.empty())
            Malformed();
        Name(EntityName);
        I = SkipBlanks(S, I);
        if (I < S.size() && (S[I] == '"' || S[I] == '\'')) {
            const size_t V = I + 1;
            I = AfterLiteral(S, I);
            std::string Text = EntityValue(S.substr(V, I - 1 - V), Level);
            // The first declaration of a name is the one that holds.
            if (Parameter)
                FParameters.emplace(EntityName, std::move(Text));
            else
                FEntities.emplace(EntityName, TEntity{std::move(Text), false, false, {}});
        }
        return AfterDeclaration(S, I);
    }

    // The replacement text of a literal: character references resolved,
    // parameter entities put in (their texts resolved again, as libxml2 does).
    std::string EntityValue(std::string_view L, int Level) {
        std::string Out;
        for (size_t I = 0; I < L.size();) {
            if (StartsAt(L, I, "&#")) {
                size_t End;
                const unsigned V = CharReference(L, I, End);
                Out.push_back(V < 0x80 ? static_cast<char>(V) : '?');
                I = End;
            } else if (L[I] == '%') {
                size_t End;
                if (const std::string* P = Parameter(L, I, End, Level)) {
                    Out += EntityValue(*P, Level + 1);
                    Expanded(Out.size());
                }
                I = End;
            } else {
                Out.push_back(L[I++]);
            }
        }
        return Out;
    }

    // Counts the attributes each element gets by default, and their names.
    size_t AttributeListDeclaration(std::string_view S, size_t I) {
        const std::string_view Element = Token(S, I);
        if (Element.empty())
            Malformed();
        Name(Element);
        TDefaults& D = FDefaults[std::string(Element)];
        for (;;) {
            const std::string_view Attribute = Token(S, I);
            if (Attribute.empty())
                return I;
            const std::string_view Type = Token(S, I);
            if (Type == "NOTATION")
                GroupNames(Token(S, I));
            else if (!Type.empty() && Type[0] == '(')
                GroupNames(Type);
            std::string_view Default = Token(S, I);
            if (Default == "#FIXED")
                Default = Token(S, I);
            if (Type.empty() || Default.empty())
                Malformed();
            Name(Attribute);
            // libxml2 keeps every declared attribute of an element in a list
            // that it walks for each of the element's occurrences.
            AttributeCount(++D.DeclaredAttributes);
            if (Default[0] == '"' || Default[0] == '\'') {
                if (IsNamespaceDeclaration(Attribute))
                    ++D.Namespaces;
                else
                    ++D.Attributes;
            }
        }
    }

    struct TDefaults {
        int Attributes = 0;
        int Namespaces = 0;
        int DeclaredAttributes = 0;
    };

    std::unordered_set<std::string_view> FNames; // views into the texts below
    std::map<std::string, TEntity, std::less<>> FEntities;
    std::map<std::string, std::string, std::less<>> FParameters;
    std::map<std::string, TDefaults, std::less<>> FDefaults;
    size_t FExpanded = 0;
};

} // namespace

void CheckXmlShape(std::string_view Text) {
    TShapeCheck().Document(Text);
}
